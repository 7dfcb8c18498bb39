/*
 * Lays out CSV rows in a buffer that the caller provides. The capacity function gives an upper
 * bound on the length, and the writer relies on it, checking no bounds as it goes.
 */
#include "text/csv_rows.hpp"

#include "text/shortest_decimal.hpp"

#include <cstring>

namespace siteamp::text {

std::size_t csv_rows_capacity(std::span<const std::string_view> prefixes, std::span<const NumberColumns> columns) {
    std::size_t numbers_per_row = 0;
    for (const NumberColumns& column : columns) {
        numbers_per_row += column.width;
    }
    std::size_t capacity = 0;
    for (std::string_view prefix : prefixes) {
        capacity += prefix.size() + 1;
    }
    // Each number may take its 24 characters and the comma before it: one row with a 5-byte prefix
    // and 2 numbers gives 6 + 2 * 25 = 56.
    return capacity + prefixes.size() * numbers_per_row * (shortest_decimal_capacity + 1);
}

char* write_csv_rows(std::span<const std::string_view> prefixes, std::span<const NumberColumns> columns,
                     char* out) noexcept {
    for (std::size_t row = 0; row < prefixes.size(); ++row) {
        std::memcpy(out, prefixes[row].data(), prefixes[row].size());
        out += prefixes[row].size();
        for (const NumberColumns& column : columns) {
            const double* values = column.data + row * column.width;
            for (std::size_t k = 0; k < column.width; ++k) {
                *out++ = ',';
                out = write_shortest(values[k], out);
            }
        }
        *out++ = '\n';
    }
    return out;
}

}  // namespace siteamp::text
