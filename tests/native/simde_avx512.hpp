// The AVX-512 intrinsics that lanes_avx512.hpp uses, emulated by SIMDe on a
// CPU without AVX-512: included before that header, it makes every
// _mm512_* name there SIMDe's portable version of it (the native aliases),
// and that header's own <immintrin.h> is then a no-op. Only for the test
// program that proves the AVX-512 kernels' bits on such a CPU.
//
// SIMDe computes a 512-bit operation as two 256-bit ones where the natural
// vector size is 256 bits (-mavx2), and its 256-bit multiply-adds are the
// FMA3 instructions only with -mfma: otherwise it rounds the product and
// the sum apart, which is not the arithmetic of the AVX-512 kernels, and an
// emulation that does it proves nothing. Hence the checks below.
#pragma once

#define SIMDE_ENABLE_NATIVE_ALIASES
#include <simde/x86/avx512.h>

#include <cstdint>
#include <cstring>

#if defined(SIMDE_X86_AVX512F_NATIVE)
#error "compiled with AVX-512 enabled: this would test the hardware, not the emulation"
#endif
#if !defined(SIMDE_X86_FMA_NATIVE) || !SIMDE_NATURAL_VECTOR_SIZE_LE(256)
#error "SIMDe's 512-bit multiply-adds are fused only through the 256-bit FMA3 ones: compile with -mavx2 -mfma"
#endif

// Two that SIMDe 0.7.4 lacks, written lane by lane from the definitions in
// Intel's intrinsics guide.
#if !defined(_mm512_cmplt_epu64_mask)
// Bit k: unsigned a[k] < b[k].
inline simde__mmask8 siteamp_emulated_mm512_cmplt_epu64_mask(simde__m512i a, simde__m512i b) noexcept {
    std::uint64_t x[8];
    std::uint64_t y[8];
    simde_mm512_storeu_si512(x, a);
    simde_mm512_storeu_si512(y, b);
    unsigned bits = 0;
    for (int k = 0; k < 8; ++k) {
        bits |= (x[k] < y[k] ? 1u : 0u) << k;
    }
    return static_cast<simde__mmask8>(bits);
}
#define _mm512_cmplt_epu64_mask(a, b) siteamp_emulated_mm512_cmplt_epu64_mask(a, b)
#endif

#if !defined(_mm512_i64gather_pd)
// Lane k: the double at byte offset index[k] * scale from base.
inline simde__m512d siteamp_emulated_mm512_i64gather_pd(simde__m512i index, const void* base, int scale) noexcept {
    std::int64_t at[8];
    double out[8];
    simde_mm512_storeu_si512(at, index);
    for (int k = 0; k < 8; ++k) {
        std::memcpy(&out[k], static_cast<const char*>(base) + at[k] * scale, sizeof(double));
    }
    return simde_mm512_loadu_pd(out);
}
#define _mm512_i64gather_pd(index, base, scale) siteamp_emulated_mm512_i64gather_pd(index, base, scale)
#endif
