// A buffer exported by a Python object (a NumPy array, for one), released in
// its destructor.
#pragma once

#include <Python.h>

#include <bit>
#include <string_view>
#include <utility>

namespace siteamp {

class ExportedBuffer {
public:
    ExportedBuffer() noexcept = default;
    ExportedBuffer(const ExportedBuffer&) = delete;
    ExportedBuffer& operator=(const ExportedBuffer&) = delete;
    ExportedBuffer(ExportedBuffer&& other) noexcept : view_(other.view_), held_(std::exchange(other.held_, false)) {}
    ~ExportedBuffer() {
        if (held_) {
            PyBuffer_Release(&view_);
        }
    }

    // Exports the buffer of `object` with `flags` (PyBUF_...); false with an exception set if it cannot.
    bool acquire(PyObject* object, int flags) noexcept {
        held_ = PyObject_GetBuffer(object, &view_, flags) == 0;
        return held_;
    }
    const Py_buffer& view() const noexcept { return view_; }

private:
    Py_buffer view_{};
    bool held_ = false;
};

// The format of an exported buffer without a mark that only says "this
// machine's byte order" ('@', '=', or '<' on a little-endian machine); "B"
// for a buffer exported without its format. Item sizes are checked apart.
inline std::string_view native_format(const Py_buffer& view) noexcept {
    std::string_view format(view.format != nullptr ? view.format : "B");
    const bool native_mark = format.size() >= 2 && (format[0] == '@' || format[0] == '=' ||
                                                    (format[0] == '<' && std::endian::native == std::endian::little));
    if (native_mark) {
        format.remove_prefix(1);
    }
    return format;
}

// Whether an exported buffer (with its format) holds float64 values in this
// machine's byte order.
inline bool is_float64(const Py_buffer& view) noexcept {
    return view.itemsize == 8 && view.format != nullptr && native_format(view) == "d";
}

}  // namespace siteamp
