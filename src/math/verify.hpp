// The comparison of a function table with the C library (internal).
#pragma once

#include <cstdint>

#include "math/targets.hpp"
#include "math/vector_math.hpp"

namespace siteamp::math {

CheckResult compare_kernels(Function f, const Kernels& kernels, std::uint64_t count, std::uint64_t seed,
                            bool with_battery) noexcept;

}  // namespace siteamp::math
