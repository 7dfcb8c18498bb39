// The scalar target: one oscillator at a time, the reference the vector targets match bit for bit.
#include "spectra/oscillator_kernels.hpp"
#include "spectra/lanes.hpp"

namespace siteamp::spectra {

const Target scalar_target = kernels::target_of<ScalarLanes>();

}  // namespace siteamp::spectra
