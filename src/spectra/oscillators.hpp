// Damped single-degree-of-freedom oscillators under a ground acceleration
// sampled at a constant interval: the response spectra of records.
//
// Each oscillator, u'' + 2 z w u' + w^2 u = -a(t), starts at rest and is
// stepped by the exact solution for a load linear between samples (Nigam
// and Jennings, 1969): a recurrence of two states (u, u') with eight
// constant coefficients, from the C library's exp, sin, cos and sqrt.
// Oscillators are stepped several at once, one to a vector lane (AVX2: 4,
// AVX-512: 8, or one at a time), on the path the math library chose for the
// process; every lane does the scalar operations in the scalar order, each
// rounded on its own, so every path gives the same bits.
#pragma once

#include <cstddef>
#include <vector>

namespace siteamp::spectra {

// Oscillators are kept in lots of this many, the widest lane count, so that
// every path steps the same padded arrays (the padding oscillators are at
// rest and stay there).
inline constexpr std::size_t lot = 8;

// The oscillators of one call as the kernels read them: structure of
// arrays, `count` of them (a multiple of `lot`), for one sample interval.
struct Oscillators {
    std::size_t count = 0;
    // u and u' at the next sample from (u, u', p now, p next):
    // u+ = (a u + b u') + (c0 p + d0 p+), u'+ = (b1 u' + a1 u) + (c1 p + d1 p+).
    const double *a, *b, *c0, *d0, *a1, *b1, *c1, *d1;
    // 2 z w and w^2: the total acceleration is -(2 z w u' + w^2 u).
    const double *two_zw, *w2;
    // Zero-load steps after the record's last sample (0: the response
    // stops with the record), as doubles so lanes compare them directly.
    const double* free_steps;
};

// The arrays behind Oscillators, owned.
class Bank {
public:
    Bank(std::size_t used, std::size_t count);
    Bank(const Bank&) = delete;
    Bank& operator=(const Bank&) = delete;
    Bank(Bank&&) noexcept = default;

    std::size_t used() const noexcept { return used_; }  // the real ones, before the padding
    std::size_t count() const noexcept { return count_; }
    Oscillators oscillators() const noexcept;
    // Row `field` (0..10 in the order of Oscillators) of the arrays.
    double* field(std::size_t index) noexcept { return storage_.data() + index * count_; }

private:
    std::size_t used_;
    std::size_t count_;
    std::vector<double> storage_;
};

// The bank of every (damping, period) pair, damping-major: oscillator
// d * periods + p. With `free_vibration`, each oscillator is followed after
// the record for one step in which the load returns to zero and then one of
// its natural periods (rounded up to whole samples) of free vibration.
// Periods must be positive and finite, dampings in [0, 1), dt positive.
Bank make_bank(const double* periods, std::size_t period_count, const double* dampings, std::size_t damping_count,
               double dt, bool free_vibration);

// What one pass over a record produces, for the bank's `count` oscillators.
struct Peaks {
    double* displacement = nullptr;  // peak |u|, required
    double* total = nullptr;         // peak |2 z w u' + w^2 u|, or null
    // Null, or (steps(record, bank) rows of count) u at every step from
    // rest, the record's samples and then each free step (or, with
    // history_of_total, 2 z w u' + w^2 u); an oscillator's rows beyond its
    // own free steps hold values that are not part of its response.
    double* history = nullptr;
    bool history_of_total = false;
};

// The rows of a history: the initial rest, samples - 1 steps through the
// record, and the bank's most free steps.
std::size_t history_rows(const Oscillators& bank, std::size_t samples) noexcept;

// Steps every oscillator of `bank` through the record acc[0..samples).
void respond(const Oscillators& bank, const double* acc, std::size_t samples, const Peaks& peaks) noexcept;

// The rotated peaks of a pair of histories h1, h2 (history_rows x count):
// for every angle, the peak over each oscillator's own rows of
// |cos(angle) h1 + sin(angle) h2|, into peaks[angle * count + oscillator].
void rotated_peaks(const Oscillators& bank, std::size_t samples, const double* h1, const double* h2, const double* cosines,
                   const double* sines, std::size_t angles, double* peaks) noexcept;

}  // namespace siteamp::spectra
