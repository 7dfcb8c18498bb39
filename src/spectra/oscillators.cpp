// The oscillators' coefficients, and the choice of the compiled target.
#include "spectra/oscillators.hpp"

#include <cmath>

#include "math/vector_math.hpp"
#include "spectra/oscillator_kernels.hpp"

namespace siteamp::spectra {

namespace {

// The order is shared with Bank::field and with the members of Oscillators. The last name, fields,
// is not a row but their number, 11, which sizes the storage.
enum Field : std::size_t { a_, b_, c0_, d0_, a1_, b1_, c1_, d1_, two_zw_, w2_, free_steps_, fields };

// Outside x86-64 the vector cases are not compiled and every path falls through to the scalar
// target.
const Target& target() noexcept {
    switch (math::decision().path) {
#if defined(__x86_64__)
        case math::Path::avx2:
            return avx2_target;
        case math::Path::avx512:
            return avx512_target;
#endif
        default:
            break;
    }
    return scalar_target;
}

}  // namespace

// The zero fill matters: padding oscillators keep zero coefficients and zero free steps, so their
// states and peaks stay at 0.
Bank::Bank(std::size_t used, std::size_t count) : used_(used), count_(count), storage_(fields * count, 0.0) {}

// The result points into storage_ and copies nothing, so the bank must outlive it.
Oscillators Bank::oscillators() const noexcept {
    const double* base = storage_.data();
    auto row = [&](Field f) { return base + f * count_; };
    return {count_,      row(a_),  row(b_),      row(c0_), row(d0_),        row(a1_), row(b1_),
            row(c1_),    row(d1_), row(two_zw_), row(w2_), row(free_steps_)};
}

Bank make_bank(const double* periods, std::size_t period_count, const double* dampings, std::size_t damping_count,
               double dt, bool free_vibration) {
    const std::size_t used = period_count * damping_count;
    // Rounds up to a whole number of lots: 13 used oscillators give (13 + 7) / 8 * 8 = 16, three
    // of them padding.
    Bank bank(used, (used + lot - 1) / lot * lot);
    for (std::size_t d = 0; d < damping_count; ++d) {
        const double z = dampings[d];
        for (std::size_t p = 0; p < period_count; ++p) {
            const std::size_t o = d * period_count + p;
            // The exact step of u'' + 2 z w u' + w^2 u = p(t) for p linear over dt,
            // each operation in this order and rounded on its own.
            const double w = 2.0 * M_PI / periods[p];
            // Damping must stay below 1, since root divides in q, a1 and c1, and through wd in
            // others.
            const double root = std::sqrt(1.0 - z * z);
            const double wd = w * root;
            const double decay = std::exp(-z * w * dt);
            const double s = std::sin(wd * dt);
            const double c = std::cos(wd * dt);
            const double q = z / root;
            const double k = w * w;
            const double two_z_w_dt = 2.0 * z / (w * dt);
            // The factors of the old state: a and a1 multiply u, b and b1 multiply u'. They
            // describe free decay over one dt, while c0, d0, c1 and d1 carry the load at the two
            // ends of the step.
            bank.field(a_)[o] = decay * (q * s + c);
            bank.field(b_)[o] = decay * s / wd;
            bank.field(c0_)[o] =
                (two_z_w_dt + decay * (((1.0 - 2.0 * z * z) / (wd * dt) - q) * s - (1.0 + two_z_w_dt) * c)) / k;
            bank.field(d0_)[o] = (1.0 - two_z_w_dt + decay * ((2.0 * z * z - 1.0) / (wd * dt) * s + two_z_w_dt * c)) / k;
            bank.field(a1_)[o] = -decay * (w / root) * s;
            bank.field(b1_)[o] = decay * (c - q * s);
            bank.field(c1_)[o] = (-1.0 / dt + decay * ((w / root + q / dt) * s + c / dt)) / k;
            bank.field(d1_)[o] = (1.0 - decay * (q * s + c)) / (k * dt);
            bank.field(two_zw_)[o] = 2.0 * z * w;
            // With a period of 1.1 and dt of 0.25, 4.4 rounds up to 5 and the load's return adds
            // one, giving 6. Zero turns the free steps off in both kernels.
            bank.field(w2_)[o] = k;
            // One step for the load to return to zero, then a natural period
            // in whole samples: the free decay's largest swing comes within
            // its first half period.
            bank.field(free_steps_)[o] = free_vibration ? std::ceil(periods[p] / dt) + 1.0 : 0.0;
        }
    }
    return bank;
}

// The largest count over the whole bank sets the size, because all oscillators share the rows:
// 1000 samples and at most 6 free steps need 1006 rows, the last being row 1005.
std::size_t history_rows(const Oscillators& bank, std::size_t samples) noexcept {
    double most = 0.0;
    for (std::size_t o = 0; o < bank.count; ++o) {
        most = bank.free_steps[o] > most ? bank.free_steps[o] : most;
    }
    return samples + static_cast<std::size_t>(most);
}

// Inside the namespace this is the public entry; the kernels of the same name sit in kernels and
// are reached through the chosen target's pointers.
void respond(const Oscillators& bank, const double* acc, std::size_t samples, const Peaks& peaks) noexcept {
    target().respond(bank, acc, samples, peaks);
}

void rotated_peaks(const Oscillators& bank, std::size_t samples, const double* h1, const double* h2,
                   const double* cosines, const double* sines, std::size_t angles, double* peaks) noexcept {
    target().rotated_peaks(bank, samples, h1, h2, cosines, sines, angles, peaks);
}

}  // namespace siteamp::spectra
