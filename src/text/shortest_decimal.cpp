// The digits come from std::to_chars, which gives the shortest digit string
// that reads back to the same double (the closest one when several are as
// short), as Python's own conversion does. Only the layout is Python's: plain
// notation for decimal exponents from -4 up to 15, "e" notation outside with
// a sign and at least two exponent digits, and ".0" after a whole number.
#include "text/shortest_decimal.hpp"

#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>
#include <system_error>

namespace siteamp::text {

namespace {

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

}  // namespace

char* write_shortest(double value, char* out) noexcept {
    if (!std::isfinite(value)) {
        return write_special(value, out);
    }
    // Scientific notation: [-]d[.ddd]e(+|-)xx, at most 24 characters.
    char scientific[32];
    const std::to_chars_result converted =
        std::to_chars(scientific, scientific + sizeof scientific, value, std::chars_format::scientific);
    if (converted.ec != std::errc{}) {  // cannot happen with room for 32 characters
        return write_special(std::numeric_limits<double>::quiet_NaN(), out);
    }
    const char* cursor = scientific;
    if (*cursor == '-') {
        *out++ = '-';
        ++cursor;
    }
    char digits[20];
    int count = 0;
    for (; *cursor != 'e'; ++cursor) {
        if (*cursor != '.') {
            digits[count++] = *cursor;
        }
    }
    ++cursor;  // past 'e'
    const bool negative_exponent = *cursor == '-';
    ++cursor;  // past the exponent's sign
    int exponent = 0;
    for (; cursor < converted.ptr; ++cursor) {
        exponent = exponent * 10 + (*cursor - '0');
    }
    if (negative_exponent) {
        exponent = -exponent;
    }
    // The value is 0.d1d2... times 10^point.
    const int point = exponent + 1;
    if (point <= -4 || point > 16) {
        *out++ = digits[0];
        if (count > 1) {
            *out++ = '.';
            std::memcpy(out, digits + 1, static_cast<std::size_t>(count - 1));
            out += count - 1;
        }
        return write_exponent(exponent, out);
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

}  // namespace siteamp::text
