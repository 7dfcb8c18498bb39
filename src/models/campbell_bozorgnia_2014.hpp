// CB14 response-spectral site amplification.
#pragma once

#include <span>

#include "models/amplification_matrix.hpp"
#include "models/site_properties.hpp"

namespace siteamp {

inline constexpr std::size_t campbell_bozorgnia_2014_columns = 22;

// The 22 site factors of one site, written into `row` in column order.
void campbell_bozorgnia_2014_one(const SiteProperties& site, std::span<double> row);

// The n-by-22 amplification matrix, one row per site in input order.
AmplificationMatrix campbell_bozorgnia_2014(std::span<const SiteProperties> sites);

// The 22 frequencies of the model, Hz, ascending; the last stands for PGA.
std::span<const double, campbell_bozorgnia_2014_columns> campbell_bozorgnia_2014_frequencies() noexcept;

}  // namespace siteamp
