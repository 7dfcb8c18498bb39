// One double "lane": the operations of Avx2Lanes and Avx512Lanes on plain
// doubles and 64-bit integers, so that a kernel written over a lane type
// does, on the scalar target, the same operations in the same order as in
// the vector targets, each rounded on its own.
#pragma once

#include <bit>
#include <cstdint>

namespace siteamp::math {

struct ScalarLanes {
    using D = double;
    using I = std::uint64_t;
    using M = bool;
    static constexpr int lanes = 1;

    static D load(const double* p) noexcept { return *p; }
    static void store(double* p, D v) noexcept { *p = v; }
    static D set(double v) noexcept { return v; }
    static I iset(std::int64_t v) noexcept { return static_cast<I>(v); }

    static D add(D a, D b) noexcept { return a + b; }
    static D sub(D a, D b) noexcept { return a - b; }
    static D mul(D a, D b) noexcept { return a * b; }

    static I bits(D v) noexcept { return std::bit_cast<I>(v); }
    static D from_bits(I v) noexcept { return std::bit_cast<D>(v); }
    static I iadd(I a, I b) noexcept { return a + b; }
    static I iand(I a, I b) noexcept { return a & b; }
    static I ixor(I a, I b) noexcept { return a ^ b; }
    template <int n>
    static I shift_left(I a) noexcept { return a << n; }

    static M below(I a, I b) noexcept { return a < b; }
    static D select(M m, D a, D b) noexcept { return m ? a : b; }
    static unsigned mask_bits(M m) noexcept { return m ? 1U : 0U; }
    // Set where the lane's top (sign) bit is.
    static M sign_mask(I v) noexcept { return (v >> 63) != 0; }
};

}  // namespace siteamp::math
