// BSSA14's rows. The AVX2 target: four rows at a time; compiled with -mavx2, reached only on a CPU the math library runs its AVX2 path on.
#include "models/boore_stewart_seyhan_atkinson_2014_rows.hpp"
#include "models/lanes.hpp"

namespace siteamp::bssa14 {

const RowKernels avx2_row_kernels = row_kernels::Kernels<models::Avx2Lanes>::table();

}  // namespace siteamp::bssa14
