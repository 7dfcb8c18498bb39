// The peaks of damped oscillators under pairs of horizontal components
// rotated to a set of angles: each component's history is kept, a slice of
// periods at a time, and the two are combined at every angle.
#pragma once

#include <cstddef>
#include <vector>

#include "spectra/oscillators.hpp"

namespace siteamp::spectra {

// The (damping, period) oscillators of a call, damping-major, as make_bank
// takes them: periods positive and finite, dampings in [0, 1), dt positive.
struct OscillatorGrid {
    const double* periods = nullptr;
    std::size_t period_count = 0;
    const double* dampings = nullptr;
    std::size_t damping_count = 0;
    double dt = 0.0;
    bool free_vibration = false;

    std::size_t oscillators() const noexcept { return period_count * damping_count; }
};

// Rotated peaks of the grid's oscillators, for records of `samples`
// samples. Made once for a call (banks and angles), then run for each pair.
class RotatedResponse {
public:
    // `angles` in degrees, finite; `of_total`: the peaks of the total
    // acceleration rather than of u.
    RotatedResponse(const OscillatorGrid& grid, std::size_t samples, const double* angles, std::size_t angle_count,
                    bool of_total);

    // For every pair r of rows (h1, h2 at pairs + r * 2 * samples, h2 the
    // `samples` after h1) and every angle a, the peak over time of
    // |cos(a) x1 + sin(a) x2| into peaks[(r * angles + a) * oscillators + o].
    // The samples must be finite.
    void run(const double* pairs, std::size_t rows, double* peaks) const;

private:
    // One damping's slice of periods, and the output column of its first oscillator.
    struct Slice {
        Bank bank;
        std::size_t column;
    };

    std::size_t samples_;
    std::size_t width_;
    bool of_total_;
    std::vector<double> cosines_;
    std::vector<double> sines_;
    std::vector<Slice> slices_;
};

}  // namespace siteamp::spectra
