// Bit-for-bit comparison of a target's kernels with the C library: the
// fixed battery of the self-check and the pseudo-random arguments of the
// tests and the soak tool.
#include <math.h>

#include <bit>
#include <cfloat>
#include <cstdint>
#include <algorithm>
#include <cstring>
#include <numbers>

#include "math/targets.hpp"
#include "math/verify.hpp"
#include "math/vector_math.hpp"

namespace siteamp::math {

namespace {

double from_bits(std::uint64_t b) noexcept { return std::bit_cast<double>(b); }
std::uint64_t to_bits(double v) noexcept { return std::bit_cast<std::uint64_t>(v); }

// splitmix64: small, fast and good enough to spread arguments.
class Random {
public:
    explicit Random(std::uint64_t seed) noexcept : state_(seed) {}
    std::uint64_t next() noexcept {
        std::uint64_t z = (state_ += 0x9e3779b97f4a7c15);
        z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9;
        z = (z ^ (z >> 27)) * 0x94d049bb133111eb;
        return z ^ (z >> 31);
    }
    // Uniform in [0, 1).
    double unit() noexcept { return static_cast<double>(next() >> 11) * 0x1p-53; }
    double uniform(double lo, double hi) noexcept { return lo + (hi - lo) * unit(); }
    // A positive double with a uniform exponent in [lo, hi] and a random
    // mantissa.
    double log_uniform(int lo, int hi) noexcept {
        const auto span = static_cast<std::uint64_t>(hi - lo + 1);
        const int e = lo + static_cast<int>(next() % span);
        const double m = 1.0 + unit();
        return ldexp(m, e);
    }
    std::uint64_t below(std::uint64_t n) noexcept { return next() % n; }

private:
    std::uint64_t state_;
};

// Arguments are gathered in blocks and then run through both paths.
class Comparison {
public:
    Comparison(Function f, const Kernels& kernels, Random& random) noexcept
        : f_(f), kernels_(kernels), random_(random) {}

    void add(double x, double y = 0.0) noexcept {
        x_[count_] = x;
        y_[count_] = y;
        if (++count_ == block) {
            flush();
        }
    }

    void flush() noexcept {
        // Lengths that are not a multiple of the lanes exercise the last,
        // partial block; every other block is computed in place.
        std::size_t start = 0;
        while (start < count_) {
            const std::size_t n = std::min(count_ - start, block - random_.below(8));
            run(start, n);
            start += n;
        }
        count_ = 0;
    }

    const CheckResult& result() const noexcept { return result_; }

private:
    static constexpr std::size_t block = 1024;

    void run(std::size_t start, std::size_t n) noexcept {
        const double* x = x_ + start;
        const double* y = y_ + start;
        const bool in_place = (runs_++ & 1) != 0;
        double* out = out_;
        if (in_place) {
            std::memcpy(out_, x, n * sizeof(double));
        }
        switch (f_) {
            case Function::exp:
                kernels_.exp(in_place ? out : x, out, n);
                break;
            case Function::log:
                kernels_.log(in_place ? out : x, out, n);
                break;
            case Function::pow:
                // The three ways of giving the arguments take turns.
                if (runs_ % 3 == 0) {
                    kernels_.pow(in_place ? out : x, y, out, n);
                } else if (runs_ % 3 == 1) {
                    broadcast_y(x, y[0], n);
                } else {
                    broadcast_x(x[0], y, n);
                }
                break;
        }
        if (f_ != Function::pow || runs_ % 3 == 0) {
            for (std::size_t i = 0; i < n; ++i) {
                compare(x[i], y[i], out[i]);
            }
        }
    }

    void broadcast_y(const double* x, double y, std::size_t n) noexcept {
        kernels_.pow_y(x, y, out_, n);
        for (std::size_t i = 0; i < n; ++i) {
            compare(x[i], y, out_[i]);
        }
    }

    void broadcast_x(double x, const double* y, std::size_t n) noexcept {
        kernels_.pow_x(x, y, out_, n);
        for (std::size_t i = 0; i < n; ++i) {
            compare(x, y[i], out_[i]);
        }
    }

    void compare(double x, double y, double got) noexcept {
        double expected = 0.0;
        switch (f_) {
            case Function::exp:
                expected = ::exp(x);
                break;
            case Function::log:
                expected = ::log(x);
                break;
            case Function::pow:
                expected = ::pow(x, y);
                break;
        }
        ++result_.tested;
        if (to_bits(expected) != to_bits(got)) {
            if (result_.mismatches++ == 0) {
                result_.x = x;
                result_.y = y;
                result_.expected = expected;
                result_.got = got;
            }
        }
    }

    Function f_;
    const Kernels& kernels_;
    Random& random_;
    std::size_t count_ = 0;
    std::uint64_t runs_ = 0;
    CheckResult result_;
    double x_[block];
    double y_[block];
    double out_[block];
};

// x and its neighbours, both signs.
template <class Add>
void around(double x, Add add) {
    for (double v : {x, -x}) {
        add(nextafter(nextafter(v, -INFINITY), -INFINITY));
        add(nextafter(v, -INFINITY));
        add(v);
        add(nextafter(v, INFINITY));
        add(nextafter(nextafter(v, INFINITY), INFINITY));
    }
}

constexpr double specials[] = {0.0, -0.0, INFINITY, -INFINITY, NAN, -NAN, DBL_MIN, DBL_MAX, DBL_TRUE_MIN,
                               -DBL_TRUE_MIN, 1.0, -1.0, 0x1p-1030, 2.0, 0.5};

// Arguments on which the library's FMA build differs from its other builds
// (found by comparing the two): a self-check that meets another build fails
// on each function, not only by chance.
constexpr double exp_other_builds[] = {-0x1.08545c0fef74fp+8, -0x1.1f5e95351c3dcp+2, -0x1.a52211470ada3p+8,
                                       -0x1.32e4ff85993fep+2, -0x1.4119b5df326aap+2};
constexpr double log_other_builds[] = {0x1.3942a16fb7415p-1, 0x1.0adfc62a16e2bp+2, 0x1.2720aa1a5d47fp+4,
                                       0x1.9c2d2661bdfcfp+4};
constexpr double pow_other_builds[][2] = {{0x1.992edda5288a6p+1, 0x1.3a99c426fbca8p+0},
                                          {0x1.f197f020ee091p-409, -0x1.987bbcbfdd7e5p-15},
                                          {0x1.e4e7f469a0c68p-1, 0x1.6f7a3bdd75fa6p+0},
                                          {0x1.f6d2fea905aeep+357, 0x1.0f9b10ef0485bp-7}};

void exp_battery(Comparison& c) {
    for (double x : exp_other_builds) {
        c.add(x);
    }
    constexpr double step = std::numbers::ln2 / 128;  // one table index
    // Every index, at several magnitudes and both signs, with offsets inside
    // an index and at the rounding boundary between two.
    for (int k = -1024; k < 1024; ++k) {
        const double base = k * step;
        for (double offset : {0.0, 0.25 * step, 0.5 * step, -0.5 * step}) {
            c.add(base + offset);
            c.add(nextafter(base + offset, INFINITY));
            c.add(nextafter(base + offset, -INFINITY));
        }
    }
    for (int k = 0; k < 256; ++k) {
        c.add(511.0 - k * step);
        c.add(-511.0 + k * step);
        c.add(700.0 + k * step * 0.07);
        c.add(-700.0 - k * step * 0.17);
    }
    // The main path's bounds (|x| below 2^-54, 512 and beyond), overflow and
    // underflow thresholds, the subnormal results.
    for (double b : {0x1p-54, 512.0, 1024.0, 709.782712893384, 708.3964185322641, 745.1332191019411, 1.0}) {
        around(b, [&](double v) { c.add(v); });
    }
    for (double v : specials) {
        c.add(v);
    }
}

void log_battery(Comparison& c) {
    for (double x : log_other_builds) {
        c.add(x);
    }
    constexpr std::uint64_t offset = 0x3fe6000000000000;
    // Every index in several binades, at the start, middle and end of it.
    for (std::int64_t e : {-1021, -60, -3, -2, -1, 0, 1, 2, 3, 60, 1021}) {
        for (std::uint64_t i = 0; i < 128; ++i) {
            for (std::uint64_t low : {std::uint64_t{0}, std::uint64_t{1} << 44, (std::uint64_t{1} << 45) - 1}) {
                const std::uint64_t bits = offset + (i << 45) + low + (static_cast<std::uint64_t>(e) << 52);
                if ((bits >> 52) >= 1 && (bits >> 52) < 0x7ff) {
                    c.add(from_bits(bits));
                }
            }
        }
    }
    // The near-1 branch's bounds, the normal range's, and specials.
    for (std::uint64_t b : {std::uint64_t{0x3fee000000000000}, std::uint64_t{0x3ff1090000000000},
                            std::uint64_t{0x0010000000000000}, std::uint64_t{0x7ff0000000000000},
                            std::uint64_t{0x3ff0000000000000}}) {
        for (std::uint64_t d = 0; d < 3; ++d) {
            c.add(from_bits(b + d));
            c.add(from_bits(b - 1 - d));
        }
    }
    for (double v : specials) {
        c.add(v);
    }
}

void pow_battery(Comparison& c) {
    for (const auto& xy : pow_other_builds) {
        c.add(xy[0], xy[1]);
    }
    constexpr std::uint64_t offset = 0x3fe6955500000000;
    constexpr double ys[] = {1.18, -0.4, 0.846, -0.484947178274669, 0.501182975301589, 2.5, -1.7};
    // Every index of the log table, in several binades.
    for (std::int64_t e : {-1000, -5, -1, 0, 1, 5, 1000}) {
        for (std::uint64_t i = 0; i < 128; ++i) {
            for (std::uint64_t low : {std::uint64_t{0}, std::uint64_t{1} << 44, (std::uint64_t{1} << 45) - 1}) {
                const std::uint64_t bits = offset + (i << 45) + low + (static_cast<std::uint64_t>(e) << 52);
                for (double y : ys) {
                    c.add(from_bits(bits), e > 100 || e < -100 ? y * 0.1 : y);
                }
            }
        }
    }
    // Every index of the exp table: y log 2 = k ln2 / 128, and halfway
    // between two indices.
    for (int k = -2048; k < 2048; ++k) {
        c.add(2.0, k / 128.0);
        c.add(2.0, (k + 0.5) / 128.0);
    }
    // y at the bounds of its main path (|y| in [2^-65, 2^63)), x at those of
    // the positive normal numbers, x = 1, negative x with integral and
    // non-integral y, zeros, infinities and NaNs.
    around(0x1p-65, [&](double y) {
        c.add(1.5, y);
        c.add(0.75, y);
    });
    around(0x1p63, [&](double y) {
        c.add(1.0 + 0x1p-52, y);
        c.add(1.0 - 0x1p-53, y);
    });
    around(DBL_MIN, [&](double x) {
        c.add(x, 0.5);
        c.add(x, -0.25);
    });
    around(1.0, [&](double x) {
        c.add(x, 3.0);
        c.add(x, 1.18);
    });
    for (double x : {-2.0, -0.5, -3.0, -1.0}) {
        for (double y : {2.0, 3.0, -3.0, 0.5, 1.18, 1e300}) {
            c.add(x, y);
        }
    }
    for (double x : specials) {
        for (double y : specials) {
            c.add(x, y);
        }
    }
    // y log(x) at the bounds of the exp main path: 2^-54, 512, and the
    // overflow and underflow thresholds.
    for (double target : {512.0, -512.0, 0x1p-54, -0x1p-54, 709.782712893384, -745.1332191019411, 1024.0}) {
        const double y = target / std::numbers::ln2;
        around(y, [&](double v) { c.add(2.0, v); });
        const double y10 = target / std::numbers::ln10;
        around(y10, [&](double v) { c.add(10.0, v); });
    }
}

// One pseudo-random argument: a third over the whole double range (any bit
// pattern), a third over the function's main range, a third where the
// models use it.
void random_argument(Function f, Random& r, Comparison& c) {
    const std::uint64_t kind = r.below(3);
    switch (f) {
        case Function::exp:
            if (kind == 0) {
                c.add(from_bits(r.next()));
            } else if (kind == 1) {
                c.add(r.uniform(-746.0, 710.0));
            } else {
                c.add(r.uniform(-12.0, 12.0));
            }
            break;
        case Function::log:
            if (kind == 0) {
                c.add(from_bits(r.next()));
            } else if (kind == 1) {
                c.add(r.log_uniform(-1074, 1023));
            } else if (r.below(4) == 0) {
                c.add(r.uniform(0.92, 1.08));  // around the branch near 1
            } else {
                c.add(r.uniform(0.02, 40.0));
            }
            break;
        case Function::pow:
            if (kind == 0) {
                c.add(from_bits(r.next()), r.below(2) ? from_bits(r.next()) : r.uniform(-8.0, 8.0));
            } else if (kind == 1) {
                const double y = r.log_uniform(-70, 12);
                c.add(r.log_uniform(-1022, 1023), r.below(2) ? y : -y);
            } else {
                c.add(r.uniform(0.03, 4.0), r.uniform(-2.5, 2.5));
            }
            break;
    }
}

}  // namespace

CheckResult compare_kernels(Function f, const Kernels& kernels, std::uint64_t count, std::uint64_t seed,
                            bool with_battery) noexcept {
    Random random(seed);
    // The block buffers (24 KiB) live on the stack: nothing is allocated.
    Comparison c(f, kernels, random);
    if (with_battery) {
        switch (f) {
            case Function::exp:
                exp_battery(c);
                break;
            case Function::log:
                log_battery(c);
                break;
            case Function::pow:
                pow_battery(c);
                break;
        }
    }
    for (std::uint64_t i = 0; i < count; ++i) {
        random_argument(f, random, c);
    }
    c.flush();
    return c.result();
}

}  // namespace siteamp::math
