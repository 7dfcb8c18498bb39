// The rotated peaks: slices of periods small enough for a budget of
// history, one damping at a time.
#include "spectra/rotated_response.hpp"

#include <cmath>

#include "core/heap_buffer.hpp"

namespace siteamp::spectra {

namespace {

// Histories of at most about this many bytes (both components) at a time:
// long records with many periods are done a slice of periods at a time.
constexpr std::size_t history_budget = std::size_t{1} << 25;

}  // namespace

RotatedResponse::RotatedResponse(const OscillatorGrid& grid, std::size_t samples, const double* angles,
                                 std::size_t angle_count, bool of_total)
    : samples_(samples), width_(grid.oscillators()), of_total_(of_total), cosines_(angle_count), sines_(angle_count) {
    for (std::size_t a = 0; a < angle_count; ++a) {
        const double radians = angles[a] * (M_PI / 180.0);
        cosines_[a] = std::cos(radians);
        sines_[a] = std::sin(radians);
    }
    const double most_free = grid.free_vibration ? [&] {
        double most = 0.0;
        for (std::size_t p = 0; p < grid.period_count; ++p) {
            most = std::fmax(most, std::ceil(grid.periods[p] / grid.dt) + 1.0);
        }
        return most;
    }() : 0.0;
    const std::size_t rows_per_history = samples + static_cast<std::size_t>(most_free);
    std::size_t slice = history_budget / (2 * sizeof(double) * rows_per_history) / lot * lot;
    slice = slice < lot ? lot : slice;
    for (std::size_t d = 0; d < grid.damping_count; ++d) {
        for (std::size_t p = 0; p < grid.period_count; p += slice) {
            const std::size_t n = grid.period_count - p < slice ? grid.period_count - p : slice;
            slices_.push_back({make_bank(grid.periods + p, n, grid.dampings + d, 1, grid.dt, grid.free_vibration),
                               d * grid.period_count + p});
        }
    }
}

void RotatedResponse::run(const double* pairs, std::size_t rows, double* peaks) const {
    const std::size_t angle_count = cosines_.size();
    // Both histories in one block, made once for the call and not zeroed:
    // the kernel writes every row it reads.
    std::size_t largest = 0;
    for (const Slice& slice : slices_) {
        const Oscillators oscillators = slice.bank.oscillators();
        const std::size_t size = history_rows(oscillators, samples_) * oscillators.count;
        largest = size > largest ? size : largest;
    }
    HeapBuffer<double> histories = HeapBuffer<double>::uninitialised(2 * largest);
    double* const h1 = histories.data();
    double* const h2 = histories.data() + largest;
    std::vector<double> unused_peaks;
    std::vector<double> rotated;
    for (std::size_t r = 0; r < rows; ++r) {
        const double* first = pairs + r * 2 * samples_;
        for (const Slice& slice : slices_) {
            const Oscillators oscillators = slice.bank.oscillators();
            unused_peaks.resize(oscillators.count);
            rotated.resize(angle_count * oscillators.count);
            const Peaks peaks1{unused_peaks.data(), nullptr, h1, of_total_};
            const Peaks peaks2{unused_peaks.data(), nullptr, h2, of_total_};
            respond(oscillators, first, samples_, peaks1);
            respond(oscillators, first + samples_, samples_, peaks2);
            rotated_peaks(oscillators, samples_, h1, h2, cosines_.data(), sines_.data(), angle_count,
                          rotated.data());
            double* out = peaks + r * angle_count * width_;
            for (std::size_t a = 0; a < angle_count; ++a) {
                for (std::size_t o = 0; o < slice.bank.used(); ++o) {
                    out[a * width_ + slice.column + o] = rotated[a * oscillators.count + o];
                }
            }
        }
    }
}

}  // namespace siteamp::spectra
