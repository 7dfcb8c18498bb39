// CB14 amplification: exp of the site term at the site's Vs30 and rock PGA
// minus the site term at the simulation's Vs30 and zero rock PGA. Every
// operation is written in its own statement, in the model's order.
//
// Two roads give the same bits. campbell_bozorgnia_2014_one is the model
// written out column by column. campbell_bozorgnia_2014 leaves out only work
// whose result is already known, because it would be the same operation on
// the same operands:
// - rows with the same k1 share r = V / k1, ln r and, in the nonlinear form,
//   pow(r, 1.18) and ln(pow(r, 1.18) * 1.88 + A), so these are computed once
//   per distinct k1 (13 of them for 22 rows);
// - ln(A + 1.88) is needed only when some row takes the nonlinear form;
// - the simulation's site terms and exp of the rock-PGA exponent depend on
//   vs30_sim alone and are kept from one site to the next while vs30_sim
//   has the same bit pattern (the rock-PGA site term is the simulation's
//   site term of the PGA row).
#include "models/campbell_bozorgnia_2014.hpp"

#include <array>
#include <bit>
#include <cmath>
#include <cstdint>

#include "core/fault.hpp"
#include "models/campbell_bozorgnia_2014_table.hpp"

namespace siteamp {

namespace {

using cb14::CB14_C11;
using cb14::CB14_K1;
using cb14::CB14_K2;

constexpr double nonlinear_constant = 1.88;  // c in ln(A + c (V/k1)^n)
constexpr double nonlinear_exponent = 1.18;  // n
constexpr double ln_nonlinear_constant = 0.6312717768418578;  // ln 1.88: lambda at zero rock PGA
constexpr double reference_rock_vs30_term = -0.07437917037995617;  // PGA-row term at 1100 m/s, zero rock PGA

// ---- The model written out, column by column.

// Site term of row j at Vs30 v and rock PGA a, with lambda = ln(a + 1.88).
double site_term(double v, double a, double lambda, std::size_t j) {
    const double c11 = CB14_C11[j];
    const double k1 = CB14_K1[j];
    const double k2 = CB14_K2[j];
    const double r = v / k1;
    const double l = std::log(r);
    if (v <= k1) {
        const double p = std::pow(r, nonlinear_exponent);
        const double q = p * nonlinear_constant;
        const double s = q + a;
        const double u = std::log(s);
        const double w = u - lambda;
        return (c11 * l) + (k2 * w);
    }
    // Also taken for a NaN v.
    const double m = k2 * nonlinear_exponent;
    return l * (c11 + m);
}

// Rock PGA (Vs30 1100 m/s) from the input PGA at the simulation's Vs30.
double a1100(double vs30_sim, double pga) {
    const double f_sim = site_term(vs30_sim, 0.0, ln_nonlinear_constant, cb14::pga_row);
    const double d = reference_rock_vs30_term - f_sim;
    return pga * std::exp(d);
}

// ---- The same site terms with the shared work done once.

// The distinct k1 values in order of first appearance, and each row's one.
struct K1Groups {
    std::size_t count = 0;
    std::array<double, cb14::rows> k1{};
    std::array<std::size_t, cb14::rows> of_row{};
};

constexpr K1Groups make_k1_groups() {
    K1Groups groups;
    for (std::size_t j = 0; j < cb14::rows; ++j) {
        std::size_t g = 0;
        while (g < groups.count && groups.k1[g] != CB14_K1[j]) {
            ++g;
        }
        if (g == groups.count) {
            groups.k1[groups.count++] = CB14_K1[j];
        }
        groups.of_row[j] = g;
    }
    return groups;
}

constexpr K1Groups k1_groups = make_k1_groups();
static_assert(k1_groups.count == 13);

constexpr double largest_k1 = [] {
    double largest = CB14_K1[0];
    for (double k1 : CB14_K1) {
        largest = k1 > largest ? k1 : largest;
    }
    return largest;
}();

// c11 + (k2 * 1.18) of every row: the slope of the linear form, the same two
// rounded operations evaluated at compile time.
constexpr std::array<double, cb14::rows> linear_slope = [] {
    std::array<double, cb14::rows> slope{};
    for (std::size_t j = 0; j < cb14::rows; ++j) {
        const double m = CB14_K2[j] * nonlinear_exponent;
        slope[j] = CB14_C11[j] + m;
    }
    return slope;
}();
static_assert(linear_slope[cb14::pga_row] == -0.30947999999999976);

using Row = std::array<double, cb14::rows>;

// Site terms of all rows at Vs30 v and rock PGA a, with lambda = ln(a + 1.88)
// (read only when some row takes the nonlinear form).
void site_terms(double v, double a, double lambda, Row& terms) {
    std::array<double, cb14::rows> l{};
    std::array<double, cb14::rows> w{};
    for (std::size_t g = 0; g < k1_groups.count; ++g) {
        const double k1 = k1_groups.k1[g];
        const double r = v / k1;
        l[g] = std::log(r);
        if (v <= k1) {
            const double p = std::pow(r, nonlinear_exponent);
            const double q = p * nonlinear_constant;
            const double s = q + a;
            const double u = std::log(s);
            w[g] = u - lambda;
        }
    }
    for (std::size_t j = 0; j < cb14::rows; ++j) {
        const std::size_t g = k1_groups.of_row[j];
        if (v <= CB14_K1[j]) {
            terms[j] = (CB14_C11[j] * l[g]) + (CB14_K2[j] * w[g]);
        } else {
            terms[j] = l[g] * linear_slope[j];
        }
    }
}

// What depends on vs30_sim alone: its site terms at zero rock PGA and the
// factor exp(d) that turns the input PGA into the rock PGA.
class SimulationTerms {
public:
    // Brings the terms up to date for `vs30_sim`; a no-op when it has the
    // bit pattern of the last one.
    void update(double vs30_sim) {
        const auto key = std::bit_cast<std::uint64_t>(vs30_sim);
        if (valid_ && key == key_) {
            return;
        }
        site_terms(vs30_sim, 0.0, ln_nonlinear_constant, terms_);
        const double d = reference_rock_vs30_term - terms_[cb14::pga_row];
        rock_factor_ = std::exp(d);
        key_ = key;
        valid_ = true;
    }
    const Row& terms() const noexcept { return terms_; }
    double rock_factor() const noexcept { return rock_factor_; }

private:
    Row terms_{};
    double rock_factor_ = 0.0;
    std::uint64_t key_ = 0;
    bool valid_ = false;
};

void fill_row(const SiteProperties& site, SimulationTerms& simulation, double* row) {
    simulation.update(site.vs30_sim);
    const double rock_pga = site.pga * simulation.rock_factor();
    const double lambda = site.vs30 <= largest_k1 ? std::log(rock_pga + nonlinear_constant) : 0.0;
    Row site_side;
    site_terms(site.vs30, rock_pga, lambda, site_side);
    const Row& simulation_side = simulation.terms();
    for (std::size_t j = 0; j < cb14::rows; ++j) {
        row[j] = std::exp(site_side[j] - simulation_side[j]);
    }
}

constexpr std::size_t row_bytes = campbell_bozorgnia_2014_columns * sizeof(double);
constexpr std::uint64_t largest_block = (std::uint64_t{1} << 63) - 8;

}  // namespace

void campbell_bozorgnia_2014_one(const SiteProperties& site, std::span<double> row) {
    const double rock_pga = a1100(site.vs30_sim, site.pga);
    if (row.size() != cb14::rows) {
        throw InternalFault("a CB14 row must have 22 elements");
    }
    const double lambda = std::log(rock_pga + nonlinear_constant);
    for (std::size_t j = 0; j < cb14::rows; ++j) {
        const double t = site_term(site.vs30, rock_pga, lambda, j);
        const double s = site_term(site.vs30_sim, 0.0, ln_nonlinear_constant, j);
        row[j] = std::exp(t - s);
    }
}

AmplificationMatrix campbell_bozorgnia_2014(std::span<const SiteProperties> sites) {
    if (sites.size() > largest_block / row_bytes) {
        throw InternalFault("capacity overflow");
    }
    AmplificationMatrix matrix(sites.size(), campbell_bozorgnia_2014_columns);
    SimulationTerms simulation;
    for (std::size_t i = 0; i < sites.size(); ++i) {
        fill_row(sites[i], simulation, matrix.row(i).data());
    }
    return matrix;
}

std::span<const double, campbell_bozorgnia_2014_columns> campbell_bozorgnia_2014_frequencies() noexcept {
    return cb14::CB14_FREQUENCIES;
}

}  // namespace siteamp
