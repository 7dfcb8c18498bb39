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
#include "models/boore_stewart_seyhan_atkinson_2014.hpp"

#include <array>
#include <bit>
#include <cmath>
#include <cstdint>

#include "math/vector_math.hpp"
#include "models/boore_stewart_seyhan_atkinson_2014_table.hpp"  // generated from data/bssa14_site_coefficients.csv

namespace siteamp {

namespace {

using namespace bssa14;

constexpr double v_ref = 760.0;      // Vref, m/s
constexpr double f1 = 0.0;           // eq. 7
constexpr double f3 = 0.1;           // eq. 7, g
constexpr double v_nl_cap = 760.0;   // eq. 8's upper bound on V
constexpr double v_nl_shift = 360.0; // eq. 8
constexpr double basin_from = 0.65;  // s: the basin term's shortest period
constexpr double metres_per_km = 1000.0;

using Row = std::array<double, rows>;

struct Basin {
    double slope;     // -7.15 / 4 or -5.23 / 2
    double power;     // 4 or 2
    double v_corner;  // 570.94 or 412.39, m/s
};
constexpr Basin california{-7.15 / 4.0, 4.0, 570.94};
constexpr Basin japan{-5.23 / 2.0, 2.0, 412.39};

// What stays the same over a call: exp(f5 * 400) of every row (eq. 8), the
// constants of eq. 11 or 12 and ln 1000, f7 / f6 of the basin's rows.
struct CallConstants {
    Row e_cap;
    Row ln_cap;  // ln(Vc / Vref) of every row: eq. 6's log above Vc
    Row basin_ratio;
    Basin basin;
    double corner_term;  // 570.94^4 (or 412.39^2)
    double denominator;  // 1360^4 + 570.94^4 (or with squares)
    double ln_1000;
};

bool has_basin(std::size_t j) noexcept { return j != pga_row && BSSA14_PERIODS[j] >= basin_from; }

CallConstants call_constants(models::Region region) {
    CallConstants k{};
    for (std::size_t j = 0; j < rows; ++j) {
        const double a = v_nl_cap - v_nl_shift;
        k.e_cap[j] = BSSA14_F5[j] * a;
        k.basin_ratio[j] = BSSA14_F7[j] / BSSA14_F6[j];
        k.ln_cap[j] = BSSA14_VC[j] / v_ref;
    }
    math::exp(k.e_cap.data(), k.e_cap.data(), rows);
    math::log(k.ln_cap.data(), k.ln_cap.data(), rows);
    k.basin = region == models::Region::japan ? japan : california;
    k.corner_term = std::pow(k.basin.v_corner, k.basin.power);
    const double reference = std::pow(1360.0, k.basin.power);
    k.denominator = reference + k.corner_term;
    k.ln_1000 = std::log(metres_per_km);
    return k;
}

// mu_z1 of eq. 11 or 12, km.
double mean_depth(const CallConstants& k, double v) {
    const double q = std::pow(v, k.basin.power);
    const double numerator = q + k.corner_term;
    const double ratio = numerator / k.denominator;
    const double l = std::log(ratio);
    const double m = k.basin.slope * l;
    const double ln_mu = m - k.ln_1000;
    return std::exp(ln_mu);
}

// eq. 10: dz1 in km from z1 in m at Vs30 v.
double depth_difference(const CallConstants& k, double z1, double v) {
    const double z_km = z1 / metres_per_km;
    return z_km - mean_depth(k, v);
}

// eq. 9 of row j.
double basin_term(const CallConstants& k, std::size_t j, double dz1) {
    if (dz1 <= k.basin_ratio[j]) {
        return BSSA14_F6[j] * dz1;
    }
    return BSSA14_F7[j];
}

// ln F_lin + ln F_nl of every row (eqs. 6 to 8) at Vs30 v, with l = ln((PGAr + f3) / f3).
// Work whose result is already known is not repeated, for it would be the
// same operation on the same operands: eq. 6's ratio is v / Vref in every
// row with v <= Vc (one log a site) and Vc / Vref above (the call's
// ln_cap); and at v >= 760, V' is 760, so eq. 8's first exponential is the
// call's exp(f5 * 400) itself.
void shallow_terms(const CallConstants& k, double v, double l, Row& out) {
    Row e;
    const double v_nl = v > v_nl_cap ? v_nl_cap : v;
    if (v_nl == v_nl_cap) {
        e = k.e_cap;
    } else {
        const double shifted = v_nl - v_nl_shift;
        for (std::size_t j = 0; j < rows; ++j) {
            e[j] = BSSA14_F5[j] * shifted;
        }
        math::exp(e.data(), e.data(), rows);
    }
    const double ratio = v / v_ref;
    const double ln_ratio = std::log(ratio);
    for (std::size_t j = 0; j < rows; ++j) {
        const double ln_q = v > BSSA14_VC[j] ? k.ln_cap[j] : ln_ratio;
        const double linear = BSSA14_C[j] * ln_q;
        const double d = e[j] - k.e_cap[j];
        const double f2 = BSSA14_F4[j] * d;
        const double m = f2 * l;
        const double nonlinear = f1 + m;
        out[j] = linear + nonlinear;
    }
}

// ln((PGAr + f3) / f3) of eq. 7.
double nonlinear_log(double rock_pga) {
    const double s = rock_pga + f3;
    const double q = s / f3;
    return std::log(q);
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
    double dz1 = 0.0;   // eq. 10 with z1_sim, or 0 without it
    double rock_factor = 0.0;  // exp(0 - F_PGA(vs30_sim, 0))
};

void update(const CallConstants& k, Simulation& s, double vs30_sim, double z1_sim) {
    if (s.valid && same_bits(vs30_sim, s.vs30_sim) && same_bits(z1_sim, s.z1_sim)) {
        return;
    }
    s.vs30_sim = vs30_sim;
    s.z1_sim = z1_sim;
    s.valid = true;
    shallow_terms(k, vs30_sim, nonlinear_log(0.0), s.shallow);
    s.dz1 = std::isnan(z1_sim) ? 0.0 : depth_difference(k, z1_sim, vs30_sim);
    const double d = 0.0 - s.shallow[pga_row];
    s.rock_factor = std::exp(d);
}

}  // namespace

void boore_stewart_seyhan_atkinson_2014(const models::SiteColumns& columns, double* out) {
    const CallConstants k = call_constants(columns.region);
    const double* z1 = columns.inputs[0];
    const double* z1_sim = columns.inputs[1];
    Simulation simulation;
    Row site;
    for (std::size_t i = 0; i < columns.sites; ++i) {
        update(k, simulation, columns.vs30_sim[i], z1_sim[i]);
        const double rock_pga = columns.pga[i] * simulation.rock_factor;
        const double v = columns.vs30[i];
        shallow_terms(k, v, nonlinear_log(rock_pga), site);
        double* row = out + i * rows;
        if (std::isnan(z1[i])) {
            for (std::size_t j = 0; j < rows; ++j) {
                row[j] = site[j] - simulation.shallow[j];
            }
        } else {
            const double dz1 = depth_difference(k, z1[i], v);
            for (std::size_t j = 0; j < rows; ++j) {
                double t = site[j];
                double s = simulation.shallow[j];
                if (has_basin(j)) {
                    t = t + basin_term(k, j, dz1);
                    s = s + basin_term(k, j, simulation.dz1);
                }
                row[j] = t - s;
            }
        }
        math::exp(row, row, rows);
    }
}

}  // namespace siteamp
