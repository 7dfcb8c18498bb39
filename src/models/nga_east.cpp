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
//   side), and where f2 is zero it only multiplies f2, which gives f2's zero
//   for every finite non-negative logarithm (every argument from 1 to the
//   largest double), so it is computed only where its value matters;
// - the PGA column is the 0.01 s column (the same coefficients, the same
//   period), so it is copied;
// - the simulation's site terms and exp of the rock-PGA exponent depend on
//   vs30_sim alone and are kept from one site to the next while vs30_sim has
//   the same bit pattern.
// It works on blocks of sites, one kind of library call at a time over an
// array (math/vector_math.hpp: several lanes at a time, with the C library's
// bits), the operations between the calls unchanged.
#include "models/nga_east.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>

#include "math/vector_math.hpp"
#include "models/nga_east_table.hpp"

namespace siteamp::models {

namespace {

namespace table = siteamp::nga_east;

constexpr std::size_t columns = table::rows;
static_assert(columns == nga_east_columns);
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

// The computed columns in descending order of exp_below.
constexpr std::array<std::size_t, computed> by_exp_below = [] {
    std::array<std::size_t, computed> order{};
    for (std::size_t j = 0; j < computed; ++j) {
        order[j] = j;
    }
    // Insertion sort: stable, and constexpr.
    for (std::size_t i = 1; i < computed; ++i) {
        for (std::size_t m = i; m > 0 && exp_below[order[m]] > exp_below[order[m - 1]]; --m) {
            const std::size_t t = order[m];
            order[m] = order[m - 1];
            order[m - 1] = t;
        }
    }
    return order;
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
    std::array<double, columns> f760_w1;  // f760 at w_imp = w1 (Vs30 >= vw1)
    std::array<double, columns> f760_w2;  // f760 at w_imp = w2 (Vs30 < vw2)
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
        k.f760_w1[j] = f760(w_1, j);
        k.f760_w2[j] = f760(w_2, j);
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

using Row = std::array<double, columns>;

// Site terms for a block of Vs30 values, each with its rock PGA, computed
// phase by phase: the library calls of a phase are independent of each other.
class SiteTermBlock {
public:
    static constexpr std::size_t capacity = 32;
    static constexpr std::size_t pairs = capacity * computed;
    static_assert(pairs <= 65536 && capacity <= 256 && computed <= 256, "numbered in 16 and 8 bits");

    std::size_t size() const noexcept { return count_; }
    void clear() noexcept { count_ = 0; }
    std::size_t add(double v, double r) noexcept {
        v_[count_] = v;
        r_[count_] = r;
        return count_++;
    }
    const Row& terms(std::size_t e) const noexcept { return terms_[e]; }

    void compute(const Constants& k) noexcept {
        site_logarithms(k);
        linear_terms(k);
        nonlinear_terms(k);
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

    // F_lin of every entry and computed column. Below vU the branches of
    // linear_term are selections among values computed for every column
    // (no branch to mispredict); the rare sites above it take linear_term.
    void linear_terms(const Constants& k) noexcept {
        for (std::size_t e = 0; e < count_; ++e) {
            const double v = v_[e];
            const double w = weight_[e];
            const double g = 1.0 - w;
            const double l = l760_[e];
            Row& t = terms_[e];
            if (v > v_u) {
                for (std::size_t j = 0; j < computed; ++j) {
                    t[j] = linear_term(v, f760(w, j), l, upper_[e], k, j);
                }
                continue;
            }
            // f760: the column's constant outside the w_imp band.
            std::array<double, computed> f_band;
            const double* f760_row = v >= v_w1 ? k.f760_w1.data() : k.f760_w2.data();
            if (!(v >= v_w1) && !(v < v_w2)) {
                for (std::size_t j = 0; j < computed; ++j) {
                    const double p = w * table::NGA_EAST_F760I[j];
                    const double q = g * table::NGA_EAST_F760G[j];
                    f_band[j] = p + q;
                }
                f760_row = f_band.data();
            }
            for (std::size_t j = 0; j < computed; ++j) {
                const double f = f760_row[j];
                const double middle = table::NGA_EAST_C[j] * l;
                double f_v = v <= table::NGA_EAST_V1[j] ? k.low[j] : middle;
                f_v = v > table::NGA_EAST_V2[j] ? k.high[j] : f_v;
                t[j] = f_v + f;
            }
        }
    }

    // F_nl where V < Vc, added to the linear terms. Where V >= Vc it is 0,
    // and adding it could only turn a -0 into +0, which no factor shows
    // (exp(+-0 - s) is the same double for every s), so it is not added.
    // Where Vr <= V < Vc, f2 = f4 (exp_ref - exp_ref) is zero, so F_nl is
    // f2's zero for a finite non-negative ln((r + f3) / f3), that is for
    // r from 0 to 1e300 (then (r + f3) / f3 lies between 1 and a finite
    // double), and adding that zero changes no bit: only other r take the
    // written-out term there.
    void nonlinear_terms(const Constants& k) noexcept {
        // exp(f5 (V - 360)) where V < min(Vc, Vr): the pairs whose f2 needs
        // a library call.
        std::array<double, pairs> x;
        std::array<std::uint8_t, pairs> entry;
        std::array<std::uint8_t, pairs> column;
        std::size_t n = 0;
        for (std::size_t e = 0; e < count_; ++e) {
            const double v = v_[e];
            const double s = v - v_offset;
            // The columns with V < min(Vc, Vr): a prefix of by_exp_below.
            for (std::size_t o = 0; o < computed && v < exp_below[by_exp_below[o]]; ++o) {
                const std::size_t j = by_exp_below[o];
                x[n] = table::NGA_EAST_F5[j] * s;
                entry[n] = static_cast<std::uint8_t>(e);
                column[n] = static_cast<std::uint8_t>(j);
                ++n;
            }
        }
#pragma GCC diagnostic push
#if !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif
        math::exp(x.data(), x.data(), n);  // the first n, written just above
#pragma GCC diagnostic pop

        // f2, and ln((r + f3) / f3) where its value matters: not where the
        // argument is 1 (r = 0: ln 1 = +0), nor where f2 is zero and r plain.
        std::array<double, capacity> plain;
        for (std::size_t e = 0; e < count_; ++e) {
            const double r = r_[e];
            plain[e] = r >= 0.0 && r <= largest_plain_rock_pga ? 1.0 : 0.0;
        }
        std::array<double, pairs> f2;
        std::array<double, pairs> f_rk;
        std::array<double, pairs> q;
        std::array<std::uint16_t, pairs> of_log;
        std::size_t n_log = 0;
        for (std::size_t m = 0; m < n; ++m) {
            const std::size_t e = entry[m];
            const std::size_t j = column[m];
            const double d = x[m] - k.exp_ref[j];
            f2[m] = table::NGA_EAST_F4[j] * d;
            const double u = r_[e] + table::NGA_EAST_F3[j];
            q[n_log] = u / table::NGA_EAST_F3[j];
            f_rk[m] = 0.0;
            of_log[n_log] = static_cast<std::uint16_t>(m);
            const bool known = r_[e] == 0.0 || (f2[m] == 0.0 && plain[e] != 0.0);
            n_log += known ? 0 : 1;
        }
#pragma GCC diagnostic push
#if !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif
        math::log(q.data(), q.data(), n_log);  // the first n_log, written just above
#pragma GCC diagnostic pop
        for (std::size_t l = 0; l < n_log; ++l) {
            f_rk[of_log[l]] = q[l];
        }
        for (std::size_t m = 0; m < n; ++m) {
            const double f_nl = f2[m] * f_rk[m];
            double& t = terms_[entry[m]][column[m]];
            t = t + f_nl;
        }

        // Vr <= V < Vc at an r that is not plain: the term written out.
        for (std::size_t e = 0; e < count_; ++e) {
            if (plain[e] != 0.0 || r_[e] == 0.0) {
                continue;
            }
            const double v = v_[e];
            for (std::size_t j = 0; j < computed; ++j) {
                if (v < table::NGA_EAST_VC[j] && !(v < reference_vs30[j])) {
                    terms_[e][j] = terms_[e][j] + nonlinear_term(v, r_[e], k, j);
                }
            }
        }
        for (std::size_t e = 0; e < count_; ++e) {
            terms_[e][pga_column] = terms_[e][short_column];
        }
    }

    std::size_t count_ = 0;
    double v_[capacity];
    double r_[capacity];
    double l760_[capacity];
    double weight_[capacity];
    double upper_[capacity];
    Row terms_[capacity];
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
                const Constants& k, SimulationTerms& kept, bool& have_kept) {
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
        block.compute(k);
        std::array<double, SiteTermBlock::capacity> d;
        for (std::size_t e = 0; e < block.size(); ++e) {
            simulation[e + 1].terms = block.terms(e);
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
    block.compute(k);
    std::array<double, SiteTermBlock::capacity * columns> exponent;
    for (std::size_t i = 0; i < n; ++i) {
        const Row& t = block.terms(i);
        const Row& s = simulation[simulation_of[i]].terms;
        for (std::size_t j = 0; j < columns; ++j) {
            exponent[i * columns + j] = t[j] - s[j];
        }
    }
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
    for (std::size_t i = 0; i < sites; i += SiteTermBlock::capacity) {
        const std::size_t count = std::min(SiteTermBlock::capacity, sites - i);
        fill_block(count, vs30 + i, vs30_sim + i, pga + i, out + i * columns, k, kept, have_kept);
    }
}

}  // namespace siteamp::models
