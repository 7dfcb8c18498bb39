// CB14 site-term coefficients, one table per coefficient, rows 0..20 for
// spectral periods 10 s down to 0.01 s and row 21 for PGA (at 1000 Hz).
#pragma once

#include <array>

namespace siteamp::cb14 {

inline constexpr std::size_t rows = 22;
inline constexpr std::size_t pga_row = 21;

// Hz; rows 0..20 hold the double quotient 1.0 / T of their period T.
inline constexpr std::array<double, rows> CB14_FREQUENCIES = {
    0.1, 0.13333333333333333, 0.2, 0.25, 0.3333333333333333, 0.5, 0.6666666666666666, 1.0,
    1.3333333333333333, 2.0, 2.5, 3.3333333333333335, 4.0, 5.0, 6.666666666666667, 10.0,
    13.333333333333334, 20.0, 33.333333333333336, 50.0, 100.0, 1000.0,
};

// Dimensionless.
inline constexpr std::array<double, rows> CB14_C11 = {
    -0.576, -0.664, -0.748, -0.793, -0.848, -0.514, 0.33, 1.447, 1.995, 2.355, 2.398,
    2.306,  2.205,  2.069,  1.877,  1.615,  1.535,  1.449, 1.29, 1.149, 1.094, 1.09,
};

// m/s: the Vs30 at and below which the nonlinear form applies.
inline constexpr std::array<double, rows> CB14_K1 = {
    400, 400, 400, 400, 400, 400, 400, 400, 410, 457, 503,
    587, 654, 748, 878, 1032, 1086, 1054, 908, 865, 865, 865,
};

// Dimensionless.
inline constexpr std::array<double, rows> CB14_K2 = {
    0,      0,      0,      0,      0,      -0.299, -1.025, -1.955, -2.401, -2.669, -2.657,
    -2.518, -2.381, -2.188, -1.931, -1.624, -1.471, -1.346, -1.273, -1.219, -1.186, -1.186,
};

}  // namespace siteamp::cb14
