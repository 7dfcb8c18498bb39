// BSSA14's rows. The scalar target: one row at a time, the reference the vector targets match bit for bit.
#include "models/boore_stewart_seyhan_atkinson_2014_rows.hpp"
#include "models/lanes.hpp"

namespace siteamp::bssa14 {

const RowKernels scalar_row_kernels = row_kernels::Kernels<models::ScalarLanes>::table();

}  // namespace siteamp::bssa14
