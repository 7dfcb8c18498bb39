// The definition of each of the package's small native modules (everything
// beside _utils): no module state and no process-wide Python objects, so
// each loads in any interpreter, with its own GIL, and runs without the GIL.
//
//     PyModuleDef definition = small_module("siteamp._name", "What it does.", methods);
//     PyMODINIT_FUNC PyInit__name() { return PyModuleDef_Init(&definition); }
#pragma once

#include <Python.h>

namespace siteamp {

inline PyModuleDef_Slot small_module_slots[] = {
    {Py_mod_multiple_interpreters, Py_MOD_PER_INTERPRETER_GIL_SUPPORTED},
    {Py_mod_gil, Py_MOD_GIL_NOT_USED},
    {0, nullptr},
};

// `methods` ends with an all-null entry and lives as long as the process.
inline PyModuleDef small_module(const char* name, const char* doc, PyMethodDef* methods) noexcept {
    return {PyModuleDef_HEAD_INIT, name, doc, 0, methods, small_module_slots, nullptr, nullptr, nullptr};
}

}  // namespace siteamp
