// siteamp._text: the command's CSV text, made natively.
//
//     csv_rows(prefixes, *columns) -> bytes
//
// `prefixes` is a sequence of n bytes objects (each row's text fields, quoted
// and joined); each column is a float64 array, C-contiguous, of shape (n,) or
// (n, m). Row r of the text is prefixes[r], then the numbers of row r of each
// column in turn, separated by commas, then "\n". Each number is the shortest
// decimal that reads back to the same double, laid out as repr() lays it out.
// The thread detaches from the interpreter while it writes the text.
#include <Python.h>

#include "python/exported_buffer.hpp"
#include "python/failure.hpp"
#include "python/once.hpp"
#include "python/py_ref.hpp"
#include "python/small_module.hpp"
#include "text/csv_rows.hpp"

#include <cstring>
#include <expected>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace siteamp::text {

namespace {

template <class T>
using Result = Outcome<T>;

Result<NumberColumns> number_columns(const ExportedBuffer& buffer, std::size_t argument, std::size_t rows) {
    const Py_buffer& view = buffer.view();
    if (!is_float64(view)) {
        return std::unexpected(Failure{PyExc_TypeError, "column " + std::to_string(argument) +
                                                            " must hold float64 numbers, not the buffer format '" +
                                                            std::string(view.format ? view.format : "B") + "'"});
    }
    if (view.ndim != 1 && view.ndim != 2) {
        return std::unexpected(Failure{PyExc_ValueError, "column " + std::to_string(argument) +
                                                             " must be one- or two-dimensional, not " +
                                                             std::to_string(view.ndim) + "-dimensional"});
    }
    const auto length = static_cast<std::size_t>(view.shape[0]);
    if (length != rows) {
        return std::unexpected(Failure{PyExc_ValueError, "column " + std::to_string(argument) + " has " +
                                                             std::to_string(length) + " rows, the prefixes " +
                                                             std::to_string(rows)});
    }
    const std::size_t width = view.ndim == 2 ? static_cast<std::size_t>(view.shape[1]) : 1;
    return NumberColumns{static_cast<const double*>(view.buf), width};
}

Result<PyObject*> csv_rows_call(PyObject* const* args, Py_ssize_t count) {
    if (count < 1) {
        return std::unexpected(Failure{PyExc_TypeError, "csv_rows() needs the prefixes and any number of columns"});
    }
    // A tuple of its own: its items stay alive, and unchanged, while the text is made.
    const PyRef prefixes = PyRef::steal(PySequence_Tuple(args[0]));
    if (prefixes.get() == nullptr) {
        return std::unexpected(Failure{nullptr, {}});  // the exception already set stands
    }
    const auto rows = static_cast<std::size_t>(PyTuple_GET_SIZE(prefixes.get()));
    std::vector<std::string_view> texts;
    texts.reserve(rows);
    for (std::size_t row = 0; row < rows; ++row) {
        PyObject* item = PyTuple_GET_ITEM(prefixes.get(), static_cast<Py_ssize_t>(row));
        if (!PyBytes_Check(item)) {
            return std::unexpected(Failure{PyExc_TypeError, "prefix " + std::to_string(row) + " must be bytes, not " +
                                                                Py_TYPE(item)->tp_name});
        }
        texts.emplace_back(PyBytes_AS_STRING(item), static_cast<std::size_t>(PyBytes_GET_SIZE(item)));
    }
    std::vector<ExportedBuffer> buffers(static_cast<std::size_t>(count - 1));
    std::vector<NumberColumns> columns;
    columns.reserve(buffers.size());
    for (std::size_t column = 0; column < buffers.size(); ++column) {
        if (!buffers[column].acquire(args[column + 1], PyBUF_C_CONTIGUOUS | PyBUF_FORMAT)) {
            return std::unexpected(Failure{nullptr, {}});
        }
        Result<NumberColumns> numbers = number_columns(buffers[column], column + 1, rows);
        if (!numbers) {
            return std::unexpected(std::move(numbers.error()));
        }
        columns.push_back(*numbers);
    }
    // The text is written straight into a bytes object as long as it could be, then cut to its length.
    const std::size_t capacity = csv_rows_capacity(texts, columns);
    if (capacity > static_cast<std::size_t>(PY_SSIZE_T_MAX)) {
        return std::unexpected(Failure{PyExc_OverflowError, "the rows are too many to be one bytes object"});
    }
    PyObject* text = PyBytes_FromStringAndSize(nullptr, static_cast<Py_ssize_t>(capacity));
    if (text == nullptr) {
        return std::unexpected(Failure{nullptr, {}});
    }
    char* end;
    {
        Detached detached;
        end = write_csv_rows(texts, columns, PyBytes_AS_STRING(text));
    }
    if (_PyBytes_Resize(&text, end - PyBytes_AS_STRING(text)) < 0) {  // frees the object on failure
        return std::unexpected(Failure{nullptr, {}});
    }
    return text;
}

PyObject* csv_rows_entry(PyObject*, PyObject* const* args, Py_ssize_t count) noexcept {
    return small_module_boundary("siteamp._text", [&] { return csv_rows_call(args, count); });
}

PyMethodDef methods[] = {
    {"csv_rows", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(&csv_rows_entry)), METH_FASTCALL,
     "csv_rows(prefixes, *columns)\n--\n\n"
     "CSV rows: each prefix, then the numbers of its row of every float64 column,\n"
     "each the shortest decimal that reads back to the same double, as repr() writes it."},
    {nullptr, nullptr, 0, nullptr},
};

PyModuleDef definition = small_module("siteamp._text", "The command's CSV text, made natively.", methods);

}  // namespace

}  // namespace siteamp::text

PyMODINIT_FUNC PyInit__text() {
    return PyModuleDef_Init(&siteamp::text::definition);
}
