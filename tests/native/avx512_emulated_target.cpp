// The AVX-512 target as the library compiles it (libm_kernels.hpp over
// Avx512Lanes from lanes_avx512.hpp, unchanged), but with the intrinsics
// emulated by SIMDe, so that it runs on a CPU with AVX2 and FMA alone.
// Compiled with -mavx2 -mfma and the project's floating-point rules.
#include "simde_avx512.hpp"

#include "avx512_emulated.hpp"
#include "math/libm_kernels.hpp"
#include "math/lanes_avx512.hpp"
#include "math/targets.hpp"

namespace siteamp::math {

using Avx512Emulated = kernels::Target<Avx512Lanes>;
const Kernels avx512_emulated_kernels = {&Avx512Emulated::exp, &Avx512Emulated::log, &Avx512Emulated::pow,
                                         &Avx512Emulated::pow_y, &Avx512Emulated::pow_x};

bool avx512_emulation_fuses() noexcept {
    // (1 + 2^-27 s)(1 - 2^-27 s) - 1 = -2^-54 s^2 exactly, which a single
    // rounding keeps; rounded on its own, the product is 1 or 1 - 2^-53 for
    // every s below, and the difference 0 or -2^-53. A different s in each
    // lane shows each lane's own result.
    double a[8];
    double b[8];
    double want[8];
    for (int k = 0; k < 8; ++k) {
        const double s = 1.0 + k / 16.0;
        a[k] = 1.0 + 0x1p-27 * s;
        b[k] = 1.0 - 0x1p-27 * s;
        want[k] = -(0x1p-27 * s) * (0x1p-27 * s);
    }
    double fused[8];
    double fused_negative[8];
    Avx512Lanes::store(fused, Avx512Lanes::fma(Avx512Lanes::load(a), Avx512Lanes::load(b), Avx512Lanes::set(-1.0)));
    Avx512Lanes::store(fused_negative,
                       Avx512Lanes::fms(Avx512Lanes::load(a), Avx512Lanes::load(b), Avx512Lanes::set(1.0)));
    for (int k = 0; k < 8; ++k) {
        if (fused[k] != want[k] || fused_negative[k] != want[k]) {
            return false;
        }
    }
    return true;
}

}  // namespace siteamp::math
