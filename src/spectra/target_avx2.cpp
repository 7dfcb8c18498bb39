// The AVX2 target: compiled with -mavx2, reached only through the dispatch on a CPU that has it.
#include "spectra/oscillator_kernels.hpp"
#include "spectra/lanes.hpp"

namespace siteamp::spectra {

const Target avx2_target = kernels::target_of<Avx2Lanes>();

}  // namespace siteamp::spectra
