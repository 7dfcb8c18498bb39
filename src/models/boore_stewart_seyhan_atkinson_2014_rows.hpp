// BSSA14's work along the 106 rows of one site, written once over a lane
// type (models/lanes.hpp) and compiled once per CPU target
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
    // out[j] = shallow[j] + eq. 9's basin term at dz1 in the rows that have
    // one, shallow[j] in the others.
    void (*with_basin)(const RowTables& t, const double* shallow, double dz1, double* out) noexcept;
    // A site's exponent, its shallow terms as `shallow` gives them less the
    // simulation's row: without z1 ...
    void (*site)(const RowTables& t, const double* e, double v, double ln_ratio, double l,
                 const double* simulation, double* out) noexcept;
    // ... and with it, the basin term at dz1 added in its rows first (and
    // `simulation` with its own, as `with_basin` gives it).
    void (*site_with_basin)(const RowTables& t, const double* e, double v, double ln_ratio, double l, double dz1,
                            const double* simulation, double* out) noexcept;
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

    // eqs. 6 to 8 at the rows from j.
    static V shallow_at(const RowTables& t, std::size_t j, const double* e, V v, V ln_ratio, V l) noexcept {
        const V ln_q = L::select(L::greater(v, L::load(t.vc + j)), L::load(t.ln_cap + j), ln_ratio);
        const V linear = L::mul(L::load(t.c + j), ln_q);
        const V d = L::sub(L::load(e + j), L::load(t.e_cap + j));
        const V f2 = L::mul(L::load(t.f4 + j), d);
        const V m = L::mul(f2, l);
        const V nonlinear = L::add(L::set(f1), m);
        return L::add(linear, nonlinear);
    }

    // x + eq. 9 (dz1 <= f7 / f6 ? f6 * dz1 : f7) in the basin's rows from j, x in the others.
    static V basin_at(const RowTables& t, std::size_t j, V x, V dz1) noexcept {
        const V below = L::mul(L::load(t.f6 + j), dz1);
        const V term = L::select(L::less_equal(dz1, L::load(t.basin_ratio + j)), below, L::load(t.f7 + j));
        return L::select(L::greater(L::load(t.basin + j), L::set(0.0)), L::add(x, term), x);
    }

    static void shallow(const RowTables& t, const double* e, double v, double ln_ratio, double l,
                        double* out) noexcept {
        const V vs = L::set(v);
        const V ln_r = L::set(ln_ratio);
        const V ls = L::set(l);
        for (std::size_t j = 0; j < padded_rows; j += L::width) {
            L::store(out + j, shallow_at(t, j, e, vs, ln_r, ls));
        }
    }

    static void with_basin(const RowTables& t, const double* shallow, double dz1, double* out) noexcept {
        const V dz = L::set(dz1);
        for (std::size_t j = 0; j < padded_rows; j += L::width) {
            L::store(out + j, basin_at(t, j, L::load(shallow + j), dz));
        }
    }

    static void site(const RowTables& t, const double* e, double v, double ln_ratio, double l,
                     const double* simulation, double* out) noexcept {
        const V vs = L::set(v);
        const V ln_r = L::set(ln_ratio);
        const V ls = L::set(l);
        for (std::size_t j = 0; j < padded_rows; j += L::width) {
            L::store(out + j, L::sub(shallow_at(t, j, e, vs, ln_r, ls), L::load(simulation + j)));
        }
    }

    static void site_with_basin(const RowTables& t, const double* e, double v, double ln_ratio, double l,
                                double dz1, const double* simulation, double* out) noexcept {
        const V vs = L::set(v);
        const V ln_r = L::set(ln_ratio);
        const V ls = L::set(l);
        const V dz = L::set(dz1);
        for (std::size_t j = 0; j < padded_rows; j += L::width) {
            const V own = basin_at(t, j, shallow_at(t, j, e, vs, ln_r, ls), dz);
            L::store(out + j, L::sub(own, L::load(simulation + j)));
        }
    }

    static constexpr RowKernels table() noexcept {
        return {&exponents, &shallow, &with_basin, &site, &site_with_basin};
    }
};

}  // namespace
}  // namespace row_kernels

}  // namespace siteamp::bssa14
