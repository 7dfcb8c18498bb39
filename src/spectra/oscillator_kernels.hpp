// The oscillator kernels, written once over a lane type (lanes.hpp) and
// compiled once per CPU target.
#pragma once

#include <cstddef>
#include <type_traits>

#include "spectra/oscillators.hpp"

namespace siteamp::spectra {

// The entry points of one compiled target.
struct Target {
    void (*respond)(const Oscillators& bank, const double* acc, std::size_t samples, const Peaks& peaks) noexcept;
    void (*rotated_peaks)(const Oscillators& bank, std::size_t samples, const double* h1, const double* h2,
                          const double* cosines, const double* sines, std::size_t angles, double* peaks) noexcept;
};

// Each target is a constant defined in a source file of its own, so that file alone is built with
// the instruction set its lanes need; here they are only declared.
extern const Target scalar_target;
extern const Target avx2_target;
extern const Target avx512_target;

namespace kernels {
namespace {  // internal linkage, as for the lane types

// The most free steps of oscillators [first, first + n).
inline double most_free_steps(const Oscillators& bank, std::size_t first, std::size_t n) noexcept {
    // Starting from zero means a range without free vibration returns 0, and the callers' loops
    // over free steps then do not run at all.
    double most = 0.0;
    for (std::size_t i = first; i < first + n; ++i) {
        most = bank.free_steps[i] > most ? bank.free_steps[i] : most;
    }
    return most;
}

// keep: 0 no history, 1 of u, 2 of the total acceleration's magnitude term.
template <class L, std::size_t B, bool Total, int Keep>
void respond_block(const Oscillators& bank, std::size_t first, const double* acc, std::size_t samples,
                   const Peaks& peaks) noexcept {
    using V = typename L::V;
    constexpr std::size_t W = L::width;
    // The total acceleration's term is worked out only when its peak or its history is wanted;
    // otherwise the step leaves it out at compile time.
    constexpr bool quantity = Total || Keep == 2;
    const std::size_t count = bank.count;
    // Coefficients and states live in local arrays of B vectors, so the time loop reads only the
    // record from memory and writes only the history, if one is kept.
    V a[B], b[B], c0[B], d0[B], a1[B], b1[B], c1[B], d1[B], two_zw[B], w2[B], free[B];
    V u[B], v[B], peak[B], peak_total[B];
    for (std::size_t k = 0; k < B; ++k) {
        const std::size_t o = first + k * W;
        a[k] = L::load(&bank.a[o]);
        b[k] = L::load(&bank.b[o]);
        c0[k] = L::load(&bank.c0[o]);
        d0[k] = L::load(&bank.d0[o]);
        a1[k] = L::load(&bank.a1[o]);
        b1[k] = L::load(&bank.b1[o]);
        c1[k] = L::load(&bank.c1[o]);
        d1[k] = L::load(&bank.d1[o]);
        two_zw[k] = L::load(&bank.two_zw[o]);
        w2[k] = L::load(&bank.w2[o]);
        free[k] = L::load(&bank.free_steps[o]);
        u[k] = L::set(0.0);
        v[k] = L::set(0.0);
        peak[k] = L::set(0.0);
        peak_total[k] = L::set(0.0);
        // Row 0 of the history is the state of rest, so step i of the record writes row i + 1.
        if constexpr (Keep != 0) {
            L::store(&peaks.history[o], u[k]);
        }
    }
    // One step of every oscillator of the block from load p to load p+.
    auto step = [&](V now, V next, std::size_t row, auto masked, V active_below) {
#pragma GCC unroll 4
        for (std::size_t k = 0; k < B; ++k) {
            const V push_u = L::add(L::mul(c0[k], now), L::mul(d0[k], next));
            const V push_v = L::add(L::mul(c1[k], now), L::mul(d1[k], next));
            // Both new states need the old pair. The old u and v go into first_u before v is
            // overwritten, and u is replaced last because the line for v still reads it.
            const V first_u = L::add(L::mul(a[k], u[k]), L::mul(b[k], v[k]));
            v[k] = L::add(L::add(L::mul(b1[k], v[k]), L::mul(a1[k], u[k])), push_v);
            u[k] = L::add(first_u, push_u);
            V term{};
            if constexpr (quantity) {
                // Uses the states just updated, so the term belongs to the same instant as u. The
                // minus sign of the total acceleration is left out, which changes no peak.
                term = L::add(L::mul(two_zw[k], v[k]), L::mul(w2[k], u[k]));
            }
            if constexpr (decltype(masked)::value) {
                // Step j passes in j + 1, so the test j + 1 <= free means j < free. With 3 free
                // steps, j = 0, 1 and 2 count, and j = 3 gives 4 <= 3, which is false.
                const auto active = L::less_equal(active_below, free[k]);
                // A lane past its own free steps keeps its old peak, but its u and v still advance
                // with the rest of the block.
                peak[k] = L::select(active, L::max(peak[k], L::abs(u[k])), peak[k]);
                if constexpr (Total) {
                    peak_total[k] = L::select(active, L::max(peak_total[k], L::abs(term)), peak_total[k]);
                }
            } else {
                peak[k] = L::max(peak[k], L::abs(u[k]));
                if constexpr (Total) {
                    peak_total[k] = L::max(peak_total[k], L::abs(term));
                }
            }
            if constexpr (Keep == 1) {
                // A row spans the whole bank, count values wide, and each block fills only its own
                // columns. The store is not masked, so finished lanes write here too.
                L::store(&peaks.history[row * count + first + k * W], u[k]);
            } else if constexpr (Keep == 2) {
                L::store(&peaks.history[row * count + first + k * W], term);
            }
        }
    };
    using Plain = std::false_type;
    using Masked = std::true_type;
    const V unused = L::set(0.0);
    // Written as i + 1 < samples so that the unsigned bound cannot wrap. A record of n samples
    // takes n - 1 steps and fills rows 1 to n - 1.
    for (std::size_t i = 0; i + 1 < samples; ++i) {
        step(L::set(-acc[i]), L::set(-acc[i + 1]), i + 1, Plain{}, unused);
    }
    // After the record: the load goes to zero over one step, then stays there;
    // step j counts for the oscillators with more than j free steps.
    const double most = most_free_steps(bank, first, B * W);
    // The longest free vibration in this block sets the bound, not the longest in the bank, so
    // blocks of short periods stop sooner.
    for (std::size_t j = 0; static_cast<double>(j) < most; ++j) {
        // Only step 0 starts from the last sample's load; it ends at zero, and from step 1 on both
        // ends of the step are zero.
        const V now = L::set(j == 0 ? -acc[samples - 1] : 0.0);
        step(now, L::set(0.0), samples + j, Masked{}, L::set(static_cast<double>(j + 1)));
    }
    for (std::size_t k = 0; k < B; ++k) {
        const std::size_t o = first + k * W;
        L::store(&peaks.displacement[o], peak[k]);
        if constexpr (Total) {
            L::store(&peaks.total[o], peak_total[k]);
        }
    }
}

template <class L, bool Total, int Keep>
void respond_all(const Oscillators& bank, const double* acc, std::size_t samples, const Peaks& peaks) noexcept {
    constexpr std::size_t W = L::width;
    // No oscillator is left over, because count is a multiple of lot (8) and the lane widths 1, 4
    // and 8 all divide it.
    std::size_t groups = bank.count / W;
    std::size_t first = 0;
    // Four vectors at once keep the multipliers busy while each waits for
    // its own previous step.
    for (; groups >= 4; groups -= 4, first += 4 * W) {
        respond_block<L, 4, Total, Keep>(bank, first, acc, samples, peaks);
    }
    // The loop leaves 0 to 3 vectors. With 24 oscillators in lanes of 4 there are 6 groups: one
    // block of 4, then case 2 for the last 8.
    switch (groups) {
        case 3:
            respond_block<L, 3, Total, Keep>(bank, first, acc, samples, peaks);
            break;
        case 2:
            respond_block<L, 2, Total, Keep>(bank, first, acc, samples, peaks);
            break;
        case 1:
            respond_block<L, 1, Total, Keep>(bank, first, acc, samples, peaks);
            break;
        default:
            break;
    }
}

template <class L>
void respond(const Oscillators& bank, const double* acc, std::size_t samples, const Peaks& peaks) noexcept {
    const bool total = peaks.total != nullptr;
    // Without a history buffer, history_of_total has no effect.
    const int keep = peaks.history == nullptr ? 0 : (peaks.history_of_total ? 2 : 1);
    // Turns the run-time choices into template arguments once per call, so the time loop has no
    // such branches. A history of u with total peaks gives 1 * 2 + 1 = 3; the default is 5, a
    // history of the total term with total peaks.
    switch (keep * 2 + (total ? 1 : 0)) {
        case 0:
            return respond_all<L, false, 0>(bank, acc, samples, peaks);
        case 1:
            return respond_all<L, true, 0>(bank, acc, samples, peaks);
        case 2:
            return respond_all<L, false, 1>(bank, acc, samples, peaks);
        case 3:
            return respond_all<L, true, 1>(bank, acc, samples, peaks);
        case 4:
            return respond_all<L, false, 2>(bank, acc, samples, peaks);
        default:
            return respond_all<L, true, 2>(bank, acc, samples, peaks);
    }
}

// The rotated peaks of A angles at once for one vector of oscillators.
template <class L, std::size_t A>
void rotate_vector(const Oscillators& bank, std::size_t first, std::size_t samples, const double* h1, const double* h2,
                   const double* cosines, const double* sines, double* peaks) noexcept {
    using V = typename L::V;
    constexpr std::size_t W = L::width;
    const std::size_t count = bank.count;
    V c[A], s[A], peak[A];
    for (std::size_t k = 0; k < A; ++k) {
        c[k] = L::set(cosines[k]);
        s[k] = L::set(sines[k]);
        peak[k] = L::set(0.0);
    }
    // Rows 0 .. samples - 1 belong to every oscillator; row samples + j to
    // those with more than j free steps.
    for (std::size_t r = 0; r < samples; ++r) {
        // Both components are loaded once per row and shared by the A angles, which is the gain
        // over running the angles one by one.
        const V x1 = L::load(&h1[r * count + first]);
        const V x2 = L::load(&h2[r * count + first]);
#pragma GCC unroll 4
        for (std::size_t k = 0; k < A; ++k) {
            peak[k] = L::max(peak[k], L::abs(L::add(L::mul(c[k], x1), L::mul(s[k], x2))));
        }
    }
    const V free = L::load(&bank.free_steps[first]);
    // The bound covers only this vector's oscillators, so rows that none of them needs are not
    // read.
    const double most = most_free_steps(bank, first, W);
    for (std::size_t j = 0; static_cast<double>(j) < most; ++j) {
        const std::size_t r = samples + j;
        const V x1 = L::load(&h1[r * count + first]);
        const V x2 = L::load(&h2[r * count + first]);
        // The same test as in respond_block. It has to match, since a lane's history rows past its
        // own free steps hold values that must not reach its peak.
        const auto active = L::less_equal(L::set(static_cast<double>(j + 1)), free);
#pragma GCC unroll 4
        for (std::size_t k = 0; k < A; ++k) {
            const V x = L::abs(L::add(L::mul(c[k], x1), L::mul(s[k], x2)));
            peak[k] = L::select(active, L::max(peak[k], x), peak[k]);
        }
    }
    for (std::size_t k = 0; k < A; ++k) {
        // One row of count peaks per angle; the caller has already moved peaks on to the first
        // angle of this group.
        L::store(&peaks[k * count + first], peak[k]);
    }
}

template <class L>
void rotated_peaks(const Oscillators& bank, std::size_t samples, const double* h1, const double* h2, const double* cosines,
                   const double* sines, std::size_t angles, double* peaks) noexcept {
    constexpr std::size_t W = L::width;
    constexpr std::size_t A = 4;
    for (std::size_t first = 0; first < bank.count; first += W) {
        std::size_t j = 0;
        // Angles go in fours and the rest singly: 10 angles make two groups of 4 and two calls
        // with A = 1. The offset j * bank.count keeps the output rows in angle order.
        for (; j + A <= angles; j += A) {
            rotate_vector<L, A>(bank, first, samples, h1, h2, cosines + j, sines + j, peaks + j * bank.count);
        }
        for (; j < angles; ++j) {
            rotate_vector<L, 1>(bank, first, samples, h1, h2, cosines + j, sines + j, peaks + j * bank.count);
        }
    }
}

template <class L>
constexpr Target target_of() noexcept {
    // Taking the two addresses instantiates the kernels for L in the source file that calls this,
    // and so under that file's compiler flags. The order must follow the members of Target.
    return {&respond<L>, &rotated_peaks<L>};
}

}  // namespace
}  // namespace kernels

}  // namespace siteamp::spectra
