// BA18 Fourier-amplitude (EAS) site amplification.
#pragma once

#include <span>

#include "models/amplification_matrix.hpp"
#include "models/site_properties.hpp"

namespace siteamp {

inline constexpr std::size_t bayless_abrahamson_2018_columns = 301;

// The 301 site factors of one site, written into `row` in column order.
// Throws InternalFault, before writing anything, if `row` is not 301 long.
void bayless_abrahamson_2018_eas_one(const SiteProperties& site, std::span<double> row);

// The n-by-301 amplification matrix, one row per site in input order.
// Throws InternalFault if the shape or the byte size does not fit the signed
// 64-bit range, and std::bad_alloc if the block cannot be had; either before
// any site is computed.
AmplificationMatrix bayless_abrahamson_2018_eas(std::span<const SiteProperties> sites);

// The 301 frequencies of the model, Hz, ascending.
std::span<const double, bayless_abrahamson_2018_columns> bayless_abrahamson_2018_frequencies() noexcept;

}  // namespace siteamp
