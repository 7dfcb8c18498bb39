// The lane types the models' site terms are written over (NGA-East's terms
// and BSSA14's rows): one double, or a vector of them. Plain operations only, each rounded on its own (nothing
// fused), so a lane rounds exactly as the scalar code does; compares are
// ordered and quiet, false where an operand is NaN, as C++'s are.
#pragma once

#include <cstddef>
#include <cstdint>

#if defined(__AVX2__) || defined(__AVX512F__)
#include <immintrin.h>
#endif

// Internal linkage: no function compiled for one CPU can be merged with
// another unit's copy and then run on a CPU without its instructions.
namespace siteamp::models {
namespace {

// The number of bits set in each byte, from a table: std::popcount would
// compile to POPCNT under the vector targets' flags, an extension the
// dispatch does not check.
constexpr auto bits_set = [] {
    struct Counts {
        unsigned char of[256];
    } counts{};
    for (unsigned b = 0; b < 256; ++b) {
        counts.of[b] = static_cast<unsigned char>((b & 1U) + ((b >> 1) & 1U) + ((b >> 2) & 1U) + ((b >> 3) & 1U) +
                                                  ((b >> 4) & 1U) + ((b >> 5) & 1U) + ((b >> 6) & 1U) + ((b >> 7) & 1U));
    }
    return counts;
}();

struct ScalarLanes {
    using V = double;
    using M = bool;
    static constexpr std::size_t width = 1;
    static V load(const double* p) noexcept { return *p; }
    static void store(double* p, V v) noexcept { *p = v; }
    static V set(double x) noexcept { return x; }
    static V add(V a, V b) noexcept { return a + b; }
    static V sub(V a, V b) noexcept { return a - b; }
    static V mul(V a, V b) noexcept { return a * b; }
    static V div(V a, V b) noexcept { return a / b; }
    static V neg(V a) noexcept { return -a; }
    static M less(V a, V b) noexcept { return a < b; }
    static M less_equal(V a, V b) noexcept { return a <= b; }
    static M greater(V a, V b) noexcept { return a > b; }
    static M greater_equal(V a, V b) noexcept { return a >= b; }
    static V select(M m, V yes, V no) noexcept { return m ? yes : no; }
    // Writes the lanes where m is set, in order, from p; returns how many.
    static std::size_t compress_store(double* p, M m, V v) noexcept {
        *p = v;
        return m ? 1 : 0;
    }
    // The next lanes from p where m is set, in order; 0 elsewhere.
    static V expand_load(const double* p, M m) noexcept { return m ? *p : 0.0; }
    // How many lanes m sets.
    static std::size_t count(M m) noexcept { return m ? 1 : 0; }
};

#if defined(__AVX2__)
// For each mask of four lanes, the 32-bit indices that move the lanes it
// sets to the front in order (compress), and back to their places (expand).
struct Packing {
    alignas(32) std::int32_t compress[16][8];
    alignas(32) std::int32_t expand[16][8];
};
constexpr Packing packing = [] {
    Packing t{};
    for (unsigned bits = 0; bits < 16; ++bits) {
        unsigned next = 0;
        for (unsigned k = 0; k < 4; ++k) {
            t.expand[bits][2 * k] = static_cast<std::int32_t>(2 * (next & 3U));
            t.expand[bits][2 * k + 1] = static_cast<std::int32_t>(2 * (next & 3U) + 1);
            if ((bits >> k & 1U) != 0) {
                t.compress[bits][2 * next] = static_cast<std::int32_t>(2 * k);
                t.compress[bits][2 * next + 1] = static_cast<std::int32_t>(2 * k + 1);
                ++next;
            }
        }
        for (unsigned k = next; k < 4; ++k) {
            t.compress[bits][2 * k] = static_cast<std::int32_t>(2 * k);
            t.compress[bits][2 * k + 1] = static_cast<std::int32_t>(2 * k + 1);
        }
    }
    return t;
}();

struct Avx2Lanes {
    using V = __m256d;
    using M = __m256d;
    static constexpr std::size_t width = 4;
    static V load(const double* p) noexcept { return _mm256_loadu_pd(p); }
    static void store(double* p, V v) noexcept { _mm256_storeu_pd(p, v); }
    static V set(double x) noexcept { return _mm256_set1_pd(x); }
    static V add(V a, V b) noexcept { return _mm256_add_pd(a, b); }
    static V sub(V a, V b) noexcept { return _mm256_sub_pd(a, b); }
    static V mul(V a, V b) noexcept { return _mm256_mul_pd(a, b); }
    static V div(V a, V b) noexcept { return _mm256_div_pd(a, b); }
    static V neg(V a) noexcept { return _mm256_xor_pd(a, _mm256_set1_pd(-0.0)); }
    static M less(V a, V b) noexcept { return _mm256_cmp_pd(a, b, _CMP_LT_OQ); }
    static M less_equal(V a, V b) noexcept { return _mm256_cmp_pd(a, b, _CMP_LE_OQ); }
    static M greater(V a, V b) noexcept { return _mm256_cmp_pd(a, b, _CMP_GT_OQ); }
    static M greater_equal(V a, V b) noexcept { return _mm256_cmp_pd(a, b, _CMP_GE_OQ); }
    static V select(M m, V yes, V no) noexcept { return _mm256_blendv_pd(no, yes, m); }
    // Writes all four lanes, the ones m sets first: p needs room for four.
    static std::size_t compress_store(double* p, M m, V v) noexcept {
        const unsigned bits = static_cast<unsigned>(_mm256_movemask_pd(m));
        const __m256i order = _mm256_load_si256(reinterpret_cast<const __m256i*>(packing.compress[bits]));
        _mm256_storeu_pd(p, _mm256_castps_pd(_mm256_permutevar8x32_ps(_mm256_castpd_ps(v), order)));
        return bits_set.of[bits];
    }
    // Reads four doubles from p (the lanes beyond the count are dropped).
    static V expand_load(const double* p, M m) noexcept {
        const unsigned bits = static_cast<unsigned>(_mm256_movemask_pd(m));
        const __m256i order = _mm256_load_si256(reinterpret_cast<const __m256i*>(packing.expand[bits]));
        const V spread = _mm256_castps_pd(_mm256_permutevar8x32_ps(_mm256_castpd_ps(_mm256_loadu_pd(p)), order));
        return _mm256_and_pd(spread, m);
    }
    static std::size_t count(M m) noexcept {
        return bits_set.of[static_cast<unsigned>(_mm256_movemask_pd(m)) & 0xfU];
    }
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
    static V sub(V a, V b) noexcept { return _mm512_sub_pd(a, b); }
    static V mul(V a, V b) noexcept { return _mm512_mul_pd(a, b); }
    static V div(V a, V b) noexcept { return _mm512_div_pd(a, b); }
    static V neg(V a) noexcept {
        return _mm512_castsi512_pd(_mm512_xor_si512(_mm512_castpd_si512(a), _mm512_set1_epi64(INT64_MIN)));
    }
    static M less(V a, V b) noexcept { return _mm512_cmp_pd_mask(a, b, _CMP_LT_OQ); }
    static M less_equal(V a, V b) noexcept { return _mm512_cmp_pd_mask(a, b, _CMP_LE_OQ); }
    static M greater(V a, V b) noexcept { return _mm512_cmp_pd_mask(a, b, _CMP_GT_OQ); }
    static M greater_equal(V a, V b) noexcept { return _mm512_cmp_pd_mask(a, b, _CMP_GE_OQ); }
    static V select(M m, V yes, V no) noexcept { return _mm512_mask_blend_pd(m, no, yes); }
    static std::size_t compress_store(double* p, M m, V v) noexcept {
        _mm512_mask_compressstoreu_pd(p, m, v);
        return count(m);
    }
    static V expand_load(const double* p, M m) noexcept { return _mm512_maskz_expandloadu_pd(m, p); }
    static std::size_t count(M m) noexcept { return bits_set.of[static_cast<unsigned>(m) & 0xffU]; }
};
#endif

}  // namespace
}  // namespace siteamp::models
