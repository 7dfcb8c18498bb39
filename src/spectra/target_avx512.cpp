// The AVX-512 target: compiled with -mavx512f, reached only through the dispatch on a CPU that has it.
// GCC 12's AVX-512 intrinsics start from a deliberately undefined register
// (`__Y = __Y`), which its own -Wuninitialized then reports at every use.
#pragma GCC diagnostic ignored "-Wuninitialized"
#if !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif
#include "spectra/oscillator_kernels.hpp"
#include "spectra/lanes.hpp"

namespace siteamp::spectra {

const Target avx512_target = kernels::target_of<Avx512Lanes>();

}  // namespace siteamp::spectra
