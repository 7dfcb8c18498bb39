// BSSA14's site term (Seyhan and Stewart, 2014), response-spectral: 105
// periods from 10 s down to 0.01 s, then PGA.
#pragma once

#include "models/spectral_models.hpp"

namespace siteamp {

// The factors of columns.sites sites into `out` (sites x 106, row-major).
// Inputs: z1 and z1_sim in m, NaN where not given (see the .cpp).
void boore_stewart_seyhan_atkinson_2014(const models::SiteColumns& columns, double* out);

}  // namespace siteamp
