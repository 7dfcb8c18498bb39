// The AVX-512 target: compiled with -mavx512f, reached only through the dispatch on a CPU that has it.
#include "spectra/kernels.hpp"
#include "spectra/lanes.hpp"

namespace siteamp::spectra {

const Target avx512_target = kernels::target_of<Avx512Lanes>();

}  // namespace siteamp::spectra
