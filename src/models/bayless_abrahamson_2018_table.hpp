// The BA18 site-term coefficients: one row for each of the 301 frequencies of
// the model, 0.1 Hz to 100 Hz at 100 per decade, row 0 first.
//
// The definition is generated at build time from data/ba18_site_coefficients.csv
// (tools/generate_ba18_table.py), so every value is exactly the double of the
// data file. Rows are found by index alone. The table is constant data,
// initialised before any code runs; any thread may read it at any time.
#pragma once

#include <cstddef>

namespace siteamp {

inline constexpr std::size_t bayless_abrahamson_2018_rows = 301;

// Five columns, each one contiguous block of 301 doubles.
struct BaylessAbrahamson2018Coefficients {
    // Frequency of the row, Hz; strictly ascending. Rows 0, 100, 200 and 300
    // hold exactly 0.1, 1, 10 and 100.
    const double frequency[bayless_abrahamson_2018_rows];
    // Linear site coefficient, the exponent of min(Vs30 / 1000, 1). Finite in
    // rows 0 to 238 (below 24 Hz); the quiet NaN with the sign bit clear in
    // rows 239 to 300, where the model extrapolates instead.
    const double c_lin[bayless_abrahamson_2018_rows];
    // Nonlinear reference acceleration, g: the f3 of (pga_ref + f3) / f3.
    const double f3[bayless_abrahamson_2018_rows];
    // Scale of the nonlinear exponent (negative).
    const double f4[bayless_abrahamson_2018_rows];
    // Rate of the Vs30 dependence inside the nonlinear exponent (negative), per m/s.
    const double f5[bayless_abrahamson_2018_rows];
};

extern const BaylessAbrahamson2018Coefficients bayless_abrahamson_2018_coefficients;

}  // namespace siteamp
