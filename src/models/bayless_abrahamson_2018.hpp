// BA18 Fourier-amplitude (EAS) site amplification.
#pragma once

#include <span>

#include "models/amplification_matrix.hpp"
#include "site/site_properties.hpp"

namespace siteamp {

inline constexpr std::size_t bayless_abrahamson_2018_columns = 301;

// The 301 site factors of one site, written into `row` in column order.
void bayless_abrahamson_2018_eas_one(const SiteProperties& site, std::span<double> row);

// The n-by-301 amplification matrix, one row per site in input order.
AmplificationMatrix bayless_abrahamson_2018_eas(std::span<const SiteProperties> sites);

// The 301 frequencies of the model, Hz, ascending.
std::span<const double, bayless_abrahamson_2018_columns> bayless_abrahamson_2018_frequencies() noexcept;

}  // namespace siteamp
