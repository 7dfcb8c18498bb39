// BA18 EAS amplification.
//
// Two roads give the same bits. bayless_abrahamson_2018_eas_one is the model
// written out row by row. bayless_abrahamson_2018_eas leaves out only work
// whose result is already known:
// - the same operation on the same operands gives the same value: exp(f5 x
//   400) is computed once per distinct f5 for the whole call, exp(dv x f5)
//   once per distinct f5 for a site, the nonlinear factor once per run of
//   rows with the same f3, f4 and f5, and the search's factors are kept for
//   the rows below the minimum; the simulation's linear factors and PGA
//   conversion are kept from one site to the next while vs30_sim has the
//   same bit pattern, and serve as the site's own when vs30 has that
//   pattern too; pow(min(U / 1000, 1), -0.484947178274669) and the
//   extrapolation's min(X / 1000, 1)^0.501182975301589 are the linear
//   factors of rows 170 and 238, whose c_lin those exponents are;
// - IEEE identities fix some results: pow(1, y) = 1 and pow(x, +-0) = 1 for
//   every x and y, so a linear factor is exactly 1 where min(X / 1000, 1)
//   is 1, and every nonlinear factor is exactly 1 when dv = 400 (the two
//   exponentials are equal, the exponent is zero) or pga_ref = 0 (the base
//   is f3 / f3 = 1); the search then ends at row 0 with the minimum 1.
// Its library calls of one kind go over an array at a time
// (math/vector_math.hpp: several lanes at once, with the C library's bits);
// the operations around them are unchanged.
#include "models/bayless_abrahamson_2018.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <numbers>
#include <span>
#include <string>

#include "core/fault.hpp"
#include "math/vector_math.hpp"
#include "models/bayless_abrahamson_2018_table.hpp"

namespace siteamp {

static_assert(bayless_abrahamson_2018_rows == bayless_abrahamson_2018_columns,
              "one matrix column for each row of the coefficient table");

namespace {

constexpr std::size_t columns = bayless_abrahamson_2018_columns;

// Conversion of the input PGA to the reference condition: the linear site
// term of row 170 (5.011872 Hz), whose c_lin is this exponent, divided out at
// the simulation's Vs30 and applied at 760 m/s, then raised to 0.846. (The
// table's generator refuses a table whose row 170 has another c_lin, so the
// matrix function takes the term from the row.)
constexpr double pga_conversion_c_lin = -0.484947178274669;
constexpr std::size_t pga_conversion_row = 170;  // the row whose c_lin that is
// 0.76^pga_conversion_c_lin: the same power at Vs30 = 760 m/s, used as given.
constexpr double pga_conversion_at_reference = 1.1423498055712635;
constexpr double pga_conversion_exponent = 0.846;

// The linear site term scales with min(Vs30 / 1000, 1).
constexpr double linear_vs30_cap = 1000.0;  // m/s

// The nonlinear term works on dv = min(Vs30, 760) - 360; at dv = 400 (Vs30 of
// 760 m/s and above) its exponent vanishes.
constexpr double nonlinear_vs30_cap = 760.0;    // m/s
constexpr double nonlinear_vs30_offset = 360.0; // m/s
constexpr double nonlinear_dv_reference = 400.0; // m/s

// Rows 0 to 238 have a linear coefficient. Above 24 Hz (rows 239 to 300) the
// linear factor is row 238's power times a kappa decay measured from 24 Hz.
// (The generator holds row 238 to this c_lin, as it does row 170.)
constexpr std::size_t last_linear_row = 238;
constexpr double extrapolation_c_lin = 0.501182975301589;  // c_lin of row 238
constexpr double extrapolation_start_hz = 24.0;

// kappa0(Vs30) = (Vs30 / 760)^-0.4 / e^3.5, seconds.
constexpr double kappa_reference_vs30 = 760.0;  // m/s
constexpr double kappa_exponent = -0.4;
constexpr double kappa_divisor = 33.11545195869231;  // e^3.5
constexpr double minus_pi = -std::numbers::pi;

constexpr const BaylessAbrahamson2018Coefficients& table = bayless_abrahamson_2018_coefficients;

// IEEE 754 minNum: a NaN operand is ignored.
double min_num(double a, double b) noexcept {
    if (std::isnan(a)) {
        return b;
    }
    if (std::isnan(b)) {
        return a;
    }
    return b < a ? b : a;
}

// A key whose signed integer order is IEEE 754 totalOrder on doubles:
// -NaN < -inf < ... < -0 < +0 < ... < +inf < +NaN.
std::int64_t total_order_key(double x) noexcept {
    const auto bits = std::bit_cast<std::int64_t>(x);
    return bits < 0 ? bits ^ std::numeric_limits<std::int64_t>::max() : bits;
}

// ((pga_ref + f3) / f3)^(f4 * (exp(dv * f5) - exp(f5 * 400))) of row r.
double nonlinear_factor(double pga_ref, double dv, std::size_t r) noexcept {
    const double f3 = table.f3[r];
    const double f4 = table.f4[r];
    const double f5 = table.f5[r];
    const double base = (pga_ref + f3) / f3;
    const double at_site = std::exp(dv * f5);
    const double at_reference = std::exp(f5 * nonlinear_dv_reference);
    const double exponent = f4 * (at_site - at_reference);
    return std::pow(base, exponent);
}

double kappa0(double vs30) noexcept {
    return std::pow(vs30 / kappa_reference_vs30, kappa_exponent) / kappa_divisor;
}

// ---- The shared work.

bool same_bits(double a, double b) noexcept {
    return std::bit_cast<std::uint64_t>(a) == std::bit_cast<std::uint64_t>(b);
}

// Which rows share their nonlinear work, and exp(f5 x 400) of each distinct
// f5; made once per call. Runs of rows with the same f3 share the base of
// the power, runs with the same f5 the exponentials, and runs with the same
// f3, f4 and f5 the whole factor (a group).
class NonlinearPlan {
public:
    NonlinearPlan() noexcept {
        for (std::size_t r = 0; r < columns; ++r) {
            const bool new_f3 = r == 0 || !same_bits(table.f3[r], table.f3[r - 1]);
            const bool new_f5 = r == 0 || !same_bits(table.f5[r], table.f5[r - 1]);
            if (new_f3) {
                f3_[f3_count_++] = table.f3[r];
            }
            if (new_f5) {
                f5_[f5_count_++] = table.f5[r];
            }
            if (new_f3 || new_f5 || !same_bits(table.f4[r], table.f4[r - 1])) {
                f4_[group_count_] = table.f4[r];
                f3_of_group_[group_count_] = static_cast<std::uint16_t>(f3_count_ - 1);
                f5_of_group_[group_count_] = static_cast<std::uint16_t>(f5_count_ - 1);
                first_row_[group_count_] = static_cast<std::uint16_t>(r);
                ++group_count_;
            }
            group_of_row_[r] = static_cast<std::uint16_t>(group_count_ - 1);
        }
    }

    // Whether every nonlinear factor of a site is exactly 1: the exponent is
    // f4 x 0 or the base is f3 / f3, for the finite f4 and the finite
    // non-zero f3 of every row (the table's generator refuses any other).
    static bool all_factors_one(double pga_ref, double dv) noexcept {
        return dv == nonlinear_dv_reference || pga_ref == 0.0;
    }

    std::size_t group_of_row(std::size_t r) const noexcept { return group_of_row_[r]; }
    std::size_t first_row(std::size_t g) const noexcept { return first_row_[g]; }

    // The nonlinear factor of each group of a site, in row order; valid
    // until the next site's.
    std::span<const double> factors(double pga_ref, double dv) noexcept {
        if (!have_reference_) {
            for (std::size_t k = 0; k < f5_count_; ++k) {
                reference_[k] = f5_[k] * nonlinear_dv_reference;
            }
            math::exp(reference_.data(), reference_.data(), f5_count_);
            have_reference_ = true;
        }
        std::array<double, columns> base;
        for (std::size_t k = 0; k < f3_count_; ++k) {
            base[k] = (pga_ref + f3_[k]) / f3_[k];
        }
        std::array<double, columns> at_site;
        for (std::size_t k = 0; k < f5_count_; ++k) {
            at_site[k] = dv * f5_[k];
        }
        math::exp(at_site.data(), at_site.data(), f5_count_);
        std::array<double, columns> exponent;
        for (std::size_t g = 0; g < group_count_; ++g) {
            const std::size_t k = f5_of_group_[g];
            exponent[g] = f4_[g] * (at_site[k] - reference_[k]);
        }
        std::array<double, columns> group_base;
        for (std::size_t g = 0; g < group_count_; ++g) {
            group_base[g] = base[f3_of_group_[g]];
        }
        math::pow(group_base.data(), exponent.data(), factor_.data(), group_count_);
        return std::span<const double>(factor_.data(), group_count_);
    }

private:
    std::size_t f3_count_ = 0;
    std::size_t f5_count_ = 0;
    std::size_t group_count_ = 0;
    bool have_reference_ = false;
    std::array<double, columns> f3_;
    std::array<double, columns> f5_;
    std::array<double, columns> reference_;
    std::array<double, columns> f4_;
    std::array<std::uint16_t, columns> f3_of_group_;
    std::array<std::uint16_t, columns> f5_of_group_;
    std::array<std::uint16_t, columns> first_row_;
    std::array<std::uint16_t, columns> group_of_row_;
    std::array<double, columns> factor_;
};

using Row = std::array<double, columns>;

// The 301 linear factors at Vs30 x.
void linear_factors(double x, Row& linear) noexcept {
    const double s = min_num(x / linear_vs30_cap, 1.0);
    if (s == 1.0) {
        std::fill(linear.begin(), linear.begin() + last_linear_row + 1, 1.0);
    } else {
        math::pow(s, table.c_lin, linear.data(), last_linear_row + 1);
    }
    const double high = linear[last_linear_row];
    const double decay = kappa0(x) * minus_pi;
    constexpr std::size_t first = last_linear_row + 1;
    std::array<double, columns - first> decayed;
    for (std::size_t r = first; r < columns; ++r) {
        const double above = table.frequency[r] - extrapolation_start_hz;
        decayed[r - first] = decay * above;
    }
    math::exp(decayed.data(), decayed.data(), decayed.size());
    for (std::size_t r = first; r < columns; ++r) {
        linear[r] = high * decayed[r - first];
    }
}

// What depends on vs30_sim alone.
struct SimulationTerms {
    double vs30_sim;
    Row linear;
    double pga_conversion;  // pga_ref = pga x this
};

void simulation_terms(double vs30_sim, SimulationTerms& terms) noexcept {
    terms.vs30_sim = vs30_sim;
    linear_factors(vs30_sim, terms.linear);
    const double linear_at_sim = terms.linear[pga_conversion_row];
    terms.pga_conversion = std::pow(pga_conversion_at_reference / linear_at_sim, pga_conversion_exponent);
}

void fill_row(const SiteProperties& site, NonlinearPlan& plan, SimulationTerms& simulation, bool& have_simulation,
              double* row) noexcept {
    if (!have_simulation || !same_bits(site.vs30_sim, simulation.vs30_sim)) {
        simulation_terms(site.vs30_sim, simulation);
        have_simulation = true;
    }
    const double pga_ref = site.pga * simulation.pga_conversion;
    const double dv = min_num(site.vs30, nonlinear_vs30_cap) - nonlinear_vs30_offset;

    Row own_linear;
    const Row* linear = &simulation.linear;
    if (!same_bits(site.vs30, site.vs30_sim)) {
        linear_factors(site.vs30, own_linear);
        linear = &own_linear;
    }

    // The quotients first, in one tight loop, the products with the
    // nonlinear factors after.
    for (std::size_t r = 0; r < columns; ++r) {
        row[r] = (*linear)[r] / simulation.linear[r];
    }
    if (plan.all_factors_one(pga_ref, dv)) {
        return;
    }
    const std::span<const double> factor = plan.factors(pga_ref, dv);
    // The search over the groups in row order finds the first row of the
    // minimum, as the search over the rows would: the later rows of a group
    // have its value, and an equal value never replaces the minimum.
    double nl_min = factor[0];
    std::int64_t nl_min_key = total_order_key(nl_min);
    double f_nl_min = table.frequency[0];
    for (std::size_t g = 1; g < factor.size(); ++g) {
        const std::int64_t key = total_order_key(factor[g]);
        if (key < nl_min_key) {
            nl_min = factor[g];
            nl_min_key = key;
            f_nl_min = table.frequency[plan.first_row(g)];
        }
    }
    // Rows below the minimum's frequency (a leading run, as the frequencies
    // ascend) keep their own factor; the others take the minimum.
    std::size_t r = 0;
    for (; r < columns && table.frequency[r] < f_nl_min; ++r) {
        row[r] = row[r] * factor[plan.group_of_row(r)];
    }
    for (; r < columns; ++r) {
        row[r] = row[r] * nl_min;
    }
}

}  // namespace

void bayless_abrahamson_2018_eas_one(const SiteProperties& site, std::span<double> row) {
    if (row.size() != columns) {
        throw InternalFault("a BA18 row must have " + std::to_string(columns) + " elements, not " +
                            std::to_string(row.size()));
    }
    const double vs30 = site.vs30;
    const double vs30_sim = site.vs30_sim;

    // The input PGA carried to the reference condition of 760 m/s.
    const double s_sim = min_num(vs30_sim / linear_vs30_cap, 1.0);
    const double linear_at_sim = std::pow(s_sim, pga_conversion_c_lin);
    const double pga_ref =
        site.pga * std::pow(pga_conversion_at_reference / linear_at_sim, pga_conversion_exponent);

    const double dv = min_num(vs30, nonlinear_vs30_cap) - nonlinear_vs30_offset;

    // The smallest nonlinear factor under totalOrder and the frequency of the
    // first row that has it.
    double nl_min = nonlinear_factor(pga_ref, dv, 0);
    std::int64_t nl_min_key = total_order_key(nl_min);
    double f_nl_min = table.frequency[0];
    for (std::size_t r = 1; r < columns; ++r) {
        const double x = nonlinear_factor(pga_ref, dv, r);
        const std::int64_t key = total_order_key(x);
        if (key < nl_min_key) {
            nl_min = x;
            nl_min_key = key;
            f_nl_min = table.frequency[r];
        }
    }

    const double kappa_site = kappa0(vs30);
    const double kappa_sim = kappa0(vs30_sim);

    const double s_site = min_num(vs30 / linear_vs30_cap, 1.0);
    const double high_site = std::pow(s_site, extrapolation_c_lin);
    const double high_sim = std::pow(s_sim, extrapolation_c_lin);
    const double decay_site = kappa_site * minus_pi;
    const double decay_sim = kappa_sim * minus_pi;

    for (std::size_t r = 0; r < columns; ++r) {
        double linear_site;
        double linear_sim;
        if (r <= last_linear_row) {
            linear_site = std::pow(s_site, table.c_lin[r]);
            linear_sim = std::pow(s_sim, table.c_lin[r]);
        } else {
            const double above = table.frequency[r] - extrapolation_start_hz;
            linear_site = high_site * std::exp(decay_site * above);
            linear_sim = high_sim * std::exp(decay_sim * above);
        }
        // Below the minimum's frequency each row keeps its own factor; from
        // there upward the factor stays at the minimum.
        const double nonlinear =
            table.frequency[r] < f_nl_min ? nonlinear_factor(pga_ref, dv, r) : nl_min;
        row[r] = (linear_site / linear_sim) * nonlinear;
    }
}

AmplificationMatrix bayless_abrahamson_2018_eas(std::span<const SiteProperties> sites) {
    constexpr auto largest = static_cast<std::size_t>(std::numeric_limits<std::int64_t>::max());
    const std::size_t n = sites.size();
    if (std::max<std::size_t>(n, 1) > largest / columns) {
        throw InternalFault(
            "BA18 matrix shape too large: the product of non-zero axis lengths overflows the signed "
            "size type");
    }
    if (n > largest / (columns * sizeof(double))) {
        throw InternalFault("capacity overflow");
    }
    AmplificationMatrix matrix(n, columns);
    NonlinearPlan plan;
    SimulationTerms simulation;
    bool have_simulation = false;
    for (std::size_t i = 0; i < n; ++i) {
        fill_row(sites[i], plan, simulation, have_simulation, matrix.row(i).data());
    }
    return matrix;
}

std::span<const double, bayless_abrahamson_2018_columns> bayless_abrahamson_2018_frequencies() noexcept {
    return std::span<const double, bayless_abrahamson_2018_columns>(table.frequency);
}

}  // namespace siteamp
