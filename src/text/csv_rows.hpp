// Rows of CSV text: each row a prefix given as text (the station's name and
// its other text fields, already quoted), then numbers from float64 columns.
#pragma once

#include <cstddef>
#include <span>
#include <string>
#include <string_view>

namespace siteamp::text {

// `width` numbers a row, row r starting at data + r * width.
struct NumberColumns {
    const double* data;
    std::size_t width;
};

// The text of rows.size() rows: row r is prefixes[r], then for each of
// `columns` its numbers of row r, all separated by commas, and a "\n".
std::string csv_rows(std::span<const std::string_view> prefixes, std::span<const NumberColumns> columns);

}  // namespace siteamp::text
