// NGA-East's site terms in vector lanes: the operations between the exact
// math calls (math/vector_math.hpp), written once over a lane type
// (models/lanes.hpp) and compiled once per CPU target
// (nga_east_target_*.cpp). The lanes run across a site's columns: every
// column's coefficients are a vector, the site's values a broadcast, and
// each lane performs the scalar model's operations in docs/nga_east.md's
// order, each rounded on its own, so every target gives the same bits.
#pragma once

#include <cstddef>

namespace siteamp::models::nga_east_lanes {

// The computed columns (the PGA column included, whose lanes are copied from
// the 0.01 s column's afterwards) padded to a whole number of vectors of
// every target; a site's terms are a row of `padded` doubles.
inline constexpr std::size_t padded = 24;
// The model's 22 columns, of which the first 21 are computed (the PGA
// column is the 0.01 s column's copy): where one lane is one column, the
// scalar target computes no padding.
inline constexpr std::size_t model_columns = 22;
inline constexpr std::size_t computed_columns = 21;

// The per-column coefficients and constants, one row of `padded` each. The
// padding lanes hold copies of a real column and never enter the nonlinear
// term (their `below` and `vc` are -inf).
struct Coefficients {
    alignas(64) double c[padded];
    alignas(64) double v1[padded];
    alignas(64) double v2[padded];
    alignas(64) double low[padded];       // c ln(v1 / 760)
    alignas(64) double high[padded];      // c ln(v2 / 760)
    alignas(64) double f760i[padded];
    alignas(64) double f760g[padded];
    alignas(64) double f3[padded];
    alignas(64) double f4[padded];
    alignas(64) double f5[padded];
    alignas(64) double exp_ref[padded];   // exp(f5 (Vr - 360))
    alignas(64) double below[padded];     // min(Vc, Vr): exp(f5 (V - 360)) is computed below it
};

// Per site e of a block: Vs30 v[e], its w_imp weight[e], ln(V / 760) l760[e]
// and ln(V / 2000) / ln 1.5 upper[e] (read only above 2000 m/s), the rock
// PGA r[e]; terms + e * padded is its row.
struct Target {
    // F_lin (Stewart et al. 2020, eqs. 3-5) of every column.
    void (*linear)(const Coefficients& k, std::size_t count, const double* v, const double* weight,
                   const double* l760, const double* upper, double* terms) noexcept;
    // f5 (V - 360) where V < min(Vc, Vr), written compactly (site by site,
    // column by column) to x; returns how many.
    std::size_t (*exp_arguments)(const Coefficients& k, std::size_t count, const double* v, double* x) noexcept;
    // From e = exp(those arguments), in the same order: f2 = f4 (e - e_r)
    // into f2 (a row of `padded` a site), and (r + f3) / f3 compactly into
    // q unless `linear` (every r is 0, and ln 1 = +0). Returns how many q.
    std::size_t (*log_arguments)(const Coefficients& k, std::size_t count, const double* v, const double* r,
                                 const double* e, double* f2, double* q, bool linear) noexcept;
    // Adds F_nl = f2 ln((r + f3) / f3), f_rk compact as q was (+0 if
    // `linear`), to the terms where V < min(Vc, Vr).
    void (*add_nonlinear)(const Coefficients& k, std::size_t count, const double* v, const double* f2,
                          const double* f_rk, bool linear, double* terms) noexcept;
    // out[i * columns + j] = terms[i][j] - simulation[i][j] for j < columns,
    // site by site in order; out has `padded - columns` doubles to spare
    // after the last row.
    void (*subtract)(std::size_t count, std::size_t columns, const double* terms, const double* const* simulation,
                     double* out) noexcept;
};

extern const Target scalar_target;
extern const Target avx2_target;
extern const Target avx512_target;

}  // namespace siteamp::models::nga_east_lanes
