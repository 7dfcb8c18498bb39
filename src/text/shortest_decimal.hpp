// The shortest decimal text of a double that reads back to the same double,
// written as Python's repr() writes it: "0.1", "1e-05", "1.5e+16", "100.0",
// "-0.0", "inf", "nan".
#pragma once

#include <cstddef>

namespace siteamp::text {

// The most characters `write_shortest` writes: "-1.2345678901234567e-308".
inline constexpr std::size_t shortest_decimal_capacity = 24;

// Writes the text of `value` at `out`, which has room for
// shortest_decimal_capacity characters, and returns the end of what it wrote.
char* write_shortest(double value, char* out) noexcept;

}  // namespace siteamp::text
