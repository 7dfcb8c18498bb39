// The AVX2 + FMA target: compiled for the extensions SITEAMP_AVX2_EXTENSIONS
// lists (CMakeLists.txt), reached only through the dispatch, on a CPU that
// has all of them.
#include "math/libm_kernels.hpp"
#include "math/sincos_kernels.hpp"
#include "math/lanes_avx2.hpp"
#include "math/targets.hpp"

namespace siteamp::math {

using Avx2 = kernels::Target<Avx2Lanes>;
const Kernels avx2_kernels = {&Avx2::exp, &Avx2::log, &Avx2::pow, &Avx2::pow_y, &Avx2::pow_x};
const SinCosKernel avx2_sincos = &kernels::sincos_each<Avx2Lanes>;

}  // namespace siteamp::math
