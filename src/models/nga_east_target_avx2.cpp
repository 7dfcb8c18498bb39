// NGA-East's site terms four columns at a time: compiled for the AVX2
// target's extensions (CMakeLists.txt), reached only through the math
// library's choice of path, on a CPU that has them.
#include "models/lanes.hpp"
#include "models/nga_east_site_terms.hpp"

namespace siteamp::models::nga_east_lanes {

const Target avx2_target = target_of<Avx2Lanes>();

}  // namespace siteamp::models::nga_east_lanes
