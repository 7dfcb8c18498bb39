// exp, log and pow several lanes at a time, giving lane for lane the bits of
// the C library's FMA build of each (GNU C Library 2.28 and later, the build
// its ifunc picks on a CPU with FMA and AVX2). The operation sequences follow
// that build's machine code: which multiply-adds are fused there was read
// from the disassembly, so every fma below stands where the library has one
// and every other operation is rounded on its own (these units are compiled
// with -ffp-contract=off).
//
// The library's main paths (and log's branch near 1) are done in lanes. A
// lane whose argument leaves them (specials, overflow and underflow regions,
// subnormals, pow's x <= 0 and extreme y) gets the scalar library call
// instead, after the vector result has been stored.
//
// Templates over a lane type (Avx2Lanes, Avx512Lanes), instantiated only in
// the translation unit of that target; all of it has internal linkage, so no
// function compiled for one CPU can be merged with another unit's copy and
// then run on a CPU without those instructions.
#pragma once

#include <math.h>

#include <cstddef>
#include <cstdint>

#include "math/libm_tables.hpp"

namespace siteamp::math::kernels {
namespace {

namespace data = siteamp::math::libm;

// The main path of exp is taken for top12(|x|) in [top12(0x1p-54), top12(512)).
inline constexpr std::int64_t exp_lowest_top = 0x3c9;
inline constexpr std::int64_t exp_top_span = 0x3f;

// 0x1.8p52: (bits of 0x1.8p52 + k) - 0x1.8p52 is k, for |k| < 2^51.
inline constexpr std::int64_t magic_bits = 0x4338000000000000;
inline constexpr double magic = 0x1.8p52;

template <class L>
struct Ops : L {
    using D = typename L::D;
    using I = typename L::I;
    using M = typename L::M;
    using L::add, L::sub, L::mul, L::fma, L::fms, L::set, L::iset, L::bits, L::from_bits;
    using L::iadd, L::isub, L::iand, L::ixor, L::below, L::either;

    // The arithmetic right shift by 52 of a 64-bit integer (its top 12 bits,
    // sign extended), as a double.
    static D top12_signed_as_double(I t) noexcept {
        const I u = L::template shift_right<52>(t);
        const I k = isub(ixor(u, iset(0x800)), iset(0x800));
        return sub(from_bits(iadd(k, iset(magic_bits))), set(magic));
    }

    // Whether top12(v) & 0x7ff lies outside [lowest, lowest + span).
    static M exponent_outside(D v, std::int64_t lowest, std::int64_t span) noexcept {
        const I top = iand(L::template shift_right<52>(bits(v)), iset(0x7ff));
        return below(iset(span - 1), isub(top, iset(lowest)));
    }

    // exp(x + xtail) on the main path, with the reduction of exp and pow's
    // exp_inline: scale + scale * tmp.
    static D exp_main(D x, D xtail, bool with_tail) noexcept {
        const auto& e = data::exp_data;
        D kd = fma(x, set(e.invln2N), set(e.shift));
        const I ki = bits(kd);
        kd = sub(kd, set(e.shift));
        D r = fma(kd, set(e.negln2hiN), x);
        r = fma(kd, set(e.negln2loN), r);
        if (with_tail) {
            r = add(r, xtail);
        }
        const I idx = L::template shift_left<1>(iand(ki, iset(data::table_size - 1)));
        const I top = L::template shift_left<52 - data::table_bits>(ki);
        D tail;
        D entry_scale;
        L::gather_pair(reinterpret_cast<const double*>(e.tab), idx, tail, entry_scale);
        const I sbits = iadd(bits(entry_scale), top);
        const D r2 = mul(r, r);
        const D p23 = fma(r, set(e.poly[1]), set(e.poly[0]));
        const D p45 = fma(r, set(e.poly[3]), set(e.poly[2]));
        D tmp = add(tail, r);
        tmp = fma(p23, r2, tmp);
        const D r4 = mul(r2, r2);
        tmp = fma(r4, p45, tmp);
        const D scale = from_bits(sbits);
        return fma(scale, tmp, scale);
    }

    static D exp(D x, M& leave) noexcept {
        leave = exponent_outside(x, exp_lowest_top, exp_top_span);
        return exp_main(x, x, false);
    }

    // log on its near-1 branch, x in [1 - 0x1p-4, 1 + 0x1.09p-4): r = x - 1
    // split into rhi + rlo (rhi with 26 bits) for an exact r^2 / 2.
    static D log_near_one(D x) noexcept {
        const auto& b = data::log_data.poly1;
        const D r = sub(x, set(1.0));
        const D r2 = mul(r, r);
        const D r3 = mul(r, r2);
        const D t1 = fma(r2, set(b[3]), fma(r, set(b[2]), set(b[1])));
        const D t4 = fma(r2, set(b[6]), fma(r, set(b[5]), set(b[4])));
        D t7 = fma(r2, set(b[9]), fma(r, set(b[8]), set(b[7])));
        t7 = fma(r3, set(b[10]), t7);
        const D u = fma(t7, r3, t4);
        const D v = fma(u, r3, t1);
        // rhi = r + w - w with w = r * 2^27: the library fuses both steps.
        const D rhi = fma(set(-0x1p27), r, fma(r, set(0x1p27), r));
        const D rlo = sub(r, rhi);
        const D rhi2 = mul(rhi, rhi);
        const D hi = fma(rhi2, set(b[0]), r);
        D lo = fma(rhi2, set(b[0]), sub(r, hi));
        lo = fma(mul(set(b[0]), rlo), add(r, rhi), lo);
        const D y = fma(v, r3, lo);
        return add(hi, y);
    }

    static D log(D x, M& leave) noexcept {
        const auto& g = data::log_data;
        constexpr std::int64_t near_one_low = 0x3fee000000000000;        // 1 - 0x1p-4
        constexpr std::int64_t near_one_span = 0x3ff1090000000000 - near_one_low;  // to 1 + 0x1.09p-4
        constexpr std::int64_t offset = 0x3fe6000000000000;
        const I ix = bits(x);
        // top16 outside [0x0010, 0x7ff0): zero, negative, subnormal,
        // infinite or NaN.
        const I top16 = L::template shift_right<48>(ix);
        leave = below(iset(0x7ff0 - 0x0010 - 1), isub(top16, iset(0x0010)));
        const M near_one = below(isub(ix, iset(near_one_low)), iset(near_one_span));

        const I tmp = isub(ix, iset(offset));
        const I i = iand(L::template shift_right<52 - data::table_bits>(tmp), iset(data::table_size - 1));
        const I entry = L::template shift_left<1>(i);  // two doubles an entry
        const D kd = top12_signed_as_double(tmp);
        const I iz = isub(ix, iand(tmp, iset(static_cast<std::int64_t>(0xfff0000000000000))));
        D invc;
        D logc;
        L::gather_pair(&g.tab[0].invc, entry, invc, logc);
        const D z = from_bits(iz);
        const D w = fma(kd, set(g.ln2hi), logc);
        const D r = fma(z, invc, set(-1.0));
        const D hi = add(w, r);
        D lo = sub(w, hi);
        lo = add(lo, r);
        lo = fma(kd, set(g.ln2lo), lo);
        const D r2 = mul(r, r);
        const D r3 = mul(r, r2);
        const D p12 = fma(r, set(g.poly[2]), set(g.poly[1]));
        const D p34 = fma(r, set(g.poly[4]), set(g.poly[3]));
        const D s = fma(r2, set(g.poly[0]), lo);
        const D q = fma(p34, r2, p12);
        const D t = fma(r3, q, s);
        const D y = add(t, hi);
        if (L::mask_bits(near_one) == 0) {
            return y;
        }
        return L::select(near_one, log_near_one(x), y);
    }

    // pow(x, y) = exp(y log(x)), in two halves: log(x) as hi + lo with some
    // 15 bits beyond the double (the half that a broadcast x shares between
    // lanes), then exp of y times it.
    struct Log {
        D hi;
        D lo;
        M leave;  // x is not a positive normal number
    };

    static Log pow_log(D x) noexcept {
        const auto& g = data::pow_log_data;
        constexpr std::int64_t offset = 0x3fe6955500000000;
        const I ix = bits(x);
        const I topx = L::template shift_right<52>(ix);
        Log out;
        out.leave = below(iset(0x7ff - 0x001 - 1), isub(topx, iset(0x001)));

        const I tmp = isub(ix, iset(offset));
        const I i = iand(L::template shift_right<52 - data::table_bits>(tmp), iset(data::table_size - 1));
        const I entry = L::template shift_left<2>(i);  // four doubles an entry
        const D kd = top12_signed_as_double(tmp);
        const I iz = isub(ix, iand(tmp, iset(static_cast<std::int64_t>(0xfff0000000000000))));
        const D z = from_bits(iz);
        D invc;
        D logc;
        D logctail;
        L::gather_triple(&g.tab[0].invc, entry, invc, logc, logctail);
        const D t1 = fma(kd, set(g.ln2hi), logc);
        const D lo1 = fma(kd, set(g.ln2lo), logctail);
        const D r = fma(z, invc, set(-1.0));
        const D ar = mul(r, set(g.poly[0]));
        const D p12 = fma(r, set(g.poly[2]), set(g.poly[1]));
        const D p34 = fma(r, set(g.poly[4]), set(g.poly[3]));
        const D p56 = fma(r, set(g.poly[6]), set(g.poly[5]));
        const D t2 = add(t1, r);
        const D ar2 = mul(r, ar);
        const D ar3 = mul(r, ar2);
        const D lo2 = add(sub(t1, t2), r);
        const D lo3 = fms(ar, r, ar2);
        const D hi = add(t2, ar2);
        const D lo4 = add(sub(t2, hi), ar2);
        const D q1 = fma(p56, ar2, p34);
        const D q2 = fma(ar2, q1, p12);
        D lo = add(lo1, lo2);
        lo = add(lo, lo3);
        lo = add(lo, lo4);
        lo = fma(ar3, q2, lo);
        out.hi = add(hi, lo);
        out.lo = add(sub(hi, out.hi), lo);
        return out;
    }

    static D pow_exp(D y, const Log& log_x, M& leave) noexcept {
        // |y| outside [0x1p-65, 0x1p63), or NaN.
        leave = either(log_x.leave, exponent_outside(y, 0x3be, 0x43e - 0x3be));
        // y log(x) = ehi + elo, then exp of it.
        const D ehi = mul(y, log_x.hi);
        const D elo = fma(y, log_x.lo, fms(y, log_x.hi, ehi));
        leave = either(leave, exponent_outside(ehi, exp_lowest_top, exp_top_span));
        return exp_main(ehi, elo, true);
    }

    static D pow(D x, D y, M& leave) noexcept { return pow_exp(y, pow_log(x), leave); }
};

// Where the arguments come from: an array, or one value for every element.
struct FromArray {
    const double* p;
    template <class L>
    typename L::D load(std::size_t i) const noexcept { return L::load(p + i); }
    double at(std::size_t i) const noexcept { return p[i]; }
};
struct Broadcast {
    double v;
    template <class L>
    typename L::D load(std::size_t) const noexcept { return L::set(v); }
    double at(std::size_t) const noexcept { return v; }
};

// Padding for the last, partial block: arguments on every main path.
inline constexpr double padding = 1.5;

// out[i] = f(a[i]) for i < n, lanes at a time, with f_scalar for the lanes
// that leave the main path. out may be the argument array itself.
template <class L, class F, class S>
inline void each(const double* a, double* out, std::size_t n, F f, S f_scalar) noexcept {
    using D = typename L::D;
    using M = typename L::M;
    constexpr int w = L::lanes;
    std::size_t i = 0;
    for (; i + w <= n; i += w) {
        const D x = L::load(a + i);
        M leave;
        const D y = f(x, leave);
        unsigned lanes = L::mask_bits(leave);
        if (lanes == 0) {
            L::store(out + i, y);
            continue;
        }
        double kept[w];
        L::store(kept, x);
        L::store(out + i, y);
        for (; lanes != 0; lanes &= lanes - 1) {
            const int k = __builtin_ctz(lanes);
            out[i + k] = f_scalar(kept[k]);
        }
    }
    if (i < n) {
        double in[w];
        double result[w];
        for (int k = 0; k < w; ++k) {
            in[k] = i + k < n ? a[i + k] : padding;
        }
        M leave;
        L::store(result, f(L::load(in), leave));
        const unsigned lanes = L::mask_bits(leave);
        for (std::size_t k = 0; i + k < n; ++k) {
            out[i + k] = (lanes >> k) & 1 ? f_scalar(in[k]) : result[k];
        }
    }
}

// The lanes' pow(x, y); for one x shared by every element, its logarithm
// is computed once (the same operations on the same operand).
template <class L, class X>
struct PowOf {
    explicit PowOf(const X&) noexcept {}
    typename L::D operator()(const X& xs, std::size_t i, typename L::D y, typename L::M& leave) const noexcept {
        return Ops<L>::pow(xs.template load<L>(i), y, leave);
    }
};
template <class L>
struct PowOf<L, Broadcast> {
    typename Ops<L>::Log log_x;
    explicit PowOf(const Broadcast& xs) noexcept : log_x(Ops<L>::pow_log(L::set(xs.v))) {}
    typename L::D operator()(const Broadcast&, std::size_t, typename L::D y, typename L::M& leave) const noexcept {
        return Ops<L>::pow_exp(y, log_x, leave);
    }
};

template <class L, class X, class Y>
inline void pow_each(X xs, Y ys, double* out, std::size_t n) noexcept {
    using D = typename L::D;
    using M = typename L::M;
    constexpr int w = L::lanes;
    const PowOf<L, X> pow_of(xs);
    std::size_t i = 0;
    for (; i + w <= n; i += w) {
        const D x = xs.template load<L>(i);
        const D y = ys.template load<L>(i);
        M leave;
        const D z = pow_of(xs, i, y, leave);
        unsigned lanes = L::mask_bits(leave);
        if (lanes == 0) {
            L::store(out + i, z);
            continue;
        }
        double kept_x[w];
        double kept_y[w];
        L::store(kept_x, x);
        L::store(kept_y, y);
        L::store(out + i, z);
        for (; lanes != 0; lanes &= lanes - 1) {
            const int k = __builtin_ctz(lanes);
            out[i + k] = ::pow(kept_x[k], kept_y[k]);
        }
    }
    if (i < n) {
        double in_x[w];
        double in_y[w];
        double result[w];
        for (int k = 0; k < w; ++k) {
            in_x[k] = i + k < n ? xs.at(i + k) : padding;
            in_y[k] = i + k < n ? ys.at(i + k) : padding;
        }
        M leave;
        L::store(result, Ops<L>::pow(L::load(in_x), L::load(in_y), leave));
        const unsigned lanes = L::mask_bits(leave);
        for (std::size_t k = 0; i + k < n; ++k) {
            out[i + k] = (lanes >> k) & 1 ? ::pow(in_x[k], in_y[k]) : result[k];
        }
    }
}

// The kernels of one target, as the function table of that target.
template <class L>
struct Target {
    static void exp(const double* x, double* out, std::size_t n) noexcept {
        each<L>(x, out, n, [](typename L::D v, typename L::M& m) { return Ops<L>::exp(v, m); },
                [](double v) { return ::exp(v); });
    }
    static void log(const double* x, double* out, std::size_t n) noexcept {
        each<L>(x, out, n, [](typename L::D v, typename L::M& m) { return Ops<L>::log(v, m); },
                [](double v) { return ::log(v); });
    }
    static void pow(const double* x, const double* y, double* out, std::size_t n) noexcept {
        pow_each<L>(FromArray{x}, FromArray{y}, out, n);
    }
    static void pow_y(const double* x, double y, double* out, std::size_t n) noexcept {
        pow_each<L>(FromArray{x}, Broadcast{y}, out, n);
    }
    static void pow_x(double x, const double* y, double* out, std::size_t n) noexcept {
        pow_each<L>(Broadcast{x}, FromArray{y}, out, n);
    }
};

}  // namespace
}  // namespace siteamp::math::kernels
