// The AVX-512 target: the same kernels in eight lanes, compiled for the
// extensions SITEAMP_AVX512_EXTENSIONS lists (CMakeLists.txt), reached only
// through the dispatch, on a CPU (and an operating system) with all of them.
// GCC 12's AVX-512 intrinsics start from a deliberately undefined register
// (`__Y = __Y`), which its own -Wuninitialized then reports at every use.
#pragma GCC diagnostic ignored "-Wuninitialized"
#if !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif

#include "math/libm_kernels.hpp"
#include "math/sincos_kernels.hpp"
#include "math/lanes_avx512.hpp"
#include "math/targets.hpp"

namespace siteamp::math {

using Avx512 = kernels::Target<Avx512Lanes>;
const Kernels avx512_kernels = {&Avx512::exp, &Avx512::log, &Avx512::pow, &Avx512::pow_y, &Avx512::pow_x};
const SinCosKernel avx512_sincos = &kernels::sincos_each<Avx512Lanes>;

}  // namespace siteamp::math
