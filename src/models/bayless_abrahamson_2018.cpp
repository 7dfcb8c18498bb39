#include "models/bayless_abrahamson_2018.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <numbers>
#include <string>

#include "core/fault.hpp"
#include "models/bayless_abrahamson_2018_table.hpp"

namespace siteamp {

static_assert(bayless_abrahamson_2018_rows == bayless_abrahamson_2018_columns,
              "one matrix column for each row of the coefficient table");

namespace {

constexpr std::size_t columns = bayless_abrahamson_2018_columns;

// Conversion of the input PGA to the reference condition: the linear site
// term of row 170 (5.011872 Hz), whose c_lin is this exponent, divided out at
// the simulation's Vs30 and applied at 760 m/s, then raised to 0.846.
constexpr double pga_conversion_c_lin = -0.484947178274669;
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
    for (std::size_t i = 0; i < n; ++i) {
        bayless_abrahamson_2018_eas_one(sites[i], matrix.row(i));
    }
    return matrix;
}

std::span<const double, bayless_abrahamson_2018_columns> bayless_abrahamson_2018_frequencies() noexcept {
    return std::span<const double, bayless_abrahamson_2018_columns>(table.frequency);
}

}  // namespace siteamp
