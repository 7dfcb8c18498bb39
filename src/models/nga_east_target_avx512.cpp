// NGA-East's site terms eight columns at a time: compiled for the AVX-512
// target's extensions (CMakeLists.txt), reached only through the math
// library's choice of path, on a CPU (and an operating system) with them.
// GCC 12's AVX-512 intrinsics start from a deliberately undefined register
// (`__Y = __Y`), which its own -Wuninitialized then reports at every use.
#pragma GCC diagnostic ignored "-Wuninitialized"
#if !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif
#include "models/lanes.hpp"
#include "models/nga_east_site_terms.hpp"

namespace siteamp::models::nga_east_lanes {

const Target avx512_target = target_of<Avx512Lanes>();

}  // namespace siteamp::models::nga_east_lanes
