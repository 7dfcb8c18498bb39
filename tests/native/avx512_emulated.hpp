// The AVX-512 kernels compiled over SIMDe's emulation of the instructions
// (avx512_emulated_target.cpp), for the program that compares them with the
// C library on a CPU without AVX-512.
#pragma once

#include "math/targets.hpp"

namespace siteamp::math {

// kernels::Target<Avx512Lanes>, lanes_avx512.hpp as it is, over SIMDe.
extern const Kernels avx512_emulated_kernels;

// Whether Avx512Lanes::fma and fms round once in every lane (an emulation
// that rounds the product on its own would not be the AVX-512 arithmetic).
bool avx512_emulation_fuses() noexcept;

}  // namespace siteamp::math
