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

// sin and cos of x[i] into sin_out[i] and cos_out[i] (sincos_kernels.hpp):
// the package's own, the same bits on every target.
using SinCosKernel = void (*)(const double* x, double* sin_out, double* cos_out, std::size_t n) noexcept;

// The C library's functions, one element at a time.
extern const Kernels scalar_kernels;
extern const SinCosKernel scalar_sincos;
// Each in its own translation unit, compiled for its CPU; call only where
// the CPU has the instructions.
extern const Kernels avx2_kernels;
extern const Kernels avx512_kernels;
extern const SinCosKernel avx2_sincos;
extern const SinCosKernel avx512_sincos;

}  // namespace siteamp::math
