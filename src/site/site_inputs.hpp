// From the three input arrays to the site list.
#pragma once

#include <Python.h>

#include <cstddef>
#include <cstring>

#include "borrow/registry.hpp"
#include "core/heap_buffer.hpp"
#include "python/errors.hpp"
#include "models/site_properties.hpp"

namespace siteamp {

// A read-only handle on one accepted input array for the length of a call:
// a strong reference and a shared borrow of its memory. Releasing gives the
// borrow back first, then drops the reference.
class SiteArray {
public:
    SiteArray(PyRef array, SharedBorrow borrow, const char* data, std::size_t length, Py_ssize_t stride) noexcept
        : array_(std::move(array)), borrow_(std::move(borrow)), data_(data), length_(length), stride_(stride) {}

    std::size_t length() const noexcept { return length_; }
    // Element i: the float64 at data + i * stride bytes, aligned or not.
    double element(std::size_t i) const noexcept {
        double value;
        std::memcpy(&value, data_ + static_cast<Py_ssize_t>(i) * stride_, sizeof value);
        return value;
    }
    void release() noexcept {
        borrow_.release();
        array_ = PyRef();
    }

private:
    PyRef array_;  // declared before the borrow, so destroyed after it
    SharedBorrow borrow_;
    const char* data_;
    std::size_t length_;
    Py_ssize_t stride_;
};

// Accepts a one-dimensional float64 NumPy array (any stride, alignment or
// writeability, subclasses included) and borrows it; refuses anything else
// with "'{type}' object is not an instance of 'ndarray'".
Result<SiteArray> read_site_array(PyObject* object);

// The site list: record i from element i of each array. Releases the
// handles (pga, vs30_sim, vs30) on every path.
Result<HeapBuffer<SiteProperties>> collect_site_properties(SiteArray&& vs30, SiteArray&& vs30_sim, SiteArray&& pga);

}  // namespace siteamp
