// The function tables of the compiled targets (internal to the library).
#pragma once

#include <cstddef>

namespace siteamp::math {

struct Kernels {
    void (*exp)(const double* x, double* out, std::size_t n) noexcept;
    void (*log)(const double* x, double* out, std::size_t n) noexcept;
    void (*pow)(const double* x, const double* y, double* out, std::size_t n) noexcept;
    void (*pow_y)(const double* x, double y, double* out, std::size_t n) noexcept;
    void (*pow_x)(double x, const double* y, double* out, std::size_t n) noexcept;
};

// The C library's functions, one element at a time.
extern const Kernels scalar_kernels;
// Each in its own translation unit, compiled for its CPU; call only where
// the CPU has the instructions.
extern const Kernels avx2_kernels;
extern const Kernels avx512_kernels;

}  // namespace siteamp::math
