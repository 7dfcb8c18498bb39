// siteamp._filter: a site's factors applied to the Fourier spectra of a batch
// of records, for `siteamp.amplify`.
//
//     apply_factors(table, per_interval, position, exact, column, factors, spectrum)
//
// For every record r: the factors of row r of `table` (its first
// len(per_interval) + 1 columns, the site's factors at the model's
// frequencies) at the FFT bins into row r of `factors`, and row r of
// `spectrum` times them, in place. The bins' layout (per_interval, position,
// exact, column) is that of filter/site_filter.hpp. table, position and
// factors are C-contiguous float64; per_interval, exact and column int64;
// spectrum C-contiguous complex128. With an eighth argument, a complex128
// array of spectrum's shape, twice the logarithm of each factor goes there
// too (the minimum phase's cepstrum starts from it).
//
//     rotate(spectrum, folded, place)    rotation(folded)
//
// The minimum phase's last step: the phase is the imaginary part of the
// folded cepstrum's transform, and each row of spectrum is multiplied by
// exp(i phase) of its row of folded (rotate), or folded becomes exp(i phase)
// itself (rotation), with the package's sin and cos. The thread detaches
// from the interpreter while it works.
#include <Python.h>

#include <complex>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "filter/site_filter.hpp"
#include "python/exported_buffer.hpp"
#include "python/failure.hpp"
#include "python/once.hpp"
#include "python/small_module.hpp"

namespace siteamp::filter {

namespace {

template <class T>
using Result = Outcome<T>;

Failure value_error(const std::string& message) { return Failure{PyExc_ValueError, message}; }

enum class Kind { float64, int64, complex128 };

bool holds(const Py_buffer& view, Kind kind) noexcept {
    const std::string_view format = native_format(view);
    switch (kind) {
        case Kind::float64:
            return is_float64(view);
        case Kind::int64:
            return view.itemsize == 8 && (format == "q" || format == "l");
        case Kind::complex128:
            return view.itemsize == 16 && format == "Zd";
    }
    return false;
}

const char* kind_name(Kind kind) noexcept {
    switch (kind) {
        case Kind::float64:
            return "float64";
        case Kind::int64:
            return "int64";
        case Kind::complex128:
            return "complex128";
    }
    return "?";
}

// The buffer of argument `name`: C-contiguous, of `kind`, with `ndim` dimensions.
Result<const Py_buffer*> argument(PyObject* object, const char* name, Kind kind, int ndim, bool writable,
                                  ExportedBuffer& buffer) {
    if (!buffer.acquire(object, PyBUF_C_CONTIGUOUS | PyBUF_FORMAT | (writable ? PyBUF_WRITABLE : 0))) {
        PyErr_Clear();
        return std::unexpected(Failure{PyExc_TypeError, std::string(name) + " must be a C-contiguous" +
                                                            (writable ? ", writable" : "") + " array of " +
                                                            kind_name(kind)});
    }
    const Py_buffer& view = buffer.view();
    if (!holds(view, kind)) {
        // The buffer's own format says what came: "f" float32, ">d" big-endian float64, ...
        const std::string given = view.format != nullptr ? view.format : "B";
        return std::unexpected(Failure{PyExc_TypeError, std::string(name) + " must hold " + kind_name(kind) +
                                                            " values in this machine's byte order, not items of "
                                                            "format '" + given + "' (" +
                                                            std::to_string(view.itemsize) + " bytes)"});
    }
    if (view.ndim != ndim) {
        return std::unexpected(value_error(std::string(name) + " must have " + std::to_string(ndim) +
                                           " dimension" + (ndim == 1 ? "" : "s") + ", not " +
                                           std::to_string(view.ndim)));
    }
    return &view;
}

std::size_t extent(const Py_buffer& view, int axis) noexcept { return static_cast<std::size_t>(view.shape[axis]); }

template <class T>
std::span<const T> items(const Py_buffer& view) noexcept {
    return {static_cast<const T*>(view.buf), static_cast<std::size_t>(view.len) / sizeof(T)};
}

template <class T>
std::vector<T> copied(const Py_buffer& view) {
    const std::span<const T> values = items<T>(view);
    return {values.begin(), values.end()};
}

// Checks that the layout only names bins and columns that exist. Each count
// is checked against the bins still left before it is added: a sum of huge
// counts would otherwise wrap around to the right total.
Result<void> check_layout(const BinLayout& layout) {
    for (const std::int64_t count : layout.per_interval) {
        if (count < 0) {
            return std::unexpected(value_error("per_interval holds a negative count"));
        }
    }
    std::size_t total = 0;
    for (const std::int64_t count : layout.per_interval) {
        if (static_cast<std::size_t>(count) > layout.bins() - total) {
            return std::unexpected(value_error("per_interval counts more bins than the " +
                                               std::to_string(layout.bins()) + " of position"));
        }
        total += static_cast<std::size_t>(count);
    }
    if (total != layout.bins()) {
        return std::unexpected(value_error("per_interval counts " + std::to_string(total) + " bins, position has " +
                                           std::to_string(layout.bins())));
    }
    if (layout.exact.size() != layout.column.size()) {
        return std::unexpected(value_error("exact and column must have as many values"));
    }
    for (std::size_t i = 0; i < layout.exact.size(); ++i) {
        if (layout.exact[i] < 0 || static_cast<std::size_t>(layout.exact[i]) >= layout.bins()) {
            return std::unexpected(value_error("exact names bin " + std::to_string(layout.exact[i]) +
                                               ", outside the " + std::to_string(layout.bins()) + " bins"));
        }
        if (layout.column[i] < 0 || static_cast<std::size_t>(layout.column[i]) >= layout.frequencies()) {
            return std::unexpected(value_error("column names frequency " + std::to_string(layout.column[i]) +
                                               ", outside the " + std::to_string(layout.frequencies()) +
                                               " model frequencies"));
        }
    }
    return {};
}

Result<void> apply_factors_call(PyObject* const* args, Py_ssize_t count) {
    if (count != 7 && count != 8) {
        return std::unexpected(Failure{PyExc_TypeError,
                                       "apply_factors() takes 7 or 8 arguments (table, per_interval, position, exact, "
                                       "column, factors, spectrum[, doubled_logs]), not " + std::to_string(count)});
    }
    ExportedBuffer buffers[7];
    const Py_buffer* views[7];
    struct Spec {
        const char* name;
        Kind kind;
        int ndim;
        bool writable;
    };
    static constexpr Spec specs[7] = {
        {"table", Kind::float64, 2, false},      {"per_interval", Kind::int64, 1, false},
        {"position", Kind::float64, 1, false},   {"exact", Kind::int64, 1, false},
        {"column", Kind::int64, 1, false},       {"factors", Kind::float64, 2, true},
        {"spectrum", Kind::complex128, 2, true},
    };
    for (int i = 0; i < 7; ++i) {
        Result<const Py_buffer*> view =
            argument(args[i], specs[i].name, specs[i].kind, specs[i].ndim, specs[i].writable, buffers[i]);
        if (!view) {
            return std::unexpected(std::move(view.error()));
        }
        views[i] = *view;
    }
    const Py_buffer& table = *views[0];
    const Py_buffer& factors = *views[5];
    const Py_buffer& spectrum = *views[6];
    // The counts and indices are copied before they are checked: on the
    // free-threaded interpreter another thread may write into the caller's
    // arrays during the call, and what was checked must be what is used.
    // (Positions are only read as numbers, and are read in place.)
    const std::vector<std::int64_t> per_interval = copied<std::int64_t>(*views[1]);
    const std::vector<std::int64_t> exact = copied<std::int64_t>(*views[3]);
    const std::vector<std::int64_t> column = copied<std::int64_t>(*views[4]);
    const BinLayout layout{per_interval, items<double>(*views[2]), exact, column};
    Result<void> consistent = check_layout(layout);
    if (!consistent) {
        return consistent;
    }
    const std::size_t records = extent(table, 0);
    const std::size_t width = extent(table, 1);
    if (extent(factors, 0) != records || extent(spectrum, 0) != records) {
        return std::unexpected(value_error("table, factors and spectrum must have as many rows"));
    }
    if (extent(factors, 1) != layout.bins() || extent(spectrum, 1) != layout.bins()) {
        return std::unexpected(value_error("factors and spectrum must have a column for each of the " +
                                           std::to_string(layout.bins()) + " bins"));
    }
    if (width < layout.frequencies()) {
        return std::unexpected(value_error("table has " + std::to_string(width) + " columns, the layout needs " +
                                           std::to_string(layout.frequencies())));
    }
    ExportedBuffer logs_buffer;
    std::complex<double>* log_rows = nullptr;
    if (count == 8 && args[7] != Py_None) {
        Result<const Py_buffer*> logs = argument(args[7], "doubled_logs", Kind::complex128, 2, true, logs_buffer);
        if (!logs) {
            return std::unexpected(std::move(logs.error()));
        }
        if (extent(**logs, 0) != records || extent(**logs, 1) != layout.bins()) {
            return std::unexpected(value_error("doubled_logs must have the shape of spectrum"));
        }
        log_rows = static_cast<std::complex<double>*>((*logs)->buf);
    }
    std::vector<double> log_table(layout.frequencies());
    const auto* table_rows = static_cast<const double*>(table.buf);
    auto* factor_rows = static_cast<double*>(factors.buf);
    auto* spectrum_rows = static_cast<std::complex<double>*>(spectrum.buf);
    {
        Detached detached;
        for (std::size_t r = 0; r < records; ++r) {
            double* row_factors = factor_rows + r * layout.bins();
            factors_at_bins(layout, table_rows + r * width, log_table.data(), row_factors,
                            log_rows != nullptr ? log_rows + r * layout.bins() : nullptr);
            scale_spectrum(spectrum_rows + r * layout.bins(), row_factors, layout.bins());
        }
    }
    return {};
}

// rotate(spectrum, folded, place): row r of spectrum times exp(i phase) of
// row place[r] of folded (row r where place is None).
Result<void> rotate_call(PyObject* const* args, Py_ssize_t count) {
    if (count != 3) {
        return std::unexpected(Failure{PyExc_TypeError, "rotate() takes 3 arguments (spectrum, folded, place), not " +
                                                            std::to_string(count)});
    }
    ExportedBuffer buffers[3];
    Result<const Py_buffer*> spectrum = argument(args[0], "spectrum", Kind::complex128, 2, true, buffers[0]);
    if (!spectrum) {
        return std::unexpected(std::move(spectrum.error()));
    }
    Result<const Py_buffer*> folded = argument(args[1], "folded", Kind::complex128, 2, false, buffers[1]);
    if (!folded) {
        return std::unexpected(std::move(folded.error()));
    }
    const std::size_t records = extent(**spectrum, 0);
    const std::size_t bins = extent(**spectrum, 1);
    const std::size_t distinct = extent(**folded, 0);
    if (extent(**folded, 1) != bins) {
        return std::unexpected(value_error("folded must have a column for each of spectrum's " +
                                           std::to_string(bins) + " bins"));
    }
    std::vector<std::int64_t> place;
    if (args[2] == Py_None) {
        if (distinct != records) {
            return std::unexpected(value_error("folded must have a row for each of spectrum's, or place given"));
        }
        for (std::size_t r = 0; r < records; ++r) {
            place.push_back(static_cast<std::int64_t>(r));
        }
    } else {
        Result<const Py_buffer*> given = argument(args[2], "place", Kind::int64, 1, false, buffers[2]);
        if (!given) {
            return std::unexpected(std::move(given.error()));
        }
        place = copied<std::int64_t>(**given);  // copied before it is checked, as apply_factors's layout
        if (place.size() != records) {
            return std::unexpected(value_error("place must have a value for each row of spectrum"));
        }
        for (const std::int64_t row : place) {
            if (row < 0 || static_cast<std::size_t>(row) >= distinct) {
                return std::unexpected(value_error("place names row " + std::to_string(row) + ", outside the " +
                                                   std::to_string(distinct) + " rows of folded"));
            }
        }
    }
    auto* spectrum_rows = static_cast<std::complex<double>*>((*spectrum)->buf);
    const auto* folded_rows = static_cast<const std::complex<double>*>((*folded)->buf);
    const auto* spectrum_end = reinterpret_cast<const char*>(spectrum_rows) + (*spectrum)->len;
    const auto* folded_end = reinterpret_cast<const char*>(folded_rows) + (*folded)->len;
    if (reinterpret_cast<const char*>(folded_rows) < spectrum_end &&
        reinterpret_cast<const char*>(spectrum_rows) < folded_end && records != 0 && distinct != 0) {
        return std::unexpected(value_error("folded must not overlap spectrum"));
    }
    {
        Detached detached;
        for (std::size_t r = 0; r < records; ++r) {
            rotate_spectrum(spectrum_rows + r * bins, folded_rows + static_cast<std::size_t>(place[r]) * bins, bins);
        }
    }
    return {};
}

Result<void> rotation_call(PyObject* const* args, Py_ssize_t count) {
    if (count != 1) {
        return std::unexpected(
            Failure{PyExc_TypeError, "rotation() takes 1 argument (folded), not " + std::to_string(count)});
    }
    ExportedBuffer buffer;
    Result<const Py_buffer*> folded = argument(args[0], "folded", Kind::complex128, 2, true, buffer);
    if (!folded) {
        return std::unexpected(std::move(folded.error()));
    }
    auto* values = static_cast<std::complex<double>*>((*folded)->buf);
    const std::size_t n = static_cast<std::size_t>((*folded)->len) / sizeof(std::complex<double>);
    {
        Detached detached;
        phase_rotation(values, n);
    }
    return {};
}

PyObject* apply_factors_entry(PyObject*, PyObject* const* args, Py_ssize_t count) noexcept {
    return small_module_boundary("siteamp._filter", [&]() -> Result<PyObject*> {
        Result<void> applied = apply_factors_call(args, count);
        if (!applied) {
            return std::unexpected(std::move(applied.error()));
        }
        return Py_NewRef(Py_None);
    });
}

template <Result<void> (*call)(PyObject* const*, Py_ssize_t)>
PyObject* entry(PyObject*, PyObject* const* args, Py_ssize_t count) noexcept {
    return small_module_boundary("siteamp._filter", [&]() -> Result<PyObject*> {
        Result<void> done = call(args, count);
        if (!done) {
            return std::unexpected(std::move(done.error()));
        }
        return Py_NewRef(Py_None);
    });
}

PyMethodDef methods[] = {
    {"apply_factors", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(&apply_factors_entry)),
     METH_FASTCALL,
     "apply_factors(table, per_interval, position, exact, column, factors, spectrum)\n--\n\n"
     "Each record's factors at the FFT bins (from its row of table) into its row of factors,\n"
     "and its row of spectrum times them, in place; twice their logarithms into doubled_logs if given."},
    {"rotate", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(&entry<&rotate_call>)), METH_FASTCALL,
     "rotate(spectrum, folded, place)\n--\n\n"
     "Row r of spectrum times exp(i phase), phase the imaginary part of row place[r] of folded\n"
     "(row r where place is None), with the package's sin and cos, in place."},
    {"rotation", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(&entry<&rotation_call>)), METH_FASTCALL,
     "rotation(folded)\n--\n\nEach value of folded replaced by exp(i) of its imaginary part, in place."},
    {nullptr, nullptr, 0, nullptr},
};

PyModuleDef definition =
    small_module("siteamp._filter", "A site's factors applied to the Fourier spectra of records.", methods);

}  // namespace

}  // namespace siteamp::filter

PyMODINIT_FUNC PyInit__filter() {
    return PyModuleDef_Init(&siteamp::filter::definition);
}
