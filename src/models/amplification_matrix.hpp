// The n-by-F result of a model: one row per site, one column per frequency,
// row-major in a single block.
#pragma once

#include <cstddef>
#include <span>

#include "core/heap_buffer.hpp"

namespace siteamp {

class AmplificationMatrix {
public:
    // A rows-by-columns matrix whose elements the model then writes, every
    // one of them (so no zero fill is spent on it). The caller has checked
    // that rows * columns doubles are representable; the buffer refuses
    // (with std::bad_alloc) a block the machine cannot hold.
    AmplificationMatrix(std::size_t rows, std::size_t columns)
        : storage_(HeapBuffer<double>::uninitialised(rows * columns)), rows_(rows), columns_(columns) {}

    std::size_t rows() const noexcept { return rows_; }
    std::size_t columns() const noexcept { return columns_; }
    std::span<double> row(std::size_t i) noexcept {
        return {storage_.data() + i * columns_, columns_};
    }
    std::span<const double> row(std::size_t i) const noexcept {
        return {storage_.data() + i * columns_, columns_};
    }
    const double* data() const noexcept { return storage_.data(); }

    // Hands the block to a new owner (the result array's base object).
    HeapBuffer<double> take_storage() noexcept {
        rows_ = 0;
        return std::move(storage_);
    }

private:
    HeapBuffer<double> storage_;
    std::size_t rows_;
    std::size_t columns_;
};

}  // namespace siteamp
