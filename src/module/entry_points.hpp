// The four Python-callable functions of the module.
#pragma once

#include <Python.h>

namespace siteamp {

// `nargs` counts positional arguments only; the values of the keywords named in `kwnames` follow
// them in `args`.
PyObject* campbell_bozorgnia_2014_entry(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames);
PyObject* bayless_abrahamson_2018_eas_entry(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                                            PyObject* kwnames);
// Each call copies the model's frequencies into a new NumPy vector.
PyObject* campbell_bozorgnia_2014_frequencies_entry(PyObject* self, PyObject* unused);
PyObject* bayless_abrahamson_2018_frequencies_entry(PyObject* self, PyObject* unused);

}  // namespace siteamp
