// NGA-East response-spectral site amplification: the linear term of Stewart
// et al. (2020) and the nonlinear term of Hashash et al. (2020), relative to
// the 3000 m/s reference rock, as OpenQuake's hazardlib computes it in
// gsim/nga_east.py (get_site_amplification). docs/nga_east.md gives the
// equations and the order of operations.
#pragma once

#include <cstddef>
#include <span>

namespace siteamp::models {

// CB14's 21 periods from 10 s down to 0.01 s, then PGA, which the model
// evaluates as 0.01 s: the last two columns are equal.
inline constexpr std::size_t nga_east_columns = 22;

// The 22 factors of one site, every column written out on its own in the
// model's order: the reference that nga_east() reproduces bit for bit.
void nga_east_one(double vs30, double vs30_sim, double pga, std::span<double, nga_east_columns> row);

// The factors of `sites` sites, row-major into `out` (sites * 22 doubles).
// Each row has the same bits as nga_east_one's, whatever the other rows and
// wherever the site stands in the input.
void nga_east(std::size_t sites, const double* vs30, const double* vs30_sim, const double* pga, double* out);

}  // namespace siteamp::models
