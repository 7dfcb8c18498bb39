// Four double lanes in AVX2 registers, with the fused operations of FMA3.
// Include only from translation units compiled with -mavx2 -mfma.
#pragma once

#include <immintrin.h>

#include <cstdint>

namespace siteamp::math {

struct Avx2Lanes {
    using D = __m256d;  // four doubles
    using I = __m256i;  // four 64-bit integers
    using M = __m256i;  // four lane masks (all ones or all zeros)
    static constexpr int lanes = 4;

    static D load(const double* p) noexcept { return _mm256_loadu_pd(p); }
    static void store(double* p, D v) noexcept { _mm256_storeu_pd(p, v); }
    static D set(double v) noexcept { return _mm256_set1_pd(v); }
    static I iset(std::int64_t v) noexcept { return _mm256_set1_epi64x(v); }

    static D add(D a, D b) noexcept { return _mm256_add_pd(a, b); }
    static D sub(D a, D b) noexcept { return _mm256_sub_pd(a, b); }
    static D mul(D a, D b) noexcept { return _mm256_mul_pd(a, b); }
    // a * b + c and a * b - c, rounded once.
    static D fma(D a, D b, D c) noexcept { return _mm256_fmadd_pd(a, b, c); }
    static D fms(D a, D b, D c) noexcept { return _mm256_fmsub_pd(a, b, c); }

    static I bits(D v) noexcept { return _mm256_castpd_si256(v); }
    static D from_bits(I v) noexcept { return _mm256_castsi256_pd(v); }
    static I iadd(I a, I b) noexcept { return _mm256_add_epi64(a, b); }
    static I isub(I a, I b) noexcept { return _mm256_sub_epi64(a, b); }
    static I iand(I a, I b) noexcept { return _mm256_and_si256(a, b); }
    static I ixor(I a, I b) noexcept { return _mm256_xor_si256(a, b); }
    template <int n>
    static I shift_right(I a) noexcept { return _mm256_srli_epi64(a, n); }
    template <int n>
    static I shift_left(I a) noexcept { return _mm256_slli_epi64(a, n); }

    // a = base[index], b = base[index + 1] of each lane (index counted in
    // doubles): one 16-byte load a lane and shuffles, which on some CPUs
    // cost much less than two gathers.
    static void gather_pair(const double* base, I index, D& a, D& b) noexcept {
        alignas(32) std::int64_t at[4];
        _mm256_store_si256(reinterpret_cast<__m256i*>(at), index);
        const __m256d lanes02 = _mm256_insertf128_pd(_mm256_castpd128_pd256(_mm_loadu_pd(base + at[0])),
                                                     _mm_loadu_pd(base + at[2]), 1);
        const __m256d lanes13 = _mm256_insertf128_pd(_mm256_castpd128_pd256(_mm_loadu_pd(base + at[1])),
                                                     _mm_loadu_pd(base + at[3]), 1);
        a = _mm256_unpacklo_pd(lanes02, lanes13);
        b = _mm256_unpackhi_pd(lanes02, lanes13);
    }
    // a, b, c = base[index], base[index + 1], base[index + 2] of each lane,
    // from 32-byte entries: one load a lane and a transposition.
    static void gather_triple(const double* base, I index, D& a, D& b, D& c) noexcept {
        alignas(32) std::int64_t at[4];
        _mm256_store_si256(reinterpret_cast<__m256i*>(at), index);
        const __m256d e0 = _mm256_loadu_pd(base + at[0]);
        const __m256d e1 = _mm256_loadu_pd(base + at[1]);
        const __m256d e2 = _mm256_loadu_pd(base + at[2]);
        const __m256d e3 = _mm256_loadu_pd(base + at[3]);
        const __m256d low01 = _mm256_unpacklo_pd(e0, e1);   // a0 a1 c0 c1
        const __m256d high01 = _mm256_unpackhi_pd(e0, e1);  // b0 b1 d0 d1
        const __m256d low23 = _mm256_unpacklo_pd(e2, e3);   // a2 a3 c2 c3
        const __m256d high23 = _mm256_unpackhi_pd(e2, e3);  // b2 b3 d2 d3
        a = _mm256_permute2f128_pd(low01, low23, 0x20);
        b = _mm256_permute2f128_pd(high01, high23, 0x20);
        c = _mm256_permute2f128_pd(low01, low23, 0x31);
    }

    // Unsigned a < b, lane by lane.
    static M below(I a, I b) noexcept {
        const I flip = iset(INT64_MIN);
        return _mm256_cmpgt_epi64(ixor(b, flip), ixor(a, flip));
    }
    static M either(M a, M b) noexcept { return _mm256_or_si256(a, b); }
    // Where m is set, a; elsewhere b.
    static D select(M m, D a, D b) noexcept { return _mm256_blendv_pd(b, a, _mm256_castsi256_pd(m)); }
    // Set where the lane's top (sign) bit is: blendv and movemask read only that bit.
    static M sign_mask(I v) noexcept { return v; }
    // Bit k set where lane k's mask is set.
    static unsigned mask_bits(M m) noexcept {
        return static_cast<unsigned>(_mm256_movemask_pd(_mm256_castsi256_pd(m)));
    }
};

}  // namespace siteamp::math
