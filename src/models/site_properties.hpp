// One site's inputs, copied by value from the three input arrays.
#pragma once

namespace siteamp {

struct SiteProperties {
    double vs30;      // Vs30 of the target site, m/s
    double vs30_sim;  // Vs30 of the simulation's site condition, m/s
    double pga;       // peak ground acceleration of the input motion, g
};

static_assert(sizeof(SiteProperties) == 3 * sizeof(double));

}  // namespace siteamp
