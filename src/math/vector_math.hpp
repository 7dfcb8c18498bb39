// exp, log and pow over arrays, with the bits of the C library's functions.
//
// Each call computes out[i] = f(x[i]) (pow: f(x[i], y[i])) for i < n, with
// exactly the bits that the C library's exp, log and pow of this process
// return for the same arguments. Where the CPU allows and the C library is
// one whose algorithms the vector kernels reproduce, the work is done
// several lanes at a time (AVX2 + FMA: 4 lanes, AVX-512: 8); otherwise, and
// for the arguments that leave the library's main path, the library itself
// is called. The path is chosen once per process, at the first call of any
// function here (see decision()). `out` may be `x` (or `y`) itself, but must
// not overlap it otherwise.
//
// Built as a shared library of its own, so that every module of the package
// in one process sees the same decision.
#pragma once

#include <cstddef>
#include <cstdint>

#define SITEAMP_MATH_API __attribute__((visibility("default")))

namespace siteamp::math {

SITEAMP_MATH_API void exp(const double* x, double* out, std::size_t n) noexcept;
SITEAMP_MATH_API void log(const double* x, double* out, std::size_t n) noexcept;
SITEAMP_MATH_API void pow(const double* x, const double* y, double* out, std::size_t n) noexcept;
// pow(x[i], y) and pow(x, y[i]).
SITEAMP_MATH_API void pow(const double* x, double y, double* out, std::size_t n) noexcept;
SITEAMP_MATH_API void pow(double x, const double* y, double* out, std::size_t n) noexcept;

enum class Path : std::uint8_t { scalar, avx2, avx512 };

// sin_out[i] = sin(x[i]) and cos_out[i] = cos(x[i]) for i < n: not the C
// library's, but the package's own (math/sincos_kernels.hpp), whose bits
// are the same on every path, within 1 ulp of the exact values (the C
// library's for |x| > 2^20 and non-finite x). Either output may be `x`
// itself; otherwise none may overlap another.
SITEAMP_MATH_API void sincos(const double* x, double* sin_out, double* cos_out, std::size_t n) noexcept;

// "scalar", "avx2" or "avx512".
SITEAMP_MATH_API const char* path_name(Path path) noexcept;

// The path in use and why, made once per process: SITEAMP_MATH (auto, the
// default, or scalar, avx2, avx512 to force one), the CPU and its operating
// system's register support, the C library and its version, and a
// self-check of the vector kernels against the library. A path asked for
// that this CPU cannot run gives the best one it can (AVX-512 -> AVX2 ->
// scalar), an unknown or failing choice the scalar path, both with `warn`
// set. SITEAMP_TEST_CPU_LACKS=avx512vl,... (for the tests) takes extensions
// away from what the CPU reports, never adds any.
struct Decision {
    Path path;
    bool warn;
    const char* reason;
};
SITEAMP_MATH_API const Decision& decision() noexcept;

// ---- Verification, for tests and tools.

enum class Function : std::uint8_t { exp, log, pow };

// Whether this CPU can run the kernels of `path` (the scalar path always).
SITEAMP_MATH_API bool can_run(Path path) noexcept;

// sincos() on the kernels of `path`, whatever the decision; false (and
// nothing written) where this CPU cannot run them.
SITEAMP_MATH_API bool sincos_on(Path path, const double* x, double* sin_out, double* cos_out, std::size_t n) noexcept;

struct CheckResult {
    std::uint64_t tested = 0;
    std::uint64_t mismatches = 0;
    // The first differing arguments (y only for pow) and both results.
    double x = 0.0;
    double y = 0.0;
    double expected = 0.0;
    double got = 0.0;
};

// Compares the kernels of `path` with the C library, bit for bit, over the
// fixed battery (every table index, both sides of every branch boundary)
// when `with_battery` is set, then over `count` pseudo-random arguments from
// `seed`: drawn over the whole double range and concentrated where the
// models use them. `path` must be one that can_run().
SITEAMP_MATH_API CheckResult check(Function f, Path path, std::uint64_t count, std::uint64_t seed,
                                   bool with_battery) noexcept;

}  // namespace siteamp::math
