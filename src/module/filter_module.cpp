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
//     cepstrum_input(doubled_logs, trig, y, first_odd)
//     phase_input(transformed, first_odd, trig, n_fft, y)
//     phase_output(transformed, phase)
//
// The minimum phase from two real FFTs of half the length (filter/site_filter.hpp):
// the input of the first, the cepstrum from its output and the input of the
// second, the phase from its output.
//
//     rotate(spectrum, phase, place)    rotation(phase, out)
//
// The minimum phase's last step: each row of spectrum multiplied by
// exp(i phase) of its row of phase (rotate), or exp(i phase) itself into out
// (rotation), with the package's sin and cos. The thread detaches from the
// interpreter while it works.
//
//     scale(spectrum, factors, place)
//
// Each row of spectrum times its row of real factors (row place[r] of
// factors, row r where place is None), the product of apply_factors: for a
// caller whose factors are already at the bins, in place of NumPy's complex
// product, whose use of fused multiply-add depends on the CPU.
#include <Python.h>

#include <array>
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

// The rows of `place` (argument 2): row r of spectrum takes row place[r] of
// the second array, or row r where place is None; each checked against the
// `distinct` rows there.
Result<std::vector<std::int64_t>> row_places(PyObject* object, std::size_t records, std::size_t distinct,
                                             const char* rows_of, ExportedBuffer& buffer) {
    std::vector<std::int64_t> place;
    if (object == Py_None) {
        if (distinct != records) {
            return std::unexpected(value_error(std::string(rows_of) +
                                               " must have a row for each of spectrum's, or place given"));
        }
        for (std::size_t r = 0; r < records; ++r) {
            place.push_back(static_cast<std::int64_t>(r));
        }
        return place;
    }
    Result<const Py_buffer*> given = argument(object, "place", Kind::int64, 1, false, buffer);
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
                                               std::to_string(distinct) + " rows of " + rows_of));
        }
    }
    return place;
}

// Row r of spectrum (complex128, in place) by row place[r] of a float64 array
// `name` with a column for each bin: `product(spectrum_row, values_row, bins)`.
template <void (*product)(std::complex<double>*, const double*, std::size_t) noexcept>
Result<void> row_product_call(PyObject* const* args, Py_ssize_t count, const char* call, const char* name) {
    if (count != 3) {
        return std::unexpected(Failure{PyExc_TypeError, std::string(call) + "() takes 3 arguments (spectrum, " +
                                                            name + ", place), not " + std::to_string(count)});
    }
    ExportedBuffer buffers[3];
    Result<const Py_buffer*> spectrum = argument(args[0], "spectrum", Kind::complex128, 2, true, buffers[0]);
    if (!spectrum) {
        return std::unexpected(std::move(spectrum.error()));
    }
    Result<const Py_buffer*> values = argument(args[1], name, Kind::float64, 2, false, buffers[1]);
    if (!values) {
        return std::unexpected(std::move(values.error()));
    }
    const std::size_t records = extent(**spectrum, 0);
    const std::size_t bins = extent(**spectrum, 1);
    const std::size_t distinct = extent(**values, 0);
    if (extent(**values, 1) != bins) {
        return std::unexpected(value_error(std::string(name) + " must have a column for each of spectrum's " +
                                           std::to_string(bins) + " bins"));
    }
    Result<std::vector<std::int64_t>> place = row_places(args[2], records, distinct, name, buffers[2]);
    if (!place) {
        return std::unexpected(std::move(place.error()));
    }
    auto* spectrum_rows = static_cast<std::complex<double>*>((*spectrum)->buf);
    const auto* value_rows = static_cast<const double*>((*values)->buf);
    const auto* spectrum_end = reinterpret_cast<const char*>(spectrum_rows) + (*spectrum)->len;
    const auto* values_end = reinterpret_cast<const char*>(value_rows) + (*values)->len;
    if (reinterpret_cast<const char*>(value_rows) < spectrum_end &&
        reinterpret_cast<const char*>(spectrum_rows) < values_end && records != 0 && distinct != 0) {
        return std::unexpected(value_error(std::string(name) + " must not overlap spectrum"));
    }
    {
        Detached detached;
        for (std::size_t r = 0; r < records; ++r) {
            product(spectrum_rows + r * bins, value_rows + static_cast<std::size_t>((*place)[r]) * bins, bins);
        }
    }
    return {};
}

// rotate(spectrum, phase, place): row r of spectrum times exp(i phase) of
// row place[r] of phase (row r where place is None).
Result<void> rotate_call(PyObject* const* args, Py_ssize_t count) {
    return row_product_call<&rotate_spectrum>(args, count, "rotate", "phase");
}

// scale(spectrum, factors, place): row r of spectrum times the real factors of
// row place[r] of factors (row r where place is None), as apply_factors does.
Result<void> scale_call(PyObject* const* args, Py_ssize_t count) {
    return row_product_call<&scale_spectrum>(args, count, "scale", "factors");
}

// The arrays of one of the half-length steps, each C-contiguous of its kind
// and with `rows` rows where it has two dimensions (0: any).
struct Step {
    const char* name;
    Kind kind;
    int ndim;
    bool writable;
};

template <std::size_t N>
Result<std::array<const Py_buffer*, N>> step_arguments(PyObject* const* args, Py_ssize_t count, const char* call,
                                                       const Step (&steps)[N], ExportedBuffer (&buffers)[N]) {
    if (count != static_cast<Py_ssize_t>(N)) {
        return std::unexpected(Failure{PyExc_TypeError, std::string(call) + "() takes " + std::to_string(N) +
                                                            " arguments, not " + std::to_string(count)});
    }
    std::array<const Py_buffer*, N> views{};
    for (std::size_t i = 0; i < N; ++i) {
        Result<const Py_buffer*> view =
            argument(args[i], steps[i].name, steps[i].kind, steps[i].ndim, steps[i].writable, buffers[i]);
        if (!view) {
            return std::unexpected(std::move(view.error()));
        }
        views[i] = *view;
    }
    return views;
}

Failure shape_error(const char* name, const std::string& shape) {
    return value_error(std::string(name) + " must have the shape " + shape);
}

std::string pair(std::size_t a, std::size_t b) {
    // Appended in turn: GCC 12 warns (-Wrestrict, wrongly) on "(" + std::string where this is inlined.
    std::string text = "(";
    text += std::to_string(a);
    text += ", ";
    text += std::to_string(b);
    text += ")";
    return text;
}

// cepstrum_input(doubled_logs, trig, y, first_odd): doubled_logs (rows, m + 1)
// complex128, trig (2, m) the sines and cosines, y (rows, m), first_odd (rows,).
Result<void> cepstrum_input_call(PyObject* const* args, Py_ssize_t count) {
    static constexpr Step steps[] = {{"doubled_logs", Kind::complex128, 2, false},
                                     {"trig", Kind::float64, 2, false},
                                     {"y", Kind::float64, 2, true},
                                     {"first_odd", Kind::float64, 1, true}};
    ExportedBuffer buffers[4];
    auto views = step_arguments(args, count, "cepstrum_input", steps, buffers);
    if (!views) {
        return std::unexpected(std::move(views.error()));
    }
    const auto [logs, trig, y, first_odd] = *views;
    const std::size_t rows = extent(*logs, 0);
    const std::size_t m = extent(*trig, 1);
    if (m < 2 || m % 2 != 0 || extent(*trig, 0) != 2) {
        return std::unexpected(value_error("trig must have the shape (2, m) with m even, at least 2"));
    }
    if (extent(*logs, 1) != m + 1) {
        return std::unexpected(shape_error("doubled_logs", pair(rows, m + 1)));
    }
    if (extent(*y, 0) != rows || extent(*y, 1) != m) {
        return std::unexpected(shape_error("y", pair(rows, m)));
    }
    if (extent(*first_odd, 0) != rows) {
        return std::unexpected(shape_error("first_odd", "(" + std::to_string(rows) + ",)"));
    }
    const auto* log_rows = static_cast<const std::complex<double>*>(logs->buf);
    const auto* table = static_cast<const double*>(trig->buf);
    auto* y_rows = static_cast<double*>(y->buf);
    auto* odd = static_cast<double*>(first_odd->buf);
    {
        Detached detached;
        for (std::size_t r = 0; r < rows; ++r) {
            cepstrum_input(log_rows + r * (m + 1), m, table, table + m, y_rows + r * m, odd[r]);
        }
    }
    return {};
}

// phase_input(transformed, first_odd, trig, n_fft, y): transformed (rows, m / 2 + 1)
// complex128, y (rows, m); n_fft a Python int.
Result<void> phase_input_call(PyObject* const* args, Py_ssize_t count) {
    if (count != 5) {
        return std::unexpected(Failure{PyExc_TypeError, "phase_input() takes 5 arguments, not " +
                                                            std::to_string(count)});
    }
    const long long n_fft = PyLong_AsLongLong(args[3]);
    if (n_fft == -1 && PyErr_Occurred() != nullptr) {
        PyErr_Clear();
        return std::unexpected(Failure{PyExc_TypeError, "n_fft must be an int"});
    }
    static constexpr Step steps[] = {{"transformed", Kind::complex128, 2, false},
                                     {"first_odd", Kind::float64, 1, false},
                                     {"trig", Kind::float64, 2, false},
                                     {"y", Kind::float64, 2, true}};
    PyObject* const arrays[] = {args[0], args[1], args[2], args[4]};
    ExportedBuffer buffers[4];
    auto views = step_arguments(arrays, 4, "phase_input", steps, buffers);
    if (!views) {
        return std::unexpected(std::move(views.error()));
    }
    const auto [transformed, first_odd, trig, y] = *views;
    const std::size_t rows = extent(*transformed, 0);
    const std::size_t m = extent(*trig, 1);
    if (m < 2 || m % 2 != 0 || extent(*trig, 0) != 2 || n_fft != 2 * static_cast<long long>(m)) {
        return std::unexpected(value_error("trig must have the shape (2, n_fft / 2) with n_fft a multiple of 4"));
    }
    if (extent(*transformed, 1) != m / 2 + 1) {
        return std::unexpected(shape_error("transformed", pair(rows, m / 2 + 1)));
    }
    if (extent(*first_odd, 0) != rows) {
        return std::unexpected(shape_error("first_odd", "(" + std::to_string(rows) + ",)"));
    }
    if (extent(*y, 0) != rows || extent(*y, 1) != m) {
        return std::unexpected(shape_error("y", pair(rows, m)));
    }
    const auto* in = static_cast<const std::complex<double>*>(transformed->buf);
    const auto* odd = static_cast<const double*>(first_odd->buf);
    const auto* table = static_cast<const double*>(trig->buf);
    auto* y_rows = static_cast<double*>(y->buf);
    std::vector<double> cepstrum(m + 1);
    {
        Detached detached;
        for (std::size_t r = 0; r < rows; ++r) {
            phase_input(in + r * (m / 2 + 1), odd[r], m, static_cast<double>(n_fft), table, cepstrum.data(),
                        y_rows + r * m);
        }
    }
    return {};
}

// phase_output(transformed, phase): transformed (rows, m / 2 + 1) complex128, phase (rows, m + 1).
Result<void> phase_output_call(PyObject* const* args, Py_ssize_t count) {
    static constexpr Step steps[] = {{"transformed", Kind::complex128, 2, false}, {"phase", Kind::float64, 2, true}};
    ExportedBuffer buffers[2];
    auto views = step_arguments(args, count, "phase_output", steps, buffers);
    if (!views) {
        return std::unexpected(std::move(views.error()));
    }
    const auto [transformed, phase] = *views;
    const std::size_t rows = extent(*transformed, 0);
    const std::size_t m = extent(*phase, 1) - 1;
    if (extent(*phase, 1) < 3 || m % 2 != 0) {
        return std::unexpected(value_error("phase must have m + 1 columns, m even, at least 2"));
    }
    if (extent(*phase, 0) != rows || extent(*transformed, 1) != m / 2 + 1) {
        return std::unexpected(shape_error("transformed", pair(extent(*phase, 0), m / 2 + 1)));
    }
    const auto* in = static_cast<const std::complex<double>*>(transformed->buf);
    auto* out = static_cast<double*>(phase->buf);
    {
        Detached detached;
        for (std::size_t r = 0; r < rows; ++r) {
            phase_output(in + r * (m / 2 + 1), m, out + r * (m + 1));
        }
    }
    return {};
}

// rotation(phase, out): out (rows, bins) complex128 = exp(i phase), phase (rows, bins) float64.
Result<void> rotation_call(PyObject* const* args, Py_ssize_t count) {
    static constexpr Step steps[] = {{"phase", Kind::float64, 2, false}, {"out", Kind::complex128, 2, true}};
    ExportedBuffer buffers[2];
    auto views = step_arguments(args, count, "rotation", steps, buffers);
    if (!views) {
        return std::unexpected(std::move(views.error()));
    }
    const auto [phase, out] = *views;
    if (extent(*phase, 0) != extent(*out, 0) || extent(*phase, 1) != extent(*out, 1)) {
        return std::unexpected(shape_error("out", pair(extent(*phase, 0), extent(*phase, 1))));
    }
    const auto* in = static_cast<const double*>(phase->buf);
    auto* values = static_cast<std::complex<double>*>(out->buf);
    const std::size_t n = extent(*phase, 0) * extent(*phase, 1);
    {
        Detached detached;
        phase_rotation(in, values, n);
    }
    return {};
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
    {"apply_factors", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(&entry<&apply_factors_call>)),
     METH_FASTCALL,
     "apply_factors(table, per_interval, position, exact, column, factors, spectrum)\n--\n\n"
     "Each record's factors at the FFT bins (from its row of table) into its row of factors,\n"
     "and its row of spectrum times them, in place; twice their logarithms into doubled_logs if given."},
    {"rotate", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(&entry<&rotate_call>)), METH_FASTCALL,
     "rotate(spectrum, phase, place)\n--\n\n"
     "Row r of spectrum times exp(i phase) of row place[r] of phase (row r where place is None),\n"
     "with the package's sin and cos, in place."},
    {"scale", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(&entry<&scale_call>)), METH_FASTCALL,
     "scale(spectrum, factors, place)\n--\n\n"
     "Row r of spectrum times the real factors of row place[r] of factors (row r where place is None),\n"
     "each operation rounded on its own, in place."},
    {"cepstrum_input", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(&entry<&cepstrum_input_call>)),
     METH_FASTCALL,
     "cepstrum_input(doubled_logs, trig, y, first_odd)\n--\n\n"
     "The input of the half-length real FFT whose output is the cepstrum's cosine transform."},
    {"phase_input", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(&entry<&phase_input_call>)),
     METH_FASTCALL,
     "phase_input(transformed, first_odd, trig, n_fft, y)\n--\n\n"
     "The cepstrum from its half-length transform, and the input of the one whose output is the phase."},
    {"phase_output", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(&entry<&phase_output_call>)),
     METH_FASTCALL, "phase_output(transformed, phase)\n--\n\nThe phase at the bins from its half-length transform."},
    {"rotation", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(&entry<&rotation_call>)), METH_FASTCALL,
     "rotation(phase, out)\n--\n\nexp(i phase) of each value of phase into out."},
    {nullptr, nullptr, 0, nullptr},
};

PyModuleDef definition =
    small_module("siteamp._filter", "A site's factors applied to the Fourier spectra of records.", methods);

}  // namespace

}  // namespace siteamp::filter

PyMODINIT_FUNC PyInit__filter() {
    return PyModuleDef_Init(&siteamp::filter::definition);
}
