// CB14 amplification: exp of the site term at the site's Vs30 and rock PGA
// minus the site term at the simulation's Vs30 and zero rock PGA. Every
// operation is written in its own statement, in the model's order.
#include "models/campbell_bozorgnia_2014.hpp"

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
    for (std::size_t i = 0; i < sites.size(); ++i) {
        campbell_bozorgnia_2014_one(sites[i], matrix.row(i));
    }
    return matrix;
}

std::span<const double, campbell_bozorgnia_2014_columns> campbell_bozorgnia_2014_frequencies() noexcept {
    return cb14::CB14_FREQUENCIES;
}

}  // namespace siteamp
