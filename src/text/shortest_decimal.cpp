// The shortest decimal of a double, by the Schubfach method (R. Giulietti,
// "The Schubfach way to render doubles", 2020): the double's rounding interval
// is scaled by a power of ten chosen so that it holds at most one multiple of
// ten; that one, if there, is the shortest, and otherwise the nearer of the two
// integers around the scaled value. The scaled bounds come from one 126-bit
// power of ten (a generated table, exact to one unit from above) and are
// rounded to odd, which keeps every comparison with an integer exact. So the
// digits are those Python's own conversion finds: the shortest that read back
// to the same double and, of those, the closest (an even last digit on a tie).
// Subnormal numbers, rare here, take std::to_chars, which finds the same.
//
// The layout is Python's repr(): plain notation for decimal exponents from -4
// up to 15, "e" notation outside with a sign and at least two exponent digits,
// and ".0" after a whole number.
#include "text/shortest_decimal.hpp"

#include "text/pow10_table.hpp"

#include <array>
#include <bit>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <system_error>

namespace siteamp::text {

namespace {

__extension__ typedef unsigned __int128 uint128;

// value = digits * 10^exponent
struct Decimal {
    std::uint64_t digits;
    int exponent;
};

int floor_log10_pow2(int q) noexcept {
    return static_cast<int>((static_cast<std::int64_t>(q) * 661971961083) >> 41);
}

int floor_log10_three_quarters_pow2(int q) noexcept {
    return static_cast<int>((static_cast<std::int64_t>(q) * 661971961083 - 274743187321) >> 41);
}

int floor_log2_pow10(int e) noexcept {
    return static_cast<int>((static_cast<std::int64_t>(e) * 913124641741) >> 38);
}

// floor(g * cp / 2^128), with its lowest bit set when the rest is not (close to) zero.
std::uint64_t round_to_odd(std::uint64_t g_high, std::uint64_t g_low, std::uint64_t cp) noexcept {
    const uint128 low_product = static_cast<uint128>(g_low) * cp;
    const uint128 product = static_cast<uint128>(g_high) * cp + (low_product >> 64);
    const auto high = static_cast<std::uint64_t>(product >> 64);
    const auto rest = static_cast<std::uint64_t>(product);
    return high | (rest > 1 ? 1u : 0u);
}

// The shortest decimal in the rounding interval of c * 2^q (a normal double, c >= 2^52).
Decimal shortest(std::uint64_t c, int q) noexcept {
    const std::uint64_t open = c & 1;  // an odd significand's interval leaves out its bounds
    const std::uint64_t cb = c << 2;
    const std::uint64_t cbr = cb + 2;
    std::uint64_t cbl;
    int k;
    if (c != (std::uint64_t{1} << 52) || q == -1074) {
        cbl = cb - 2;
        k = floor_log10_pow2(q);
    } else {  // at a power of two the interval below is half as wide
        cbl = cb - 1;
        k = floor_log10_three_quarters_pow2(q);
    }
    const int h = q + floor_log2_pow10(-k) + 3;
    const std::uint64_t* g = pow10_table[k - pow10_table_min];
    const std::uint64_t vb = round_to_odd(g[0], g[1], cb << h);
    const std::uint64_t vbl = round_to_odd(g[0], g[1], cbl << h);
    const std::uint64_t vbr = round_to_odd(g[0], g[1], cbr << h);
    const std::uint64_t s = vb >> 2;
    const std::uint64_t sp10 = s / 10 * 10;
    const std::uint64_t tp10 = sp10 + 10;
    const bool lower_tens_in = vbl + open <= sp10 << 2;
    const bool upper_tens_in = (tp10 << 2) + open <= vbr;
    if (lower_tens_in != upper_tens_in) {
        return {lower_tens_in ? sp10 : tp10, k};
    }
    const std::uint64_t t = s + 1;
    const bool lower_in = vbl + open <= s << 2;
    const bool upper_in = (t << 2) + open <= vbr;
    if (lower_in != upper_in) {
        return {lower_in ? s : t, k};
    }
    const std::uint64_t middle = (s + t) << 1;
    const bool take_lower = vb < middle || (vb == middle && (s & 1) == 0);
    return {take_lower ? s : t, k};
}

char* write_special(double value, char* out) noexcept {
    if (std::isnan(value)) {
        std::memcpy(out, "nan", 3);
        return out + 3;
    }
    if (std::signbit(value)) {
        *out++ = '-';
    }
    std::memcpy(out, "inf", 3);
    return out + 3;
}

char* write_exponent(int exponent, char* out) noexcept {
    *out++ = 'e';
    *out++ = exponent < 0 ? '-' : '+';
    unsigned magnitude = static_cast<unsigned>(exponent < 0 ? -exponent : exponent);
    if (magnitude >= 100) {
        *out++ = static_cast<char>('0' + magnitude / 100);
        magnitude %= 100;
    }
    *out++ = static_cast<char>('0' + magnitude / 10);
    *out++ = static_cast<char>('0' + magnitude % 10);
    return out;
}

// Digits (no leading or trailing zeros) and the decimal point's place: the value is 0.d1d2... * 10^point.
struct DigitString {
    char buffer[24];
    int first;  // where the digits start in buffer
    int count;
    int point;

    const char* digits() const noexcept { return buffer + first; }
};

// "00", "01", ..., "99".
constexpr auto digit_pairs = [] {
    std::array<char, 200> pairs{};
    for (int k = 0; k < 100; ++k) {
        pairs[static_cast<std::size_t>(2 * k)] = static_cast<char>('0' + k / 10);
        pairs[static_cast<std::size_t>(2 * k + 1)] = static_cast<char>('0' + k % 10);
    }
    return pairs;
}();

DigitString digit_string(Decimal decimal) noexcept {
    DigitString result;
    char* const end = result.buffer + sizeof result.buffer;
    char* start = end;
    // Eight low digits and the rest, each in 32 bits: two short chains of divisions, not one long one.
    std::uint64_t digits = decimal.digits;
    if (digits >= 100'000'000) {
        const std::uint64_t high = digits / 100'000'000;
        auto low = static_cast<std::uint32_t>(digits - high * 100'000'000);
        for (int pair = 0; pair < 4; ++pair) {
            const std::uint32_t rest = low / 100;
            start -= 2;
            std::memcpy(start, &digit_pairs[2 * (low - rest * 100)], 2);
            low = rest;
        }
        digits = high;
    }
    // A double's decimal has at most 18 digits (10^17, rounded up from 17 nines), so the rest is
    // at most 10^10 / 10 and fits in 32 bits.
    auto remaining = static_cast<std::uint32_t>(digits);
    while (remaining >= 100) {
        const std::uint32_t rest = remaining / 100;
        start -= 2;
        std::memcpy(start, &digit_pairs[2 * (remaining - rest * 100)], 2);
        remaining = rest;
    }
    if (remaining >= 10) {
        start -= 2;
        std::memcpy(start, &digit_pairs[2 * remaining], 2);
    } else {
        *--start = static_cast<char>('0' + remaining);
    }
    const auto length = static_cast<int>(end - start);
    int count = length;
    while (count > 1 && start[count - 1] == '0') {
        --count;
    }
    result.first = static_cast<int>(start - result.buffer);
    result.count = count;
    result.point = decimal.exponent + length;
    return result;
}

// The digits of a subnormal number, from std::to_chars in scientific notation.
DigitString subnormal_digits(double magnitude) noexcept {
    DigitString result{};
    char scientific[32];
    const std::to_chars_result converted =
        std::to_chars(scientific, scientific + sizeof scientific, magnitude, std::chars_format::scientific);
    const char* cursor = scientific;
    for (; cursor < converted.ptr && *cursor != 'e'; ++cursor) {
        if (*cursor != '.') {
            result.buffer[result.count++] = *cursor;
        }
    }
    int exponent = 0;
    std::from_chars(cursor + 1 + (cursor[1] == '+'), converted.ptr, exponent);
    result.point = exponent + 1;
    return result;
}

char* write_layout(const DigitString& d, char* out) noexcept {
    const int count = d.count;
    const int point = d.point;
    const char* digits = d.digits();
    if (point <= -4 || point > 16) {
        *out++ = digits[0];
        if (count > 1) {
            *out++ = '.';
            std::memcpy(out, digits + 1, static_cast<std::size_t>(count - 1));
            out += count - 1;
        }
        return write_exponent(point - 1, out);
    }
    if (point <= 0) {
        *out++ = '0';
        *out++ = '.';
        for (int zero = point; zero < 0; ++zero) {
            *out++ = '0';
        }
        std::memcpy(out, digits, static_cast<std::size_t>(count));
        return out + count;
    }
    if (point >= count) {
        std::memcpy(out, digits, static_cast<std::size_t>(count));
        out += count;
        for (int zero = count; zero < point; ++zero) {
            *out++ = '0';
        }
        *out++ = '.';
        *out++ = '0';
        return out;
    }
    std::memcpy(out, digits, static_cast<std::size_t>(point));
    out += point;
    *out++ = '.';
    std::memcpy(out, digits + point, static_cast<std::size_t>(count - point));
    return out + (count - point);
}

}  // namespace

char* write_shortest(double value, char* out) noexcept {
    const auto bits = std::bit_cast<std::uint64_t>(value);
    const auto biased = static_cast<int>((bits >> 52) & 0x7ff);
    const std::uint64_t fraction = bits & ((std::uint64_t{1} << 52) - 1);
    if (biased == 0x7ff) {
        return write_special(value, out);
    }
    if (bits >> 63) {
        *out++ = '-';
    }
    if (biased == 0) {
        if (fraction == 0) {
            std::memcpy(out, "0.0", 3);
            return out + 3;
        }
        return write_layout(subnormal_digits(std::fabs(value)), out);
    }
    const std::uint64_t c = (std::uint64_t{1} << 52) | fraction;
    const int q = biased - 1075;
    // A whole number below 2^53 is its own shortest decimal.
    if (q < 0 && q > -53 && (c & ((std::uint64_t{1} << -q) - 1)) == 0) {
        return write_layout(digit_string({c >> -q, 0}), out);
    }
    return write_layout(digit_string(shortest(c, q)), out);
}

}  // namespace siteamp::text
