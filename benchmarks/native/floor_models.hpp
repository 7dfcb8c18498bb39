// The libm calls an exact evaluation of each model needs, stated site by
// site: every call goes through Calls, which records its operands, and the
// row is built from the results, so the recorded calls are known to suffice
// (the benchmark compares the rows with the module's, bit for bit).
//
// A call is left out only when its result is already known:
// - the same function on the same operands was called for this site, or for
//   the previous site with the same vs30_sim (bit pattern) when the operands
//   depend on vs30_sim alone;
// - an IEEE identity fixes it: pow(1, y) = 1 and pow(x, 0) = 1 for every x
//   and y, so the BA18 nonlinear factors are exactly 1 when dv = 400 or
//   pga_ref = 0, and the linear factors are exactly 1 when the Vs30 is at
//   least 1000 (or NaN).
#pragma once

#include <array>
#include <bit>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <vector>

#include "models/campbell_bozorgnia_2014_table.hpp"
#include "models/bayless_abrahamson_2018_table.hpp"
#include "models/site_properties.hpp"

namespace bench {

struct Calls {
    std::vector<double> log_x, pow_x, pow_y, exp_x;
    void clear() {
        log_x.clear();
        pow_x.clear();
        pow_y.clear();
        exp_x.clear();
    }
    double log(double x) {
        log_x.push_back(x);
        return std::log(x);
    }
    double pow(double x, double y) {
        pow_x.push_back(x);
        pow_y.push_back(y);
        return std::pow(x, y);
    }
    double exp(double x) {
        exp_x.push_back(x);
        return std::exp(x);
    }
};

inline std::uint64_t bits_of(double x) { return std::bit_cast<std::uint64_t>(x); }

// ---- CB14

class Cb14Floor {
public:
    static constexpr std::size_t columns = 22;

    void site(const siteamp::SiteProperties& site, Calls& calls, double* row) {
        if (!have_sim_ || bits_of(site.vs30_sim) != sim_key_) {
            terms(site.vs30_sim, 0.0, ln_188, calls, sim_terms_);
            // the rock-PGA site term is the simulation's term of the PGA row
            rock_factor_ = calls.exp(rock_term - sim_terms_[siteamp::cb14::pga_row]);
            sim_key_ = bits_of(site.vs30_sim);
            have_sim_ = true;
        }
        const double a = site.pga * rock_factor_;
        double largest_k1 = 0.0;
        for (double k1 : siteamp::cb14::CB14_K1) {
            largest_k1 = k1 > largest_k1 ? k1 : largest_k1;
        }
        // ln(a + 1.88) only enters the nonlinear form
        const double lambda = site.vs30 <= largest_k1 ? calls.log(a + 1.88) : 0.0;
        std::array<double, columns> t;
        terms(site.vs30, a, lambda, calls, t);
        for (std::size_t j = 0; j < columns; ++j) {
            row[j] = calls.exp(t[j] - sim_terms_[j]);
        }
    }

private:
    static constexpr double ln_188 = 0.6312717768418578;
    static constexpr double rock_term = -0.07437917037995617;

    // Site terms at Vs30 v; rows of equal k1 share r, ln r, pow(r, 1.18) and
    // ln(q + a), which do not depend on the row otherwise.
    static void terms(double v, double a, double lambda, Calls& calls, std::array<double, columns>& out) {
        using namespace siteamp::cb14;
        std::array<double, columns> l{}, w{};
        for (std::size_t j = 0; j < columns; ++j) {
            std::size_t first = 0;
            while (CB14_K1[first] != CB14_K1[j]) {
                ++first;
            }
            if (first == j) {
                const double r = v / CB14_K1[j];
                l[j] = calls.log(r);
                if (v <= CB14_K1[j]) {
                    const double q = calls.pow(r, 1.18) * 1.88;
                    w[j] = calls.log(q + a) - lambda;
                }
            } else {
                l[j] = l[first];
                w[j] = w[first];
            }
            out[j] = v <= CB14_K1[j] ? (CB14_C11[j] * l[j]) + (CB14_K2[j] * w[j])
                                     : l[j] * (CB14_C11[j] + (CB14_K2[j] * 1.18));
        }
    }

    bool have_sim_ = false;
    std::uint64_t sim_key_ = 0;
    std::array<double, columns> sim_terms_{};
    double rock_factor_ = 0.0;
};

// ---- BA18

class Ba18Floor {
public:
    static constexpr std::size_t columns = 301;

    Ba18Floor() {
        const auto& t = siteamp::bayless_abrahamson_2018_coefficients;
        for (std::size_t r = 0; r < columns; ++r) {
            // rows with the same f5 share their exponentials; rows with the
            // same f3, f4 and f5 share their nonlinear factor
            f5_first_[r] = r;
            nl_first_[r] = r;
            for (std::size_t k = 0; k < r; ++k) {
                if (bits_of(t.f5[k]) == bits_of(t.f5[r])) {
                    f5_first_[r] = k;
                    break;
                }
            }
            for (std::size_t k = 0; k < r; ++k) {
                if (bits_of(t.f3[k]) == bits_of(t.f3[r]) && bits_of(t.f4[k]) == bits_of(t.f4[r]) &&
                    bits_of(t.f5[k]) == bits_of(t.f5[r])) {
                    nl_first_[r] = k;
                    break;
                }
            }
        }
    }

    void site(const siteamp::SiteProperties& site, Calls& calls, double* row) {
        const auto& t = siteamp::bayless_abrahamson_2018_coefficients;
        const double v = site.vs30;
        const double u = site.vs30_sim;
        if (!have_sim_ || bits_of(u) != sim_key_) {
            linear(u, calls, sim_linear_);
            // pow(min(U / 1000, 1), -0.484947178274669) is the linear factor
            // of row 170, whose c_lin that is
            const double at_sim = bits_of(t.c_lin[170]) == bits_of(-0.484947178274669) ? sim_linear_[170]
                                  : min_num(u / 1000.0, 1.0) == 1.0                   ? 1.0
                                  : calls.pow(min_num(u / 1000.0, 1.0), -0.484947178274669);
            sim_conversion_ = calls.pow(1.1423498055712635 / at_sim, 0.846);
            sim_key_ = bits_of(u);
            have_sim_ = true;
        }
        const double pga_ref = site.pga * sim_conversion_;
        const double dv = min_num(v, 760.0) - 360.0;

        std::array<double, columns> nl;
        double nl_min = 1.0;
        double f_nl_min = t.frequency[0];
        if (dv == 400.0 || pga_ref == 0.0) {
            nl.fill(1.0);  // exponent 0, or base 1: pow gives exactly 1
        } else {
            if (!have_reference_) {
                for (std::size_t r = 0; r < columns; ++r) {
                    if (f5_first_[r] == r) {
                        reference_[r] = calls.exp(t.f5[r] * 400.0);  // once, whatever the sites
                    }
                }
                have_reference_ = true;
            }
            std::array<double, columns> difference;
            for (std::size_t r = 0; r < columns; ++r) {
                const std::size_t k = f5_first_[r];
                difference[r] = k == r ? calls.exp(dv * t.f5[r]) - reference_[r] : difference[k];
                const std::size_t g = nl_first_[r];
                nl[r] = g == r ? calls.pow((pga_ref + t.f3[r]) / t.f3[r], t.f4[r] * difference[r]) : nl[g];
            }
            nl_min = nl[0];
            for (std::size_t r = 1; r < columns; ++r) {
                if (key(nl[r]) < key(nl_min)) {
                    nl_min = nl[r];
                    f_nl_min = t.frequency[r];
                }
            }
        }

        std::array<double, columns> site_linear;
        if (bits_of(v) == bits_of(u)) {
            site_linear = sim_linear_;
        } else {
            linear(v, calls, site_linear);
        }
        for (std::size_t r = 0; r < columns; ++r) {
            const double factor = t.frequency[r] < f_nl_min ? nl[r] : nl_min;
            row[r] = (site_linear[r] / sim_linear_[r]) * factor;
        }
    }

private:
    static double min_num(double a, double b) { return std::isnan(a) ? b : std::isnan(b) ? a : (b < a ? b : a); }
    static std::int64_t key(double x) {
        const auto k = std::bit_cast<std::int64_t>(x);
        return k < 0 ? k ^ std::numeric_limits<std::int64_t>::max() : k;
    }

    // The 301 linear factors at Vs30 x. The factor of row 238 is also the
    // base of the extrapolation (c_lin of row 238 is its exponent).
    static void linear(double x, Calls& calls, std::array<double, columns>& out) {
        const auto& t = siteamp::bayless_abrahamson_2018_coefficients;
        const double s = min_num(x / 1000.0, 1.0);
        for (std::size_t r = 0; r <= 238; ++r) {
            out[r] = s == 1.0 ? 1.0 : calls.pow(s, t.c_lin[r]);
        }
        const double high = bits_of(t.c_lin[238]) == bits_of(0.501182975301589) ? out[238]
                            : s == 1.0                                           ? 1.0
                                                                                 : calls.pow(s, 0.501182975301589);
        const double a = (calls.pow(x / 760.0, -0.4) / 33.11545195869231) * -3.141592653589793;
        for (std::size_t r = 239; r < columns; ++r) {
            out[r] = high * calls.exp(a * (t.frequency[r] - 24.0));
        }
    }

    std::array<std::size_t, columns> f5_first_{}, nl_first_{};
    std::array<double, columns> reference_{};
    bool have_reference_ = false;
    bool have_sim_ = false;
    std::uint64_t sim_key_ = 0;
    std::array<double, columns> sim_linear_{};
    double sim_conversion_ = 0.0;
};

}  // namespace bench
