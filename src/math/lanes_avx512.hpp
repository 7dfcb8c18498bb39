// Eight double lanes in AVX-512 registers. Include only from translation
// units compiled with -mavx512f (and -mfma).
#pragma once

#include <immintrin.h>

#include <cstdint>

namespace siteamp::math {

// Supplies the eight-lane operations that the templates in libm_kernels.hpp call through their
// lane type L. It holds no state. Comparisons yield one bit per lane rather than Avx2Lanes's
// full-width masks; select blends by those bits, and mask_bits hands them to the loops that redo
// flagged lanes with scalar calls.
struct Avx512Lanes {
    using D = __m512d;
    using I = __m512i;
    using M = __mmask8;
    static constexpr int lanes = 8;

    static D load(const double* p) noexcept { return _mm512_loadu_pd(p); }
    static void store(double* p, D v) noexcept { _mm512_storeu_pd(p, v); }
    static D set(double v) noexcept { return _mm512_set1_pd(v); }
    static I iset(std::int64_t v) noexcept { return _mm512_set1_epi64(v); }

    static D add(D a, D b) noexcept { return _mm512_add_pd(a, b); }
    static D sub(D a, D b) noexcept { return _mm512_sub_pd(a, b); }
    static D mul(D a, D b) noexcept { return _mm512_mul_pd(a, b); }
    static D fma(D a, D b, D c) noexcept { return _mm512_fmadd_pd(a, b, c); }
    // The single rounding lets pow_exp recover the error of y * hi exactly.
    static D fms(D a, D b, D c) noexcept { return _mm512_fmsub_pd(a, b, c); }

    static I bits(D v) noexcept { return _mm512_castpd_si512(v); }
    static D from_bits(I v) noexcept { return _mm512_castsi512_pd(v); }
    static I iadd(I a, I b) noexcept { return _mm512_add_epi64(a, b); }
    static I isub(I a, I b) noexcept { return _mm512_sub_epi64(a, b); }
    static I iand(I a, I b) noexcept { return _mm512_and_si512(a, b); }
    static I ixor(I a, I b) noexcept { return _mm512_xor_si512(a, b); }
    // Shifts in zeros, so top12_signed_as_double has to restore the sign itself: 0xfff becomes -1.
    template <int n>
    static I shift_right(I a) noexcept { return _mm512_srli_epi64(a, n); }
    template <int n>
    static I shift_left(I a) noexcept { return _mm512_slli_epi64(a, n); }

    // As Avx2Lanes's, with gathers.
    static void gather_pair(const double* base, I index, D& a, D& b) noexcept {
        // Scale 8 makes index count doubles: index 6 reads base[6] and base[7].
        a = _mm512_i64gather_pd(index, base, 8);
        b = _mm512_i64gather_pd(index, base + 1, 8);
    }
    static void gather_triple(const double* base, I index, D& a, D& b, D& c) noexcept {
        a = _mm512_i64gather_pd(index, base, 8);
        b = _mm512_i64gather_pd(index, base + 1, 8);
        c = _mm512_i64gather_pd(index, base + 2, 8);
    }

    // Must be unsigned: exponent_outside subtracts the lower bound first, so 0x3c8 - 0x3c9 wraps
    // to a huge value and one comparison tests both ends.
    static M below(I a, I b) noexcept { return _mm512_cmplt_epu64_mask(a, b); }
    static M either(M a, M b) noexcept { return static_cast<M>(a | b); }
    // The blend takes its last operand where the bit is set, hence b before a.
    static D select(M m, D a, D b) noexcept { return _mm512_mask_blend_pd(m, b, a); }
    static unsigned mask_bits(M m) noexcept { return m; }
    // Needs AVX512DQ as well as AVX512F.
    static M sign_mask(I v) noexcept { return _mm512_movepi64_mask(v); }
};

}  // namespace siteamp::math
