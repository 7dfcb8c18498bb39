// BSSA14's work along the 106 rows of one site, written once over a lane
// type (models/row_lanes.hpp) and compiled once per CPU target
// (boore_stewart_seyhan_atkinson_2014_target_*.cpp); the model picks the
// target the math library's path names, so every operation is the same
// one, in the same order, on every target: the lanes give the scalar
// code's bits.
#pragma once

#include <cstddef>

#include "models/boore_stewart_seyhan_atkinson_2014_table.hpp"

namespace siteamp::bssa14 {

// Rows padded to a whole number of the widest target's lanes; the padding
// rows' results are never read.
inline constexpr std::size_t padded_rows = (rows + 7) / 8 * 8;

using PaddedRow = double[padded_rows];

// The coefficients a call uses, row by row, with what stays the same over it.
struct RowTables {
    alignas(64) PaddedRow c;
    alignas(64) PaddedRow vc;
    alignas(64) PaddedRow ln_cap;       // ln(Vc / Vref): eq. 6's log above Vc
    alignas(64) PaddedRow f4;
    alignas(64) PaddedRow f5;
    alignas(64) PaddedRow e_cap;        // exp(f5 * 400), eq. 8
    alignas(64) PaddedRow f6;
    alignas(64) PaddedRow f7;
    alignas(64) PaddedRow basin_ratio;  // f7 / f6
    alignas(64) PaddedRow basin;        // 1 in the rows with a basin term, else 0
};

struct RowKernels {
    // out[j] = f5[j] * shifted: eq. 8's exponents.
    void (*exponents)(const RowTables& t, double shifted, double* out) noexcept;
    // ln F_lin + ln F_nl of every row at Vs30 v (eqs. 6 to 8), from e[j] =
    // exp(f5 * (V' - 360)), ln_ratio = ln(v / Vref) and l = ln((PGAr + f3) / f3).
    void (*shallow)(const RowTables& t, const double* e, double v, double ln_ratio, double l,
                    double* out) noexcept;
    // out[j] = site[j] - simulation[j]: the exponent of a site without z1.
    void (*difference)(const double* site, const double* simulation, double* out) noexcept;
    // The same with eq. 9's basin term added on each side first, in its rows.
    void (*with_basin)(const RowTables& t, const double* site, const double* simulation, double dz1,
                       double simulation_dz1, double* out) noexcept;
};

extern const RowKernels scalar_row_kernels;
extern const RowKernels avx2_row_kernels;
extern const RowKernels avx512_row_kernels;

namespace row_kernels {
namespace {

constexpr double f1 = 0.0;  // eq. 7

template <class L>
struct Kernels {
    using V = typename L::V;

    static void exponents(const RowTables& t, double shifted, double* out) noexcept {
        const V s = L::set(shifted);
        for (std::size_t j = 0; j < padded_rows; j += L::width) {
            L::store(out + j, L::mul(L::load(t.f5 + j), s));
        }
    }

    static void shallow(const RowTables& t, const double* e, double v, double ln_ratio, double l,
                        double* out) noexcept {
        const V vs = L::set(v);
        const V ln_r = L::set(ln_ratio);
        const V ls = L::set(l);
        const V first = L::set(f1);
        for (std::size_t j = 0; j < padded_rows; j += L::width) {
            const V ln_q = L::select(L::greater(vs, L::load(t.vc + j)), L::load(t.ln_cap + j), ln_r);
            const V linear = L::mul(L::load(t.c + j), ln_q);
            const V d = L::sub(L::load(e + j), L::load(t.e_cap + j));
            const V f2 = L::mul(L::load(t.f4 + j), d);
            const V m = L::mul(f2, ls);
            const V nonlinear = L::add(first, m);
            L::store(out + j, L::add(linear, nonlinear));
        }
    }

    static void difference(const double* site, const double* simulation, double* out) noexcept {
        for (std::size_t j = 0; j < padded_rows; j += L::width) {
            L::store(out + j, L::sub(L::load(site + j), L::load(simulation + j)));
        }
    }

    // eq. 9 of the rows at j: dz1 <= f7 / f6 ? f6 * dz1 : f7.
    static V basin_term(const RowTables& t, std::size_t j, V dz1) noexcept {
        const V below = L::mul(L::load(t.f6 + j), dz1);
        return L::select(L::less_equal(dz1, L::load(t.basin_ratio + j)), below, L::load(t.f7 + j));
    }

    static void with_basin(const RowTables& t, const double* site, const double* simulation, double dz1,
                           double simulation_dz1, double* out) noexcept {
        const V dz = L::set(dz1);
        const V dz_sim = L::set(simulation_dz1);
        const V zero = L::set(0.0);
        for (std::size_t j = 0; j < padded_rows; j += L::width) {
            const auto in_basin = L::greater(L::load(t.basin + j), zero);
            const V st = L::load(site + j);
            const V ss = L::load(simulation + j);
            const V tb = L::select(in_basin, L::add(st, basin_term(t, j, dz)), st);
            const V sb = L::select(in_basin, L::add(ss, basin_term(t, j, dz_sim)), ss);
            L::store(out + j, L::sub(tb, sb));
        }
    }

    static constexpr RowKernels table() noexcept { return {&exponents, &shallow, &difference, &with_basin}; }
};

}  // namespace
}  // namespace row_kernels

}  // namespace siteamp::bssa14
