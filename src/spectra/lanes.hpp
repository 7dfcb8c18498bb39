// The lane types the oscillator kernels are written over: one double, or a
// vector of them. Only plain multiplies, adds and compares: nothing fused,
// so a lane rounds exactly as the scalar code does.
#pragma once

#include <cmath>
#include <cstddef>

#if defined(__AVX2__) || defined(__AVX512F__)
#include <immintrin.h>
#endif

// Internal linkage: no function compiled for one CPU can be merged with
// another unit's copy and then run on a CPU without its instructions.
namespace siteamp::spectra {
namespace {

struct ScalarLanes {
    using V = double;
    using M = bool;
    static constexpr std::size_t width = 1;
    static V load(const double* p) noexcept { return *p; }
    static void store(double* p, V v) noexcept { *p = v; }
    static V set(double x) noexcept { return x; }
    static V add(V a, V b) noexcept { return a + b; }
    static V mul(V a, V b) noexcept { return a * b; }
    static V abs(V a) noexcept { return std::fabs(a); }
    // peak > x ? peak : x, as the vector instructions do.
    static V max(V peak, V x) noexcept { return peak > x ? peak : x; }
    static M less_equal(V a, V b) noexcept { return a <= b; }
    static V select(M m, V yes, V no) noexcept { return m ? yes : no; }
};

#if defined(__AVX2__)
struct Avx2Lanes {
    using V = __m256d;
    using M = __m256d;
    static constexpr std::size_t width = 4;
    static V load(const double* p) noexcept { return _mm256_loadu_pd(p); }
    static void store(double* p, V v) noexcept { _mm256_storeu_pd(p, v); }
    static V set(double x) noexcept { return _mm256_set1_pd(x); }
    static V add(V a, V b) noexcept { return _mm256_add_pd(a, b); }
    static V mul(V a, V b) noexcept { return _mm256_mul_pd(a, b); }
    static V abs(V a) noexcept { return _mm256_andnot_pd(_mm256_set1_pd(-0.0), a); }
    static V max(V peak, V x) noexcept { return _mm256_max_pd(peak, x); }
    static M less_equal(V a, V b) noexcept { return _mm256_cmp_pd(a, b, _CMP_LE_OQ); }
    static V select(M m, V yes, V no) noexcept { return _mm256_blendv_pd(no, yes, m); }
};
#endif

#if defined(__AVX512F__)
struct Avx512Lanes {
    using V = __m512d;
    using M = __mmask8;
    static constexpr std::size_t width = 8;
    static V load(const double* p) noexcept { return _mm512_loadu_pd(p); }
    static void store(double* p, V v) noexcept { _mm512_storeu_pd(p, v); }
    static V set(double x) noexcept { return _mm512_set1_pd(x); }
    static V add(V a, V b) noexcept { return _mm512_add_pd(a, b); }
    static V mul(V a, V b) noexcept { return _mm512_mul_pd(a, b); }
    static V abs(V a) noexcept { return _mm512_abs_pd(a); }
    static V max(V peak, V x) noexcept { return _mm512_max_pd(peak, x); }
    static M less_equal(V a, V b) noexcept { return _mm512_cmp_pd_mask(a, b, _CMP_LE_OQ); }
    static V select(M m, V yes, V no) noexcept { return _mm512_mask_blend_pd(m, no, yes); }
};
#endif

}  // namespace
}  // namespace siteamp::spectra
