// CB14's basin term as a factor of its own, exp(f_sed(z2p5) - f_sed(z2p5_sim)),
// which multiplies _utils's CB14 factors.
#pragma once

#include "models/spectral_models.hpp"

namespace siteamp {

// Inputs: z2p5 and z2p5_sim in km, NaN where not given (see the .cpp).
void campbell_bozorgnia_2014_basin(const models::SiteColumns& columns, double* out);

}  // namespace siteamp
