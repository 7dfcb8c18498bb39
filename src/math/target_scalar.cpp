// The scalar target: the C library's own functions, element by element, and
// the package's sin and cos one lane at a time.
#include <math.h>

#include <cstddef>

#include "math/lanes_scalar.hpp"
#include "math/sincos_kernels.hpp"
#include "math/targets.hpp"

namespace siteamp::math {

namespace {

// Calls the library function once per element, in index order, which gives the results the vector
// kernels have to reproduce. Each step reads its arguments before writing out[i], so out may be
// the argument array itself; with n = 0 nothing is read or written.
void exp_each(const double* x, double* out, std::size_t n) noexcept {
    for (std::size_t i = 0; i < n; ++i) {
        out[i] = ::exp(x[i]);
    }
}

void log_each(const double* x, double* out, std::size_t n) noexcept {
    for (std::size_t i = 0; i < n; ++i) {
        out[i] = ::log(x[i]);
    }
}

void pow_each(const double* x, const double* y, double* out, std::size_t n) noexcept {
    for (std::size_t i = 0; i < n; ++i) {
        out[i] = ::pow(x[i], y[i]);
    }
}

void pow_each_y(const double* x, double y, double* out, std::size_t n) noexcept {
    for (std::size_t i = 0; i < n; ++i) {
        out[i] = ::pow(x[i], y);
    }
}

void pow_each_x(double x, const double* y, double* out, std::size_t n) noexcept {
    for (std::size_t i = 0; i < n; ++i) {
        out[i] = ::pow(x, y[i]);
    }
}

}  // namespace

const Kernels scalar_kernels = {&exp_each, &log_each, &pow_each, &pow_each_y, &pow_each_x};
const SinCosKernel scalar_sincos = &kernels::sincos_each<ScalarLanes>;

}  // namespace siteamp::math
