// NGA-East's site terms one column at a time: the target of CPUs without a
// vector one, which the vector targets match bit for bit.
#include "models/lanes.hpp"
#include "models/nga_east_site_terms.hpp"

namespace siteamp::models::nga_east_lanes {

const Target scalar_target = target_of<ScalarLanes>();

}  // namespace siteamp::models::nga_east_lanes
