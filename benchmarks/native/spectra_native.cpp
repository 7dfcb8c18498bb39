// Native side of the response-spectra benchmark (not part of the package),
// loaded with ctypes:
//
// - the scalar floor: the plain loop a C programmer writes for the same
//   exact recurrence, one oscillator after another through the record, with
//   the same coefficients and the same operations in the same order (so the
//   same bits, which the benchmark checks), built with the package's
//   floating-point rules;
// - the package's oscillator kernel on native threads, each on its own share
//   of the records: the bound the machine sets for the records on threads.
#include <chrono>
#include <cstddef>
#include <thread>
#include <vector>

#include "spectra/oscillators.hpp"

namespace {

using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

}  // namespace

extern "C" {

#define EXPORT __attribute__((visibility("default")))

// Peak |u| of `periods` oscillators under one record; coefficients holds
// a, b, c0, d0, a1, b1, c1, d1 of each oscillator in turn (8 per period).
// Returns the best time in seconds of `repeats` passes.
EXPORT double spectra_scalar_floor(const double* acc, std::size_t samples, const double* coefficients,
                                   std::size_t periods, std::size_t repeats, double* peaks) {
    double best = 1e300;
    for (std::size_t repeat = 0; repeat < repeats; ++repeat) {
        const Clock::time_point start = Clock::now();
        for (std::size_t p = 0; p < periods; ++p) {
            const double* k = coefficients + 8 * p;
            double u = 0.0;
            double v = 0.0;
            double peak = 0.0;
            for (std::size_t i = 0; i + 1 < samples; ++i) {
                const double now = -acc[i];
                const double next = -acc[i + 1];
                const double push_u = k[2] * now + k[3] * next;
                const double push_v = k[6] * now + k[7] * next;
                const double first = k[0] * u + k[1] * v;
                v = (k[5] * v + k[4] * u) + push_v;
                u = first + push_u;
                const double size = u < 0 ? -u : u;
                peak = peak > size ? peak : size;
            }
            peaks[p] = peak;
        }
        const double elapsed = seconds_since(start);
        best = elapsed < best ? elapsed : best;
    }
    return best;
}

// The package's kernel (free vibration followed) for `count` records of
// `samples` on `threads` native threads, each taking a contiguous share.
// Returns the seconds of one pass.
EXPORT double spectra_kernel_threads_seconds(const double* records, std::size_t count, std::size_t samples,
                                             const double* periods, std::size_t period_count, double damping,
                                             double dt, std::size_t threads) {
    const siteamp::spectra::Bank bank =
        siteamp::spectra::make_bank(periods, period_count, &damping, 1, dt, true);
    const siteamp::spectra::Oscillators oscillators = bank.oscillators();
    const Clock::time_point start = Clock::now();
    std::vector<std::thread> workers;
    for (std::size_t t = 0; t < threads; ++t) {
        const std::size_t first = count * t / threads;
        const std::size_t last = count * (t + 1) / threads;
        workers.emplace_back([&, first, last] {
            std::vector<double> peaks(oscillators.count);
            for (std::size_t r = first; r < last; ++r) {
                siteamp::spectra::Peaks out;
                out.displacement = peaks.data();
                siteamp::spectra::respond(oscillators, records + r * samples, samples, out);
            }
        });
    }
    for (std::thread& worker : workers) {
        worker.join();
    }
    return seconds_since(start);
}

}
