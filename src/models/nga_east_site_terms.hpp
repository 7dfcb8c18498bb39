// The site-term phases of nga_east_kernels.hpp's Target over a lane type L:
// include once per target unit, after models/lanes.hpp. Each statement is
// one of docs/nga_east.md's operations (or a selection among their results),
// applied lane by lane.
#pragma once

#include <cstddef>

#include "models/nga_east_kernels.hpp"

namespace siteamp::models::nga_east_lanes {
namespace {

// Stewart et al. (2020), eq. 3; Hashash et al. (2020), eq. 3 (m/s).
constexpr double v_u_lanes = 2000.0;
// Must stay equal to v_hard in nga_east.cpp: the `upper` ratios passed in were divided by ln(3000
// / 2000), so another value here would break the taper to zero.
constexpr double v_hard_lanes = 3000.0;
// The same offset went into exp_ref, so f2 = f4 (e - exp_ref) vanishes as V reaches Vr only while
// the two agree.
constexpr double v_offset_lanes = 360.0;

// Sits in an unnamed namespace, so each target unit keeps its own instantiation. No state is kept
// between phases: the three nonlinear ones each rebuild the mask V < below, and the compact arrays
// line up only while that test and the loop order are identical in all of them.
template <class L>
struct SiteTerms {
    using V = typename L::V;
    static constexpr std::size_t width = L::width;
    static_assert(padded % width == 0);
    // The lanes computed: whole vectors, or for one lane a column, only the
    // columns that need it.
    static constexpr std::size_t computed_end = width == 1 ? computed_columns : padded;
    // One column further than computed_end at width 1, because subtract runs after the caller has
    // filled the PGA column from the 0.01 s one.
    static constexpr std::size_t row_end = width == 1 ? model_columns : padded;

    static void linear(const Coefficients& k, std::size_t count, const double* v, const double* weight,
                       const double* l760, const double* upper, double* terms) noexcept {
        const V one = L::set(1.0);
        const V v_u = L::set(v_u_lanes);
        const V v_hard = L::set(v_hard_lanes);
        for (std::size_t e = 0; e < count; ++e) {
            const V vs = L::set(v[e]);
            const V w = L::set(weight[e]);
            const V g = L::sub(one, w);
            const V l = L::set(l760[e]);
            const V up = L::set(upper[e]);
            double* t = terms + e * padded;
            for (std::size_t j = 0; j < computed_end; j += width) {
                // f760, eq. 5.
                const V p = L::mul(w, L::load(k.f760i + j));
                const V q = L::mul(g, L::load(k.f760g + j));
                const V f = L::add(p, q);
                // F_V, eq. 3, OpenQuake's cases in its order (the later wins).
                const V high = L::load(k.high + j);
                const V middle = L::mul(L::load(k.c + j), l);
                // All cases are evaluated in every lane and the selects choose. The later tests
                // override the earlier ones, which works because v1 < v2 < 2000 in every row.
                V f_v = L::select(L::less_equal(vs, L::load(k.v1 + j)), L::load(k.low + j), middle);
                f_v = L::select(L::greater(vs, L::load(k.v2 + j)), high, f_v);
                const V a = L::add(high, f);
                const V m = L::mul(a, up);
                // At V = 2500, up = ln 1.25 / ln 1.5 = 0.55, so F_lin = 0.45 (high + f). Where V
                // is outside 2000 to 3000, up is 0 and this result is either not selected or
                // replaced below.
                f_v = L::select(L::greater(vs, v_u), L::sub(high, m), f_v);
                // The sum stored next is then -f + f = 0: very hard rock gets no linear
                // amplification.
                f_v = L::select(L::greater_equal(vs, v_hard), L::neg(f), f_v);
                L::store(t + j, L::add(f_v, f));
            }
        }
    }

    static std::size_t exp_arguments(const Coefficients& k, std::size_t count, const double* v, double* x) noexcept {
        std::size_t n = 0;
        for (std::size_t e = 0; e < count; ++e) {
            const V vs = L::set(v[e]);
            // Below min(Vc, Vr), min(V, Vr) is V.
            const V s = L::set(v[e] - v_offset_lanes);
            for (std::size_t j = 0; j < computed_end; j += width) {
                const auto below = L::less(vs, L::load(k.below + j));
                const V p = L::mul(L::load(k.f5 + j), s);
                // A mask of 1,0,1,1 advances n by 3. As n never exceeds the lanes already visited,
                // even a full-width store at x + n stays within count * padded doubles.
                n += L::compress_store(x + n, below, p);
            }
        }
        return n;
    }

    static std::size_t log_arguments(const Coefficients& k, std::size_t count, const double* v, const double* r,
                                     const double* e_in, double* f2_out, double* q_out, bool linear) noexcept {
        std::size_t n = 0;
        std::size_t n_q = 0;
        for (std::size_t e = 0; e < count; ++e) {
            const V vs = L::set(v[e]);
            const V rock = L::set(r[e]);
            for (std::size_t j = 0; j < computed_end; j += width) {
                const auto below = L::less(vs, L::load(k.below + j));
                // Reads the exponentials back into the lanes their arguments came from. What the
                // other lanes hold does not matter, since add_nonlinear discards their f2.
                const V ex = L::expand_load(e_in + n, below);
                const V d = L::sub(ex, L::load(k.exp_ref + j));
                const V f2 = L::mul(L::load(k.f4 + j), d);
                L::store(f2_out + e * padded + j, f2);
                const V f3 = L::load(k.f3 + j);
                const V u = L::add(rock, f3);
                const V q = L::div(u, f3);
                // Advances even when `linear`, since exponentials exist for both sides; only the
                // logarithms are skipped, which is why n_q is counted apart.
                n += L::count(below);
                if (!linear) {
                    n_q += L::compress_store(q_out + n_q, below, q);
                }
            }
        }
        return n_q;
    }

    static void add_nonlinear(const Coefficients& k, std::size_t count, const double* v, const double* f2_in,
                              const double* f_rk_in, bool linear, double* terms) noexcept {
        std::size_t n = 0;
        const V zero = L::set(0.0);
        for (std::size_t e = 0; e < count; ++e) {
            const V vs = L::set(v[e]);
            double* t = terms + e * padded;
            for (std::size_t j = 0; j < computed_end; j += width) {
                const auto below = L::less(vs, L::load(k.below + j));
                V f_rk = zero;
                if (!linear) {
                    // Here n follows the logarithms, packed under this same mask by log_arguments.
                    f_rk = L::expand_load(f_rk_in + n, below);
                    n += L::count(below);
                }
                const V f_nl = L::mul(L::load(f2_in + e * padded + j), f_rk);
                const V old = L::load(t + j);
                // Lanes outside the mask keep their old bits, a -0 included, instead of having a
                // zero added.
                L::store(t + j, L::select(below, L::add(old, f_nl), old));
            }
        }
    }

    static void subtract(std::size_t count, std::size_t columns, const double* terms, const double* const* simulation,
                         double* out) noexcept {
        for (std::size_t e = 0; e < count; ++e) {
            const double* t = terms + e * padded;
            const double* s = simulation[e];
            double* o = out + e * columns;
            for (std::size_t j = 0; j < row_end; j += width) {
                // With vectors, row 0 writes out[0..23] and row 1 starts at out[22], replacing the
                // two padding values, so sites must go in ascending order. Rows 22 doubles apart
                // are not vector-aligned, so the store has to accept any double's address.
                L::store(o + j, L::sub(L::load(t + j), L::load(s + j)));
            }
        }
    }
};

template <class L>
constexpr Target target_of() noexcept {
    using S = SiteTerms<L>;
    // Filled by position: the order must follow Target's members.
    return {&S::linear, &S::exp_arguments, &S::log_arguments, &S::add_nonlinear, &S::subtract};
}

}  // namespace
}  // namespace siteamp::models::nga_east_lanes
