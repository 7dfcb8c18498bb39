// NGA-East site amplification. Of column j at Vs30 V and rock PGA r (g, on
// the 3000 m/s reference rock), the site term is
//     F_j(V, r) = F_lin,j(V) + F_nl,j(V, r),
// and the factor exp(F_j(vs30, r) - F_j(vs30_sim, 0)) with
// r = pga * exp(0 - F_PGA(vs30_sim, 0)): nonlinear on the site's side,
// linear on the simulation's, in the frame every spectral model shares.
// Every operation is written in its own statement, in OpenQuake's order
// (gsim/nga_east.py), which docs/nga_east.md states with the papers'
// equation numbers.
//
// Two roads give the same bits. nga_east_one is the model written out
// column by column. nga_east leaves out only work whose result is already
// known:
// - ln(V / 760), ln(V / 400) and ln(V / 2000) / ln 1.5 depend on the site
//   alone, so they are computed once per site, not once per column;
// - at V >= Vr the nonlinear term's exp(f5 (min(V, Vr) - 360)) is
//   exp(f5 (Vr - 360)), a constant of the column;
// - ln((r + f3) / f3) is +0 where its argument is 1 (r = 0: the simulation's
//   side), and where f2 is zero (Vr <= V < Vc) it only multiplies f2, which
//   gives f2's zero for every finite non-negative logarithm (every argument
//   from 1 to the largest double), so it is computed only below min(Vc, Vr)
//   on the site's side;
// - the PGA column is the 0.01 s column (the same coefficients, the same
//   period), so it is copied;
// - the simulation's site terms and exp of the rock-PGA exponent depend on
//   vs30_sim alone and are kept from one site to the next while vs30_sim has
//   the same bit pattern.
// It works on blocks of sites, one kind of library call at a time over an
// array (math/vector_math.hpp: several lanes at a time, with the C library's
// bits); the operations between the calls run in vector lanes across each
// site's columns, one unit per CPU target (nga_east_kernels.hpp), chosen by
// the math library's path, each lane doing the scalar operations unchanged.
#include "models/nga_east.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>

#include "math/vector_math.hpp"
#include "models/nga_east_kernels.hpp"
#include "models/nga_east_table.hpp"

namespace siteamp::models {

namespace {

namespace table = siteamp::nga_east;

constexpr std::size_t columns = table::rows;
static_assert(columns == nga_east_columns && columns == nga_east_lanes::model_columns &&
              columns - 1 == nga_east_lanes::computed_columns);
constexpr std::size_t pga_column = table::pga_row;
constexpr std::size_t short_column = pga_column - 1;  // 0.01 s, which PGA is evaluated as
// The columns computed; the PGA column is a copy of the last of them.
constexpr std::size_t computed = pga_column;

// Stewart et al. (2020), eq. 3: the linear term's reference Vs30, the upper
// bound of its plateau and the very hard rock where it reaches zero (m/s).
constexpr double v_ref = 760.0;
constexpr double v_u = 2000.0;
constexpr double v_hard = 3000.0;
// Eq. 6: the impedance weight w_imp is w1 from vw1 up, w2 below vw2, and
// log-linear in Vs30 between them.
constexpr double v_w1 = 600.0;
constexpr double v_w2 = 400.0;
constexpr double w_1 = 0.767;
constexpr double w_2 = 0.1;
// Hashash et al. (2020), eq. 3: f2's Vs30 offset (m/s); its reference Vr is
// 760 m/s below 0.4 s and 3000 m/s from 0.4 s up, PGA taken as 0.01 s.
constexpr double v_offset = 360.0;
constexpr double short_vr = 760.0;
constexpr double long_vr = 3000.0;
constexpr double vr_period = 0.4;
constexpr double pga_period = 0.01;

constexpr std::array<double, columns> reference_vs30 = [] {
    std::array<double, columns> vr{};
    for (std::size_t j = 0; j < columns; ++j) {
        const double period = j == pga_column ? pga_period : table::NGA_EAST_PERIODS[j];
        vr[j] = period < vr_period ? short_vr : long_vr;
    }
    return vr;
}();

// f2 needs exp(f5 (V - 360)) below min(Vc, Vr): from Vr up it is the
// column's exp_ref, and from Vc up the nonlinear term is zero.
constexpr std::array<double, columns> exp_below = [] {
    std::array<double, columns> below{};
    for (std::size_t j = 0; j < columns; ++j) {
        below[j] = std::min(table::NGA_EAST_VC[j], reference_vs30[j]);
    }
    return below;
}();

// A rock PGA (g) up to which (r + f3) / f3 is a finite double from 1 up
// (f3 is at least 0.0016 g), so that its logarithm is finite and >= 0.
constexpr double largest_plain_rock_pga = 1e300;

// What the shortcuts above and the branch order below rely on.
constexpr bool table_holds() {
    for (std::size_t j = 0; j < columns; ++j) {
        if (!(table::NGA_EAST_V1[j] < table::NGA_EAST_V2[j] && table::NGA_EAST_V2[j] < v_u &&
              table::NGA_EAST_F3[j] >= 1e-3)) {
            return false;
        }
    }
    return table::NGA_EAST_PERIODS[short_column] == pga_period && table::NGA_EAST_C[pga_column] == table::NGA_EAST_C[short_column] &&
           table::NGA_EAST_V1[pga_column] == table::NGA_EAST_V1[short_column] &&
           table::NGA_EAST_V2[pga_column] == table::NGA_EAST_V2[short_column] &&
           table::NGA_EAST_F760I[pga_column] == table::NGA_EAST_F760I[short_column] &&
           table::NGA_EAST_F760G[pga_column] == table::NGA_EAST_F760G[short_column] &&
           table::NGA_EAST_F3[pga_column] == table::NGA_EAST_F3[short_column] &&
           table::NGA_EAST_F4[pga_column] == table::NGA_EAST_F4[short_column] &&
           table::NGA_EAST_F5[pga_column] == table::NGA_EAST_F5[short_column] &&
           table::NGA_EAST_VC[pga_column] == table::NGA_EAST_VC[short_column];
}
static_assert(table_holds(), "v1 < v2 < 2000 m/s and f3 >= 0.001 g in every row, and the PGA row is the 0.01 s row");

// The terms that depend on no site, with the C library's log and exp: made
// once per process, at the first use.
struct Constants {
    double ln_weight;     // ln(vw1 / vw2), eq. 6's denominator
    double ln_upper;      // ln(3000 / vU), eq. 3's denominator above vU
    double weight_span;   // w1 - w2
    std::array<double, columns> low;      // c ln(v1 / 760): F_v at and below v1
    std::array<double, columns> high;     // c ln(v2 / 760): F_v above v2
    std::array<double, columns> exp_ref;  // exp(f5 (Vr - 360))
    nga_east_lanes::Coefficients lanes;   // a row per coefficient, for the site terms' lanes
};

// f760 (eq. 5) of column j for the weight w.
double f760(double w, std::size_t j) {
    const double p = w * table::NGA_EAST_F760I[j];
    const double g = 1.0 - w;
    const double q = g * table::NGA_EAST_F760G[j];
    return p + q;
}

Constants make_constants() {
    Constants k{};
    const double w = v_w1 / v_w2;
    k.ln_weight = std::log(w);
    const double u = v_hard / v_u;
    k.ln_upper = std::log(u);
    k.weight_span = w_1 - w_2;
    for (std::size_t j = 0; j < columns; ++j) {
        const double c = table::NGA_EAST_C[j];
        const double x1 = table::NGA_EAST_V1[j] / v_ref;
        const double l1 = std::log(x1);
        k.low[j] = c * l1;
        const double x2 = table::NGA_EAST_V2[j] / v_ref;
        const double l2 = std::log(x2);
        k.high[j] = c * l2;
        const double s = reference_vs30[j] - v_offset;
        const double p = table::NGA_EAST_F5[j] * s;
        k.exp_ref[j] = std::exp(p);
    }
    nga_east_lanes::Coefficients& c = k.lanes;
    for (std::size_t p = 0; p < nga_east_lanes::padded; ++p) {
        // The padding lanes copy column 0 and never take a nonlinear term.
        const std::size_t j = p < columns ? p : 0;
        c.c[p] = table::NGA_EAST_C[j];
        c.v1[p] = table::NGA_EAST_V1[j];
        c.v2[p] = table::NGA_EAST_V2[j];
        c.low[p] = k.low[j];
        c.high[p] = k.high[j];
        c.f760i[p] = table::NGA_EAST_F760I[j];
        c.f760g[p] = table::NGA_EAST_F760G[j];
        c.f3[p] = table::NGA_EAST_F3[j];
        c.f4[p] = table::NGA_EAST_F4[j];
        c.f5[p] = table::NGA_EAST_F5[j];
        c.exp_ref[p] = k.exp_ref[j];
        // The PGA column's lanes are the 0.01 s column's copy: none computed.
        c.below[p] = p < computed ? exp_below[j] : -std::numeric_limits<double>::infinity();
    }
    return k;
}

const Constants& constants() {
    static const Constants k = make_constants();
    return k;
}

// ---- The model written out, column by column.

// w_imp (eq. 6); `ratio` is ln(V / vw2) / ln(vw1 / vw2), read only between
// vw2 and vw1 (and for a NaN V).
double weight_between(double ratio, const Constants& k) {
    const double m = k.weight_span * ratio;
    return m + w_2;
}

// F_lin = F_v + f760 (eqs. 2-3) of column j; `l760` is ln(V / 760) and
// `upper` ln(V / vU) / ln(3000 / vU), each read only where it applies.
double linear_term(double v, double f, double l760, double upper, const Constants& k, std::size_t j) {
    double f_v;
    if (v >= v_hard) {
        f_v = -f;
    } else if (v > v_u) {
        const double a = k.high[j] + f;
        const double m = a * upper;
        f_v = k.high[j] - m;
    } else if (v > table::NGA_EAST_V2[j]) {
        f_v = k.high[j];
    } else if (v <= table::NGA_EAST_V1[j]) {
        f_v = k.low[j];
    } else {
        // Also taken for a NaN V.
        f_v = table::NGA_EAST_C[j] * l760;
    }
    return f_v + f;
}

// F_nl (Hashash et al. 2020, eqs. 2-3) of column j at V below Vc.
double nonlinear_term(double v, double r, const Constants& k, std::size_t j) {
    const double vr = reference_vs30[j];
    const double v_min = v > vr ? vr : v;
    const double s = v_min - v_offset;
    const double p = table::NGA_EAST_F5[j] * s;
    const double e = std::exp(p);
    const double d = e - k.exp_ref[j];
    const double f2 = table::NGA_EAST_F4[j] * d;
    const double u = r + table::NGA_EAST_F3[j];
    const double q = u / table::NGA_EAST_F3[j];
    const double f_rk = std::log(q);
    return f2 * f_rk;
}

double site_term(double v, double r, const Constants& k, std::size_t j) {
    double w;
    if (v >= v_w1) {
        w = w_1;
    } else if (v < v_w2) {
        w = w_2;
    } else {
        const double x = v / v_w2;
        const double l = std::log(x);
        w = weight_between(l / k.ln_weight, k);
    }
    const double f = f760(w, j);
    const double x760 = v / v_ref;
    const double l760 = std::log(x760);
    const double xu = v / v_u;
    const double lu = std::log(xu);
    const double upper = lu / k.ln_upper;
    const double f_lin = linear_term(v, f, l760, upper, k, j);
    const double f_nl = v < table::NGA_EAST_VC[j] ? nonlinear_term(v, r, k, j) : 0.0;
    return f_lin + f_nl;
}

// ---- The same site terms with the shared work done once.

namespace lanes = nga_east_lanes;
using Row = std::array<double, lanes::padded>;

const lanes::Target& target() noexcept {
    switch (math::decision().path) {
#if defined(__x86_64__)
        case math::Path::avx2:
            return lanes::avx2_target;
        case math::Path::avx512:
            return lanes::avx512_target;
#endif
        default:
            break;
    }
    return lanes::scalar_target;
}

// Site terms for a block of Vs30 values, each with its rock PGA, computed
// phase by phase: the library calls of a phase are independent of each
// other, and the operations between them run in the target's lanes.
class SiteTermBlock {
public:
    static constexpr std::size_t capacity = 32;
    static constexpr std::size_t pairs = capacity * lanes::padded;
    static_assert(capacity <= 256, "numbered in 8 bits");

    std::size_t size() const noexcept { return count_; }
    void clear() noexcept { count_ = 0; }
    std::size_t add(double v, double r) noexcept {
        v_[count_] = v;
        r_[count_] = r;
        return count_++;
    }
    const double* terms(std::size_t e) const noexcept { return terms_ + e * lanes::padded; }

    // `linear`: every rock PGA is 0 (the simulation's side).
    void compute(const Constants& k, const lanes::Target& t, bool linear) noexcept {
        site_logarithms(k);
        t.linear(k.lanes, count_, v_, weight_, l760_, upper_, terms_);
        nonlinear_terms(k, t, linear);
    }

private:
    // ln(V / 760) of every entry; ln(V / vw2) where w_imp is log-linear and
    // ln(V / vU) where F_v is, in one call.
    void site_logarithms(const Constants& k) noexcept {
        std::array<double, 3 * capacity> x;
        std::array<std::uint8_t, capacity> between;
        std::array<std::uint8_t, capacity> upper;
        std::size_t n_between = 0;
        std::size_t n_upper = 0;
        for (std::size_t e = 0; e < count_; ++e) {
            const double v = v_[e];
            x[e] = v / v_ref;
            between[n_between] = static_cast<std::uint8_t>(e);
            n_between += !(v >= v_w1) && !(v < v_w2) ? 1 : 0;
        }
        for (std::size_t b = 0; b < n_between; ++b) {
            x[count_ + b] = v_[between[b]] / v_w2;
        }
        for (std::size_t e = 0; e < count_; ++e) {
            const double v = v_[e];
            upper[n_upper] = static_cast<std::uint8_t>(e);
            n_upper += v > v_u && !(v >= v_hard) ? 1 : 0;
        }
        const std::size_t at_upper = count_ + n_between;
        for (std::size_t u = 0; u < n_upper; ++u) {
            x[at_upper + u] = v_[upper[u]] / v_u;
        }
        // The first at_upper + n_upper elements of x were written just above;
        // GCC cannot tell, and takes the read-only argument for a read of all of x.
#pragma GCC diagnostic push
#if !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif
        math::log(x.data(), x.data(), at_upper + n_upper);
#pragma GCC diagnostic pop
        for (std::size_t e = 0; e < count_; ++e) {
            l760_[e] = x[e];
            weight_[e] = v_[e] >= v_w1 ? w_1 : w_2;  // the band's are written below
            upper_[e] = 0.0;                          // read only where written below
        }
        for (std::size_t b = 0; b < n_between; ++b) {
            const double l = x[count_ + b];
            weight_[between[b]] = weight_between(l / k.ln_weight, k);
        }
        for (std::size_t u = 0; u < n_upper; ++u) {
            const double l = x[at_upper + u];
            upper_[upper[u]] = l / k.ln_upper;
        }
    }

    // F_nl where V < min(Vc, Vr), added to the linear terms, by the target.
    // Where V >= Vc it is 0, and adding it could only turn a -0 into +0,
    // which no factor shows (exp(+-0 - s) is the same double for every s),
    // so it is not added. Where Vr <= V < Vc, f2 = f4 (exp_ref - exp_ref)
    // is zero, so F_nl is f2's zero for a finite non-negative
    // ln((r + f3) / f3), that is for r from 0 to 1e300 (then (r + f3) / f3
    // lies between 1 and a finite double), and adding that zero changes no
    // bit: only other r take the written-out term there. On the simulation's
    // side (r = 0) ln((0 + f3) / f3) is ln 1 = +0, so it is not called.
    void nonlinear_terms(const Constants& k, const lanes::Target& t, bool linear) noexcept {
        std::array<double, pairs> x;
        std::array<double, pairs> f2;
        std::array<double, pairs> q;
        const std::size_t n = t.exp_arguments(k.lanes, count_, v_, x.data());
#pragma GCC diagnostic push
#if !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif
        math::exp(x.data(), x.data(), n);  // the first n, written just above
        const std::size_t n_log = t.log_arguments(k.lanes, count_, v_, r_, x.data(), f2.data(), q.data(), linear);
        math::log(q.data(), q.data(), n_log);  // the first n_log, written just above
#pragma GCC diagnostic pop
        t.add_nonlinear(k.lanes, count_, v_, f2.data(), q.data(), linear, terms_);

        // Vr <= V < Vc at an r that is not plain: the term written out.
        for (std::size_t e = 0; e < count_; ++e) {
            const double r = r_[e];
            if ((r >= 0.0 && r <= largest_plain_rock_pga) || r == 0.0) {
                continue;
            }
            const double v = v_[e];
            double* row = terms_ + e * lanes::padded;
            for (std::size_t j = 0; j < computed; ++j) {
                if (v < table::NGA_EAST_VC[j] && !(v < reference_vs30[j])) {
                    row[j] = row[j] + nonlinear_term(v, r, k, j);
                }
            }
        }
        for (std::size_t e = 0; e < count_; ++e) {
            double* row = terms_ + e * lanes::padded;
            row[pga_column] = row[short_column];
            // The padding, which the scalar target leaves unwritten.
            std::fill(row + columns, row + lanes::padded, 0.0);
        }
    }

    std::size_t count_ = 0;
    double v_[capacity];
    double r_[capacity];
    double l760_[capacity];
    double weight_[capacity];
    double upper_[capacity];
    alignas(64) double terms_[capacity * lanes::padded];
};

// What depends on vs30_sim alone: its site terms at zero rock PGA and the
// factor exp(0 - F_PGA) that carries the input PGA to the reference rock.
struct SimulationTerms {
    double vs30_sim;
    Row terms;
    double rock_factor;
};

bool same_bits(double a, double b) noexcept {
    return std::bit_cast<std::uint64_t>(a) == std::bit_cast<std::uint64_t>(b);
}

// Fills the rows of a block of sites. `kept` holds the simulation terms of
// the site before the block, valid when `have_kept` is set.
void fill_block(std::size_t n, const double* vs30, const double* vs30_sim, const double* pga, double* rows,
                const Constants& k, const lanes::Target& t, SimulationTerms& kept, bool& have_kept) {
    SiteTermBlock block;
    std::array<std::size_t, SiteTermBlock::capacity> simulation_of;  // 0: the kept terms
    std::array<SimulationTerms, SiteTermBlock::capacity + 1> simulation;
    simulation[0] = kept;
    for (std::size_t i = 0; i < n; ++i) {
        const double u = vs30_sim[i];
        const bool same = i > 0 ? same_bits(u, vs30_sim[i - 1]) : have_kept && same_bits(u, kept.vs30_sim);
        if (!same) {
            simulation[block.add(u, 0.0) + 1].vs30_sim = u;
        }
        simulation_of[i] = block.size();
    }
    if (block.size() > 0) {
        block.compute(k, t, true);
        std::array<double, SiteTermBlock::capacity> d;
        for (std::size_t e = 0; e < block.size(); ++e) {
            std::copy_n(block.terms(e), lanes::padded, simulation[e + 1].terms.begin());
            d[e] = 0.0 - simulation[e + 1].terms[pga_column];
        }
        math::exp(d.data(), d.data(), block.size());
        for (std::size_t e = 0; e < block.size(); ++e) {
            simulation[e + 1].rock_factor = d[e];
        }
        kept = simulation[block.size()];
        have_kept = true;
    }

    block.clear();
    for (std::size_t i = 0; i < n; ++i) {
        block.add(vs30[i], pga[i] * simulation[simulation_of[i]].rock_factor);
    }
    block.compute(k, t, false);
    std::array<const double*, SiteTermBlock::capacity> simulation_rows;
    for (std::size_t i = 0; i < n; ++i) {
        simulation_rows[i] = simulation[simulation_of[i]].terms.data();
    }
    // Each row's last vector reaches into the next row, which overwrites it.
    std::array<double, SiteTermBlock::capacity * columns + lanes::padded - columns> exponent;
    t.subtract(n, columns, block.terms(0), simulation_rows.data(), exponent.data());
    math::exp(exponent.data(), rows, n * columns);
}

}  // namespace

void nga_east_one(double vs30, double vs30_sim, double pga, std::span<double, nga_east_columns> row) {
    const Constants& k = constants();
    Row simulation;
    for (std::size_t j = 0; j < columns; ++j) {
        simulation[j] = site_term(vs30_sim, 0.0, k, j);
    }
    const double d = 0.0 - simulation[pga_column];
    const double r = pga * std::exp(d);
    for (std::size_t j = 0; j < columns; ++j) {
        const double t = site_term(vs30, r, k, j);
        row[j] = std::exp(t - simulation[j]);
    }
}

void nga_east(std::size_t sites, const double* vs30, const double* vs30_sim, const double* pga, double* out) {
    const Constants& k = constants();
    SimulationTerms kept{};
    bool have_kept = false;
    const lanes::Target& t = target();
    for (std::size_t i = 0; i < sites; i += SiteTermBlock::capacity) {
        const std::size_t count = std::min(SiteTermBlock::capacity, sites - i);
        fill_block(count, vs30 + i, vs30_sim + i, pga + i, out + i * columns, k, t, kept, have_kept);
    }
}

}  // namespace siteamp::models
