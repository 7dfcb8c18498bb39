// The lane types the models' row kernels are written over: one double, or a
// vector of them. Only plain multiplies, adds, subtractions, compares and
// blends: nothing fused, so a lane rounds exactly as the scalar code does.
#pragma once

#include <cstddef>

#if defined(__AVX2__) || defined(__AVX512F__)
#include <immintrin.h>
#endif

// Internal linkage: no function compiled for one CPU can be merged with
// another unit's copy and then run on a CPU without its instructions.
namespace siteamp::models {
namespace {

struct ScalarRowLanes {
    using V = double;
    using M = bool;
    static constexpr std::size_t width = 1;
    static V load(const double* p) noexcept { return *p; }
    static void store(double* p, V v) noexcept { *p = v; }
    static V set(double x) noexcept { return x; }
    static V add(V a, V b) noexcept { return a + b; }
    static V sub(V a, V b) noexcept { return a - b; }
    static V mul(V a, V b) noexcept { return a * b; }
    // C's comparisons: false where either side is NaN.
    static M greater(V a, V b) noexcept { return a > b; }
    static M less_equal(V a, V b) noexcept { return a <= b; }
    static V select(M m, V yes, V no) noexcept { return m ? yes : no; }
};

#if defined(__AVX2__)
struct Avx2RowLanes {
    using V = __m256d;
    using M = __m256d;
    static constexpr std::size_t width = 4;
    static V load(const double* p) noexcept { return _mm256_loadu_pd(p); }
    static void store(double* p, V v) noexcept { _mm256_storeu_pd(p, v); }
    static V set(double x) noexcept { return _mm256_set1_pd(x); }
    static V add(V a, V b) noexcept { return _mm256_add_pd(a, b); }
    static V sub(V a, V b) noexcept { return _mm256_sub_pd(a, b); }
    static V mul(V a, V b) noexcept { return _mm256_mul_pd(a, b); }
    static M greater(V a, V b) noexcept { return _mm256_cmp_pd(a, b, _CMP_GT_OQ); }
    static M less_equal(V a, V b) noexcept { return _mm256_cmp_pd(a, b, _CMP_LE_OQ); }
    static V select(M m, V yes, V no) noexcept { return _mm256_blendv_pd(no, yes, m); }
};
#endif

#if defined(__AVX512F__)
struct Avx512RowLanes {
    using V = __m512d;
    using M = __mmask8;
    static constexpr std::size_t width = 8;
    static V load(const double* p) noexcept { return _mm512_loadu_pd(p); }
    static void store(double* p, V v) noexcept { _mm512_storeu_pd(p, v); }
    static V set(double x) noexcept { return _mm512_set1_pd(x); }
    static V add(V a, V b) noexcept { return _mm512_add_pd(a, b); }
    static V sub(V a, V b) noexcept { return _mm512_sub_pd(a, b); }
    static V mul(V a, V b) noexcept { return _mm512_mul_pd(a, b); }
    static M greater(V a, V b) noexcept { return _mm512_cmp_pd_mask(a, b, _CMP_GT_OQ); }
    static M less_equal(V a, V b) noexcept { return _mm512_cmp_pd_mask(a, b, _CMP_LE_OQ); }
    static V select(M m, V yes, V no) noexcept { return _mm512_mask_blend_pd(m, no, yes); }
};
#endif

}  // namespace
}  // namespace siteamp::models
