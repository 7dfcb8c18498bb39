// sin and cos together, the package's own: the same bits on every target.
//
// Unlike exp, log and pow, these do not reproduce the C library: they are
// written once over a lane type (ScalarLanes, Avx2Lanes, Avx512Lanes) with
// additions, subtractions and multiplications alone, each rounded on its own
// (no fused multiply-add anywhere, and these units are compiled with
// -ffp-contract=off), so that the scalar, AVX2 and AVX-512 targets do the
// same operations on the same numbers in the same order and give the same
// bits, lane for lane. Arguments outside the main path (|x| > 2^20, infinite
// or NaN) take the C library's sin and cos on every target alike.
//
// The main path:
// - n = x * 2/pi rounded to the nearest integer (ties to even) by adding and
//   subtracting 1.5 * 2^52, and r = x - n pi/2 in three parts of pi/2
//   (Cody and Waite): the first two of 33 bits, so that n times each is
//   exact for |n| < 2^20, the third of a full 53; x - n P1 is exact
//   (Sterbenz), the next difference is kept exact as a sum of two doubles,
//   and r is a head and a tail good to some 2^-119 of pi/2 times n. Within
//   |x| <= 2^20 that is far below an ulp of r even for the arguments nearest
//   a multiple of pi/2.
// - sin and cos of r (|r| <= pi/4) by the minimax polynomials of degree 13
//   and 14 of fdlibm's kernels (Sun Microsystems, 1993, freely
//   distributable), in their form that carries r's tail.
// - the quadrant n mod 4 picks and signs them.
// tests/test_vector_math.py shows the targets' bits identical, and states
// the error against a reference of 64-bit significands (at most 1 ulp).
#pragma once

#include <math.h>

#include <cstddef>
#include <cstdint>

namespace siteamp::math::kernels {
namespace {

template <class L>
struct SinCos {
    using D = typename L::D;
    using I = typename L::I;
    using M = typename L::M;

    static constexpr double two_over_pi = 0x1.45f306dc9c883p-1;
    static constexpr double round_shift = 0x1.8p52;
    // pi/2 = part1 + part2 + part3 + (about 1e-37).
    static constexpr double part1 = 0x1.921fb54400000p0;
    static constexpr double part2 = 0x1.0b4611a600000p-34;
    static constexpr double part3 = 0x1.3198a2e037073p-69;
    // The main path's bound on |x|, as the bits of a positive double.
    static constexpr std::int64_t bound_bits = 0x4130000000000000;  // 2^20

    // fdlibm's __kernel_sin and __kernel_cos coefficients.
    static constexpr double s1 = -1.66666666666666324348e-01;
    static constexpr double s2 = 8.33333333332248946124e-03;
    static constexpr double s3 = -1.98412698298579493134e-04;
    static constexpr double s4 = 2.75573137070700676789e-06;
    static constexpr double s5 = -2.50507602534068634195e-08;
    static constexpr double s6 = 1.58969099521155010221e-10;
    static constexpr double c1 = 4.16666666666666019037e-02;
    static constexpr double c2 = -1.38888888888741095749e-03;
    static constexpr double c3 = 2.48015872894767294178e-05;
    static constexpr double c4 = -2.75573143513906633035e-07;
    static constexpr double c5 = 2.08757232129817482790e-09;
    static constexpr double c6 = -1.13596475577881948265e-11;

    // a - b as hi + lo exactly (Knuth's two-sum of a and -b: no condition
    // on the magnitudes).
    static void two_difference(D a, D b, D& hi, D& lo) noexcept {
        hi = L::sub(a, b);
        const D b_part = L::sub(a, hi);      // the b that hi took, as a - hi
        const D a_part = L::add(hi, b_part);  // the a that it took
        lo = L::add(L::sub(a, a_part), L::sub(b_part, b));
    }

    // sin(x) and cos(x) in `s` and `c`; `leave` set where x is off the main path.
    static void main(D x, D& s, D& c, M& leave) noexcept {
        const I magnitude = L::iand(L::bits(x), L::iset(0x7fffffffffffffff));
        leave = L::below(L::iset(bound_bits), magnitude);  // NaN's bits are above infinity's
        const D shifted = L::add(L::mul(x, L::set(two_over_pi)), L::set(round_shift));
        const I quadrant = L::bits(shifted);  // its low bits are n's
        const D n = L::sub(shifted, L::set(round_shift));

        const D a = L::sub(x, L::mul(n, L::set(part1)));
        D b_hi;
        D b_lo;
        two_difference(a, L::mul(n, L::set(part2)), b_hi, b_lo);
        const D lo = L::sub(b_lo, L::mul(n, L::set(part3)));
        D r;
        D r_tail;
        two_difference(b_hi, L::sub(L::set(0.0), lo), r, r_tail);

        const D z = L::mul(r, r);
        const D w = L::mul(z, z);
        // sin: r - ((z (tail/2 - v p) - tail) - v s1), v = z r.
        const D p = L::add(L::add(L::set(s2), L::mul(z, L::add(L::set(s3), L::mul(z, L::set(s4))))),
                           L::mul(L::mul(z, w), L::add(L::set(s5), L::mul(z, L::set(s6)))));
        const D v = L::mul(z, r);
        const D inner = L::sub(L::mul(z, L::sub(L::mul(L::set(0.5), r_tail), L::mul(v, p))), r_tail);
        const D sine = L::sub(r, L::sub(inner, L::mul(v, L::set(s1))));
        // cos: (1 - z/2) + (((1 - (1 - z/2)) - z/2) + (z q - r tail)).
        const D q = L::add(
            L::mul(z, L::add(L::set(c1), L::mul(z, L::add(L::set(c2), L::mul(z, L::set(c3)))))),
            L::mul(L::mul(w, w), L::add(L::set(c4), L::mul(z, L::add(L::set(c5), L::mul(z, L::set(c6)))))));
        const D half_z = L::mul(L::set(0.5), z);
        const D one_less = L::sub(L::set(1.0), half_z);
        const D cosine = L::add(one_less, L::add(L::sub(L::sub(L::set(1.0), one_less), half_z),
                                                 L::sub(L::mul(z, q), L::mul(r, r_tail))));

        // Quadrant n mod 4: 0 (sin r, cos r), 1 (cos r, -sin r), 2 (-sin r, -cos r), 3 (-cos r, sin r).
        const M odd = L::sign_mask(L::template shift_left<63>(quadrant));
        const I sin_sign = L::template shift_left<62>(L::iand(quadrant, L::iset(2)));
        const I cos_sign = L::template shift_left<62>(L::iand(L::iadd(quadrant, L::iset(1)), L::iset(2)));
        s = L::from_bits(L::ixor(L::bits(L::select(odd, cosine, sine)), sin_sign));
        c = L::from_bits(L::ixor(L::bits(L::select(odd, sine, cosine)), cos_sign));
    }
};

// A value on the main path for the last, partial block.
inline constexpr double sincos_padding = 0.5;

// sin_out[i], cos_out[i] = sin(x[i]), cos(x[i]) for i < n. Either output may
// be x itself.
template <class L>
inline void sincos_each(const double* x, double* sin_out, double* cos_out, std::size_t n) noexcept {
    using D = typename L::D;
    using M = typename L::M;
    constexpr int w = L::lanes;
    std::size_t i = 0;
    for (; i + w <= n; i += w) {
        const D v = L::load(x + i);
        D s;
        D c;
        M leave;
        SinCos<L>::main(v, s, c, leave);
        unsigned lanes = L::mask_bits(leave);
        if (lanes == 0) {
            L::store(sin_out + i, s);
            L::store(cos_out + i, c);
            continue;
        }
        double kept[w];
        L::store(kept, v);
        L::store(sin_out + i, s);
        L::store(cos_out + i, c);
        for (; lanes != 0; lanes &= lanes - 1) {
            const int k = __builtin_ctz(lanes);
            sin_out[i + k] = ::sin(kept[k]);
            cos_out[i + k] = ::cos(kept[k]);
        }
    }
    if (i < n) {
        double in[w];
        double s_block[w];
        double c_block[w];
        for (int k = 0; k < w; ++k) {
            in[k] = i + k < n ? x[i + k] : sincos_padding;
        }
        D s;
        D c;
        M leave;
        SinCos<L>::main(L::load(in), s, c, leave);
        L::store(s_block, s);
        L::store(c_block, c);
        const unsigned lanes = L::mask_bits(leave);
        for (std::size_t k = 0; i + k < n; ++k) {
            const bool off = ((lanes >> k) & 1U) != 0;
            sin_out[i + k] = off ? ::sin(in[k]) : s_block[k];
            cos_out[i + k] = off ? ::cos(in[k]) : c_block[k];
        }
    }
}

}  // namespace
}  // namespace siteamp::math::kernels
