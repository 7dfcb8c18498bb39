// siteamp._models: the response-spectral site models beyond _utils's two
// (models/spectral_models.hpp lists them), for siteamp.factors.
//
//     names()                       the models, a tuple of str
//     periods(model)                each column's period, s (0.0 for PGA, the last)
//     frequencies(model)            each column's frequency, Hz (1000.0 for PGA)
//     inputs(model)                 the inputs beyond vs30, vs30_sim and pga, in
//                                   order: a tuple of (name, per_column) pairs
//     fill(model, out, vs30, vs30_sim, pga, inputs, region)
//
// fill writes the factors of n sites into `out`, a C-contiguous, writable
// float64 (n, columns) array; vs30, vs30_sim and pga are C-contiguous float64
// (n,) arrays, `inputs` a tuple of such arrays (a per-column input (n,
// columns)) in the order inputs(model) gives, and `region` "california" or
// "japan". The package converts and checks the values (NaN, negative depths,
// ranges) before; this module checks only kinds and shapes. The thread
// detaches from the interpreter while the model runs; callers give it a
// bounded piece of sites at a time.
#include <Python.h>

#include <array>
#include <cstddef>
#include <expected>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "models/spectral_models.hpp"
#include "python/exported_buffer.hpp"
#include "python/failure.hpp"
#include "python/once.hpp"
#include "python/small_module.hpp"

namespace siteamp {

namespace {

// Holds either a value or a Failure, which functions return through std::unexpected. Helpers can
// thus pass an error upwards without touching the interpreter's exception state.
template <class T>
using Result = Outcome<T>;

// Only records the type and message; no Python exception is set at this point.
Failure value_error(const std::string& message) { return Failure{PyExc_ValueError, message}; }
Failure type_error(const std::string& message) { return Failure{PyExc_TypeError, message}; }
// A null type marks the case where a C API call has already set the exception, which must then be
// kept rather than replaced. Use it only directly after such a call has failed.
Failure raised() { return Failure{nullptr, {}}; }

// The model that `object` names.
Result<const models::SpectralModel*> model_of(PyObject* object) {
    if (!PyUnicode_Check(object)) {
        return std::unexpected(type_error("model must be a str"));
    }
    Py_ssize_t size = 0;
    // The length is taken along with the text so that the whole str is compared: a name with an
    // embedded null character is not cut short and mistaken for a known one. The text belongs to
    // `object`, so nothing here frees it.
    const char* text = PyUnicode_AsUTF8AndSize(object, &size);
    // Reached for a str that has no UTF-8 form, such as one with a lone surrogate; the encoding
    // error is already set.
    if (text == nullptr) {
        return std::unexpected(raised());
    }
    const models::SpectralModel* found =
        models::find_spectral_model(std::string_view(text, static_cast<std::size_t>(size)));
    if (found == nullptr) {
        std::string known;
        for (const models::SpectralModel& model : models::spectral_models()) {
            // The separator depends on whether anything was added before, so two models a and b
            // give 'a', 'b' with no trailing comma.
            known += (known.empty() ? "'" : ", '") + std::string(model.name) + "'";
        }
        return std::unexpected(value_error("unknown model '" + std::string(text, static_cast<std::size_t>(size)) +
                                           "'; this module has " + known));
    }
    return found;
}

Result<models::Region> region_of(PyObject* object) {
    // An object that is not a str skips the comparisons and ends in the same ValueError as an
    // unknown name. The comparison function needs a str, and it raises nothing itself, so no error
    // check follows it.
    if (PyUnicode_Check(object)) {
        if (PyUnicode_CompareWithASCIIString(object, "california") == 0) {
            return models::Region::california;
        }
        if (PyUnicode_CompareWithASCIIString(object, "japan") == 0) {
            return models::Region::japan;
        }
    }
    return std::unexpected(value_error("region must be 'california' or 'japan'"));
}

// The float64 buffer of argument `name`: C-contiguous, of shape (rows) or (rows, columns).
Result<const double*> array(PyObject* object, const std::string& name, std::size_t rows, std::size_t columns,
                            bool matrix, bool writable, ExportedBuffer& buffer) {
    // `buffer` belongs to the caller, so the pointer returned at the end stays valid for as long
    // as the caller keeps it, beyond this function. The format is requested for is_float64, and
    // contiguity lets the model index the data as plain rows.
    if (!buffer.acquire(object, PyBUF_C_CONTIGUOUS | PyBUF_FORMAT | (writable ? PyBUF_WRITABLE : 0))) {
        // Clears the exporter's exception, since the failure is reported through the returned
        // Failure, which names the argument.
        PyErr_Clear();
        return std::unexpected(type_error(name + " must be a C-contiguous" + (writable ? ", writable" : "") +
                                          " array of float64"));
    }
    const Py_buffer& view = buffer.view();
    if (!is_float64(view)) {
        return std::unexpected(type_error(name + " must hold float64 values in this machine's byte order"));
    }
    // `matrix` selects the rule: exactly (rows, columns), or exactly (rows,) with `columns`
    // ignored. Nothing is broadcast, so for 5 sites a (5, 1) array is refused where (5,) is
    // expected. ndim is tested before shape is indexed.
    const bool shaped = matrix ? view.ndim == 2 && static_cast<std::size_t>(view.shape[0]) == rows &&
                                     static_cast<std::size_t>(view.shape[1]) == columns
                               : view.ndim == 1 && static_cast<std::size_t>(view.shape[0]) == rows;
    if (!shaped) {
        // Written as Python prints a tuple: 5 rows give "(5,)", or "(5, 20)" for a matrix of 20
        // columns.
        return std::unexpected(value_error(name + " must have shape (" + std::to_string(rows) +
                                           (matrix ? ", " + std::to_string(columns) : std::string(",")) + ")"));
    }
    return static_cast<const double*>(view.buf);
}

// Returns a new reference, or nullptr with the exception set; new_reference turns that into a
// Result.
PyObject* float_tuple(std::span<const double> values) {
    PyObject* tuple = PyTuple_New(static_cast<Py_ssize_t>(values.size()));
    if (tuple == nullptr) {
        return nullptr;
    }
    for (std::size_t i = 0; i < values.size(); ++i) {
        PyObject* value = PyFloat_FromDouble(values[i]);
        if (value == nullptr) {
            // Releasing the tuple also releases the floats stored so far. Slots not yet filled are
            // null, which tuple deallocation allows for.
            Py_DECREF(tuple);
            return nullptr;
        }
        // PyTuple_SET_ITEM takes over the reference to `value`, so it must not be released here as
        // well.
        PyTuple_SET_ITEM(tuple, static_cast<Py_ssize_t>(i), value);
    }
    return tuple;
}

// Bridges the C API convention (null means an exception is set) and Result. Ownership passes
// through unchanged, with no reference added.
Result<PyObject*> new_reference(PyObject* object) {
    if (object == nullptr) {
        return std::unexpected(raised());
    }
    return object;
}

Result<PyObject*> names_call(PyObject* const*, Py_ssize_t count) {
    if (count != 0) {
        return std::unexpected(type_error("names() takes no arguments"));
    }
    const std::span<const models::SpectralModel> all = models::spectral_models();
    PyObject* tuple = PyTuple_New(static_cast<Py_ssize_t>(all.size()));
    if (tuple == nullptr) {
        return std::unexpected(raised());
    }
    for (std::size_t i = 0; i < all.size(); ++i) {
        // The name is passed with its length, so it need not end in a null character.
        PyObject* name = PyUnicode_FromStringAndSize(all[i].name.data(), static_cast<Py_ssize_t>(all[i].name.size()));
        if (name == nullptr) {
            Py_DECREF(tuple);
            return std::unexpected(raised());
        }
        PyTuple_SET_ITEM(tuple, static_cast<Py_ssize_t>(i), name);
    }
    return tuple;
}

template <std::span<const double> models::SpectralModel::* axis>
Result<PyObject*> axis_call(PyObject* const* args, Py_ssize_t count) {
    // Shared by periods() and frequencies(), which differ only in the member pointer `axis` given
    // as the template argument; the message therefore names neither.
    if (count != 1) {
        return std::unexpected(type_error("takes one argument, the model's name"));
    }
    Result<const models::SpectralModel*> model = model_of(args[0]);
    if (!model) {
        return std::unexpected(std::move(model.error()));
    }
    // `*model` unwraps the Result to a pointer to the model, and ->* then picks the span that
    // `axis` selects.
    return new_reference(float_tuple((*model)->*axis));
}

Result<PyObject*> inputs_call(PyObject* const* args, Py_ssize_t count) {
    if (count != 1) {
        return std::unexpected(type_error("inputs() takes one argument, the model's name"));
    }
    Result<const models::SpectralModel*> model = model_of(args[0]);
    if (!model) {
        return std::unexpected(std::move(model.error()));
    }
    // The order of this span is the contract with fill, which matches its `inputs` tuple to it by
    // position and not by name.
    const std::span<const models::SiteInput> inputs = (*model)->inputs;
    PyObject* tuple = PyTuple_New(static_cast<Py_ssize_t>(inputs.size()));
    if (tuple == nullptr) {
        return std::unexpected(raised());
    }
    for (std::size_t i = 0; i < inputs.size(); ++i) {
        PyObject* pair = Py_BuildValue("(s#O)", inputs[i].name.data(), static_cast<Py_ssize_t>(inputs[i].name.size()),
                                       inputs[i].per_column ? Py_True : Py_False);
        if (pair == nullptr) {
            Py_DECREF(tuple);
            return std::unexpected(raised());
        }
        PyTuple_SET_ITEM(tuple, static_cast<Py_ssize_t>(i), pair);
    }
    return tuple;
}

Result<PyObject*> fill_call(PyObject* const* args, Py_ssize_t count) {
    // All arguments are positional and indexed directly below, so the exact count has to be
    // settled first. Every check comes before model.fill, so a refused call leaves `out`
    // unwritten.
    if (count != 7) {
        return std::unexpected(type_error("fill() takes 7 arguments (model, out, vs30, vs30_sim, pga, inputs, "
                                          "region), not " + std::to_string(count)));
    }
    Result<const models::SpectralModel*> found = model_of(args[0]);
    if (!found) {
        return std::unexpected(std::move(found.error()));
    }
    const models::SpectralModel& model = **found;
    // The model fixes the number of columns, against which `out` and each per-column input are
    // checked.
    const std::size_t width = model.columns();
    ExportedBuffer out_buffer;
    if (!out_buffer.acquire(args[1], PyBUF_C_CONTIGUOUS | PyBUF_FORMAT | PyBUF_WRITABLE)) {
        PyErr_Clear();
        return std::unexpected(type_error("out must be a C-contiguous, writable array of float64"));
    }
    const Py_buffer& out_view = out_buffer.view();
    if (!is_float64(out_view) || out_view.ndim != 2 || static_cast<std::size_t>(out_view.shape[1]) != width) {
        return std::unexpected(value_error("out must be a float64 array of shape (sites, " + std::to_string(width) +
                                           ")"));
    }
    // The number of sites is taken from `out`, and every other array must agree with it. With 500
    // sites, vs30 must be (500,) and a per-column input (500, width).
    const std::size_t sites = static_cast<std::size_t>(out_view.shape[0]);
    // Kept at function scope, like out_buffer and input_buffers, so that the exports last until
    // the model has finished with the raw pointers.
    std::array<ExportedBuffer, 3> site_buffers;
    std::array<const double*, 3> site_values{};
    constexpr std::array<const char*, 3> site_names = {"vs30", "vs30_sim", "pga"};
    for (std::size_t k = 0; k < 3; ++k) {
        // The three site arrays follow model and out, so k = 0, 1, 2 reads args[2], args[3] and
        // args[4]. They are always one-dimensional, so `width` has no effect here.
        Result<const double*> values = array(args[2 + k], site_names[k], sites, width, false, false, site_buffers[k]);
        if (!values) {
            return std::unexpected(std::move(values.error()));
        }
        site_values[k] = *values;
    }
    PyObject* given = args[5];
    // PyTuple_GET_SIZE does no type check, so PyTuple_Check must come first. A list is refused
    // even when its length is right.
    if (!PyTuple_Check(given) || static_cast<std::size_t>(PyTuple_GET_SIZE(given)) != model.inputs.size()) {
        return std::unexpected(type_error("inputs must be a tuple of " + std::to_string(model.inputs.size()) +
                                          " arrays, in the order inputs('" + std::string(model.name) + "') gives"));
    }
    // Both vectors get their full size at once, so no element moves while its buffer is held, and
    // entry k of each belongs to model.inputs[k].
    std::vector<ExportedBuffer> input_buffers(model.inputs.size());
    std::vector<const double*> input_values(model.inputs.size());
    for (std::size_t k = 0; k < model.inputs.size(); ++k) {
        // The item is a borrowed reference, kept alive by the tuple. The declared per_column flag
        // decides whether (sites, width) or (sites,) is required.
        Result<const double*> values = array(PyTuple_GET_ITEM(given, static_cast<Py_ssize_t>(k)),
                                             std::string(model.inputs[k].name), sites, width,
                                             model.inputs[k].per_column, false, input_buffers[k]);
        if (!values) {
            return std::unexpected(std::move(values.error()));
        }
        input_values[k] = *values;
    }
    Result<models::Region> region = region_of(args[6]);
    if (!region) {
        return std::unexpected(std::move(region.error()));
    }
    // Initialised by position, so the order vs30, vs30_sim, pga has to match that of site_names.
    const models::SiteColumns columns{sites, site_values[0], site_values[1], site_values[2], input_values, *region};
    {
        // From here to the end of the block no Python object or API may be used; the model sees
        // only raw pointers and sizes gathered beforehand.
        Detached detached;
        model.fill(columns, static_cast<double*>(out_view.buf));
    }
    // The Result must own its reference, so None gets a new one like any other return value.
    return Py_NewRef(Py_None);
}

template <Result<PyObject*> (*call)(PyObject* const*, Py_ssize_t)>
PyObject* entry(PyObject*, PyObject* const* args, Py_ssize_t count) noexcept {
    // Every function of this module enters through here, where the Result is handed over to become
    // a plain return value. `entry` is noexcept, so an exception that got past the boundary, such
    // as a failed string or vector allocation, would terminate the process.
    return small_module_boundary("siteamp._models", [&]() -> Result<PyObject*> { return call(args, count); });
}

template <Result<PyObject*> (*call)(PyObject* const*, Py_ssize_t)>
PyCFunction as_cfunction() {
    // Each `call` has its own instantiation of `entry`, which gives the interpreter an ordinary
    // function pointer. The signature is that of METH_FASTCALL, so entries made this way must
    // carry that flag.
    return reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(&entry<call>));
}

// To add a function, write a *_call that returns Result<PyObject*> and list it before the null
// entry, which ends the table.
PyMethodDef methods[] = {
    {"names", as_cfunction<&names_call>(), METH_FASTCALL, "names()\n--\n\nThe models of this module."},
    {"periods", as_cfunction<&axis_call<&models::SpectralModel::periods>>(), METH_FASTCALL,
     "periods(model)\n--\n\nEach column's period in seconds (0.0 for the PGA column, the last)."},
    {"frequencies", as_cfunction<&axis_call<&models::SpectralModel::frequencies>>(), METH_FASTCALL,
     "frequencies(model)\n--\n\nEach column's frequency in Hz: 1.0 / T, and 1000.0 for PGA."},
    {"inputs", as_cfunction<&inputs_call>(), METH_FASTCALL,
     "inputs(model)\n--\n\nThe model's inputs beyond vs30, vs30_sim and pga: (name, per_column) pairs."},
    {"fill", as_cfunction<&fill_call>(), METH_FASTCALL,
     "fill(model, out, vs30, vs30_sim, pga, inputs, region)\n--\n\n"
     "The factors of the sites into out (sites, columns)."},
    {nullptr, nullptr, 0, nullptr},
};

PyModuleDef definition = small_module("siteamp._models", "Response-spectral site models beyond _utils's two.", methods);

}  // namespace

}  // namespace siteamp

PyMODINIT_FUNC PyInit__models() {
    // Hands the import system the definition, from which it creates the module itself.
    return PyModuleDef_Init(&siteamp::definition);
}
