// Rows of CSV text: each row a prefix given as text (the station's name and
// its other text fields, already quoted), then numbers from float64 columns.
#pragma once

#include <cstddef>
#include <span>
#include <string_view>

namespace siteamp::text {

// `width` numbers a row, row r starting at data + r * width.
struct NumberColumns {
    const double* data;
    std::size_t width;
};

// The most characters `write_csv_rows` writes for these rows.
std::size_t csv_rows_capacity(std::span<const std::string_view> prefixes, std::span<const NumberColumns> columns);

// Writes the text of prefixes.size() rows at `out`, which has room for
// csv_rows_capacity characters, and returns the end of what it wrote: row r
// is prefixes[r], then for each of `columns` its numbers of row r, all
// separated by commas, and a "\n".
char* write_csv_rows(std::span<const std::string_view> prefixes, std::span<const NumberColumns> columns,
                     char* out) noexcept;

}  // namespace siteamp::text
