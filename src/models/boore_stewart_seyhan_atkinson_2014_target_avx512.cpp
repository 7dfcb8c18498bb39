// BSSA14's rows. The AVX-512 target: eight rows at a time; compiled with -mavx512f, reached only on a CPU the math library runs its AVX-512 path on.
// GCC 12's AVX-512 intrinsics start from a deliberately undefined register
// (`__Y = __Y`), which its own -Wuninitialized then reports at every use.
#pragma GCC diagnostic ignored "-Wuninitialized"
#if !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif
#include "models/boore_stewart_seyhan_atkinson_2014_rows.hpp"
#include "models/lanes.hpp"

namespace siteamp::bssa14 {

const RowKernels avx512_row_kernels = row_kernels::Kernels<models::Avx512Lanes>::table();

}  // namespace siteamp::bssa14
