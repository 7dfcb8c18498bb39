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

    // base[index] of each lane, index counted in elements of 8 bytes.
    static D gather(const double* base, I index) noexcept { return _mm256_i64gather_pd(base, index, 8); }
    static I gather(const std::uint64_t* base, I index) noexcept {
        return _mm256_i64gather_epi64(reinterpret_cast<const long long*>(base), index, 8);
    }

    // Unsigned a < b, lane by lane.
    static M below(I a, I b) noexcept {
        const I flip = iset(INT64_MIN);
        return _mm256_cmpgt_epi64(ixor(b, flip), ixor(a, flip));
    }
    static M either(M a, M b) noexcept { return _mm256_or_si256(a, b); }
    // Bit k set where lane k's mask is set.
    static unsigned mask_bits(M m) noexcept {
        return static_cast<unsigned>(_mm256_movemask_pd(_mm256_castsi256_pd(m)));
    }
};

}  // namespace siteamp::math
