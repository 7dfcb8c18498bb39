// BSSA14's site term, F_S = ln F_lin + ln F_nl + F_dz1 (BSSA14 eq. 5), in
// siteamp's frame: the factor of column j is
//     exp(F_j(vs30, dz1, PGAr) - F_j(vs30_sim, dz1_sim, 0)),
// with PGAr = pga * exp(0 - F_PGA(vs30_sim, 0)), the input PGA carried
// linearly to the reference rock (760 m/s, where F_PGA is 0).
//
// Each term in the order of its equation, every operation rounded on its own:
//   eq. 6   ln F_lin = c * ln(r),  r = (V > Vc ? Vc : V) / Vref
//   eq. 8   f2 = f4 * (exp(f5 * (V' - 360)) - exp(f5 * 400)),  V' = V > 760 ? 760 : V
//   eq. 7   ln F_nl = f1 + f2 * ln((PGAr + f3) / f3)
//   eq. 11  ln mu_z1 = (-7.15 / 4) * ln((V^4 + 570.94^4) / (1360^4 + 570.94^4)) - ln 1000   (California)
//   eq. 12  ln mu_z1 = (-5.23 / 2) * ln((V^2 + 412.39^2) / (1360^2 + 412.39^2)) - ln 1000   (Japan)
//   eq. 10  dz1 = z1 / 1000 - mu_z1   (km; z1 in m)
//   eq. 9   F_dz1 = dz1 <= f7 / f6 ? f6 * dz1 : f7, from 0.65 s up (0 below and at PGA)
//   eq. 5   F = (ln F_lin + ln F_nl) + F_dz1
// A site without z1 (NaN) has no basin term on either side: F = ln F_lin +
// ln F_nl. With z1 but without z1_sim, the simulation's dz1 is 0.
// exp, log and pow are the C library's, through the math library's arrays.
// The rows of a site go through the row kernels of the math library's path
// (boore_stewart_seyhan_atkinson_2014_rows.hpp), several rows a lane; the
// logs, powers and exponentials that each site needs once, and the rows'
// exponentials, are taken over blocks of sites that share one simulation's
// side.
#include "models/boore_stewart_seyhan_atkinson_2014.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <vector>

#include "math/vector_math.hpp"
#include "models/boore_stewart_seyhan_atkinson_2014_rows.hpp"
#include "models/boore_stewart_seyhan_atkinson_2014_table.hpp"  // generated from data/bssa14_site_coefficients.csv

namespace siteamp {

namespace {

using namespace bssa14;

constexpr double v_ref = 760.0;      // Vref, m/s
constexpr double f3 = 0.1;           // eq. 7, g
constexpr double v_nl_cap = 760.0;   // eq. 8's upper bound on V
constexpr double v_nl_shift = 360.0; // eq. 8
constexpr double basin_from = 0.65;  // s: the basin term's shortest period
constexpr double metres_per_km = 1000.0;
// Sites whose logs and exponentials are taken together.
constexpr std::size_t block = 32;

struct alignas(64) Row {
    PaddedRow v;
};

struct Basin {
    double slope;     // -7.15 / 4 or -5.23 / 2
    double power;     // 4 or 2
    double v_corner;  // 570.94 or 412.39, m/s
};
constexpr Basin california{-7.15 / 4.0, 4.0, 570.94};
constexpr Basin japan{-5.23 / 2.0, 2.0, 412.39};

bool has_basin(std::size_t j) noexcept { return j != pga_row && BSSA14_PERIODS[j] >= basin_from; }

const RowKernels& row_kernels_of_this_cpu() noexcept {
    switch (math::decision().path) {
#if defined(__x86_64__)
        case math::Path::avx2:
            return avx2_row_kernels;
        case math::Path::avx512:
            return avx512_row_kernels;
#endif
        default:
            break;
    }
    return scalar_row_kernels;
}

// What stays the same over a call: the rows' coefficients with exp(f5 *
// 400), ln(Vc / Vref) and f7 / f6 (RowTables), the constants of eq. 11 or
// 12 and ln 1000.
struct CallConstants {
    RowTables t;
    const RowKernels* kernels;
    Basin basin;
    double corner_term;  // 570.94^4 (or 412.39^2)
    double denominator;  // 1360^4 + 570.94^4 (or with squares)
    double ln_1000;
};

void call_constants(models::Region region, CallConstants& k) {
    // The padding rows: harmless numbers, never read back.
    std::fill_n(k.t.c, padded_rows, 0.0);
    std::fill_n(k.t.vc, padded_rows, v_ref);
    std::fill_n(k.t.f4, padded_rows, 0.0);
    std::fill_n(k.t.f5, padded_rows, 0.0);
    std::fill_n(k.t.f6, padded_rows, 1.0);
    std::fill_n(k.t.f7, padded_rows, 0.0);
    std::fill_n(k.t.basin, padded_rows, 0.0);
    for (std::size_t j = 0; j < rows; ++j) {
        k.t.c[j] = BSSA14_C[j];
        k.t.vc[j] = BSSA14_VC[j];
        k.t.f4[j] = BSSA14_F4[j];
        k.t.f5[j] = BSSA14_F5[j];
        k.t.f6[j] = BSSA14_F6[j];
        k.t.f7[j] = BSSA14_F7[j];
        k.t.basin[j] = has_basin(j) ? 1.0 : 0.0;
    }
    for (std::size_t j = 0; j < padded_rows; ++j) {
        const double a = v_nl_cap - v_nl_shift;
        k.t.e_cap[j] = k.t.f5[j] * a;
        k.t.basin_ratio[j] = k.t.f7[j] / k.t.f6[j];
        k.t.ln_cap[j] = k.t.vc[j] / v_ref;
    }
    math::exp(k.t.e_cap, k.t.e_cap, padded_rows);
    math::log(k.t.ln_cap, k.t.ln_cap, padded_rows);
    k.kernels = &row_kernels_of_this_cpu();
    k.basin = region == models::Region::japan ? japan : california;
    k.corner_term = std::pow(k.basin.v_corner, k.basin.power);
    const double reference = std::pow(1360.0, k.basin.power);
    k.denominator = reference + k.corner_term;
    k.ln_1000 = std::log(metres_per_km);
}

// dz1 of eq. 10, in km, of n sites from z1 in m and Vs30 v: z1 / 1000 -
// mu_z1 with mu_z1 of eq. 11 or 12.
void depth_differences(const CallConstants& k, const double* z1, const double* v, double* dz1, std::size_t n) {
    double work[block];
    math::pow(v, k.basin.power, work, n);
    for (std::size_t i = 0; i < n; ++i) {
        const double numerator = work[i] + k.corner_term;
        work[i] = numerator / k.denominator;
    }
    math::log(work, work, n);
    for (std::size_t i = 0; i < n; ++i) {
        const double m = k.basin.slope * work[i];
        work[i] = m - k.ln_1000;
    }
    math::exp(work, work, n);
    for (std::size_t i = 0; i < n; ++i) {
        const double z_km = z1[i] / metres_per_km;
        dz1[i] = z_km - work[i];
    }
}

// Whether eq. 8 at Vs30 v needs exponentials of its own, and its V' - 360.
// Work whose result is already known is not repeated, for it would be the
// same operation on the same operands: at v >= 760, V' is 760, so eq. 8's
// first exponential is the call's exp(f5 * 400) itself; and eq. 6's ratio
// is v / Vref in every row with v <= Vc (one log a site) and Vc / Vref
// above (the call's ln_cap).
bool below_cap(double v, double& shifted) {
    const double v_nl = v > v_nl_cap ? v_nl_cap : v;
    if (v_nl == v_nl_cap) {
        return false;
    }
    shifted = v_nl - v_nl_shift;
    return true;
}

// (PGAr + f3) / f3, whose log is eq. 7's.
double nonlinear_quotient(double rock_pga) {
    const double s = rock_pga + f3;
    return s / f3;
}

bool same_bits(double a, double b) noexcept {
    return std::bit_cast<std::uint64_t>(a) == std::bit_cast<std::uint64_t>(b);
}

// The simulation's side, kept while vs30_sim and z1_sim keep their bits.
struct Simulation {
    double vs30_sim = 0.0;
    double z1_sim = 0.0;
    bool valid = false;
    Row shallow{};      // ln F_lin + ln F_nl at zero rock PGA
    Row with_basin{};   // and with eq. 9's basin term at dz1 in its rows
    double dz1 = 0.0;   // eq. 10 with z1_sim, or 0 without it
    double rock_factor = 0.0;  // exp(0 - F_PGA(vs30_sim, 0))

    bool same(double v, double z) const noexcept { return valid && same_bits(v, vs30_sim) && same_bits(z, z1_sim); }
};

void update(const CallConstants& k, Simulation& s, double vs30_sim, double z1_sim) {
    if (s.same(vs30_sim, z1_sim)) {
        return;
    }
    s.vs30_sim = vs30_sim;
    s.z1_sim = z1_sim;
    s.valid = true;
    const double ratio = vs30_sim / v_ref;
    Row work;
    const double* e = k.t.e_cap;
    double shifted = 0.0;
    if (below_cap(vs30_sim, shifted)) {
        k.kernels->exponents(k.t, shifted, work.v);
        math::exp(work.v, work.v, padded_rows);
        e = work.v;
    }
    k.kernels->shallow(k.t, e, vs30_sim, std::log(ratio), std::log(nonlinear_quotient(0.0)), s.shallow.v);
    s.dz1 = 0.0;
    if (!std::isnan(z1_sim)) {
        depth_differences(k, &z1_sim, &vs30_sim, &s.dz1, 1);
    }
    k.kernels->with_basin(k.t, s.shallow.v, s.dz1, s.with_basin.v);
    const double d = 0.0 - s.shallow.v[pga_row];
    s.rock_factor = std::exp(d);
}

}  // namespace

void boore_stewart_seyhan_atkinson_2014(const models::SiteColumns& columns, double* out) {
    CallConstants k;
    call_constants(columns.region, k);
    const RowKernels& kernels = *k.kernels;
    const double* z1 = columns.inputs[0];
    const double* z1_sim = columns.inputs[1];
    Simulation simulation;
    double ln_ratio[block];
    double nonlinear_log[block];
    double dz1[block];
    const double* e_of[block];
    // eq. 8's exponentials of the block's sites below 760 m/s, a padded row
    // each; and the block's exponents, row after row as in `out` (each
    // site's padding lands on the next site's row before it is written, and
    // the last one's on the spare doubles at the end).
    std::vector<double> e_rows(block * padded_rows);
    std::vector<double> exponents(block * rows + (padded_rows - rows));
    for (std::size_t first = 0; first < columns.sites;) {
        // A block: sites that share the simulation's side.
        update(k, simulation, columns.vs30_sim[first], z1_sim[first]);
        std::size_t n = 1;
        while (n < block && first + n < columns.sites &&
               simulation.same(columns.vs30_sim[first + n], z1_sim[first + n])) {
            ++n;
        }
        const double* v = columns.vs30 + first;
        bool any_z1 = false;
        std::size_t below = 0;
        for (std::size_t i = 0; i < n; ++i) {
            ln_ratio[i] = v[i] / v_ref;
            const double rock_pga = columns.pga[first + i] * simulation.rock_factor;
            nonlinear_log[i] = nonlinear_quotient(rock_pga);
            any_z1 = any_z1 || !std::isnan(z1[first + i]);
            double shifted = 0.0;
            e_of[i] = k.t.e_cap;
            if (below_cap(v[i], shifted)) {
                double* e = e_rows.data() + below * padded_rows;
                kernels.exponents(k.t, shifted, e);
                e_of[i] = e;
                ++below;
            }
        }
        math::log(ln_ratio, ln_ratio, n);
        math::log(nonlinear_log, nonlinear_log, n);
        math::exp(e_rows.data(), e_rows.data(), below * padded_rows);
        if (any_z1) {
            depth_differences(k, z1 + first, v, dz1, n);
        }
        for (std::size_t i = 0; i < n; ++i) {
            double* exponent = exponents.data() + i * rows;
            if (std::isnan(z1[first + i])) {
                kernels.site(k.t, e_of[i], v[i], ln_ratio[i], nonlinear_log[i], simulation.shallow.v, exponent);
            } else {
                kernels.site_with_basin(k.t, e_of[i], v[i], ln_ratio[i], nonlinear_log[i], dz1[i],
                                        simulation.with_basin.v, exponent);
            }
        }
        math::exp(exponents.data(), out + first * rows, n * rows);
        first += n;
    }
}

}  // namespace siteamp
