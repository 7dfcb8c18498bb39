// The extension module: its definition, its method records and the
// execution step that publishes the four functions.
#include <Python.h>

#include "module/entry_points.hpp"
#include "python/errors.hpp"
#include "python/interned.hpp"

namespace siteamp {

namespace {

template <class Entry>
PyCFunction as_cfunction(Entry entry) {
    return reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(entry));
}

// Each documentation record is the text-signature block alone, so the
// functions have a __text_signature__ and a __doc__ of None.
PyMethodDef bayless_abrahamson_2018_eas_record = {
    "_bayless_abrahamson_2018_eas", as_cfunction(&bayless_abrahamson_2018_eas_entry),
    METH_FASTCALL | METH_KEYWORDS | METH_STATIC, "_bayless_abrahamson_2018_eas(vs30_py, vs30_sim_py, pga_py)\n--\n\n"};
PyMethodDef campbell_bozorgnia_2014_frequencies_record = {
    "_campbell_bozorgnia_2014_frequencies", as_cfunction(&campbell_bozorgnia_2014_frequencies_entry),
    METH_NOARGS | METH_STATIC, "_campbell_bozorgnia_2014_frequencies()\n--\n\n"};
PyMethodDef campbell_bozorgnia_2014_record = {
    "_campbell_bozorgnia_2014", as_cfunction(&campbell_bozorgnia_2014_entry),
    METH_FASTCALL | METH_KEYWORDS | METH_STATIC, "_campbell_bozorgnia_2014(vs30_py, vs30_sim_py, pga_py)\n--\n\n"};
PyMethodDef bayless_abrahamson_2018_frequencies_record = {
    "_bayless_abrahamson_2018_frequencies", as_cfunction(&bayless_abrahamson_2018_frequencies_entry),
    METH_NOARGS | METH_STATIC, "_bayless_abrahamson_2018_frequencies()\n--\n\n"};

// The list in the module's __all__, made empty if the module has none yet.
Result<PyRef> module_all(PyObject* module) {
    PyRef all = PyRef::steal(PyObject_GetAttr(module, interned().all));
    if (!all) {
        if (!PyErr_ExceptionMatches(PyExc_AttributeError)) {
            return std::unexpected(ErrorValue::fetch());
        }
        PyErr_Clear();
        all = checked(PyList_New(0));
        if (PyObject_SetAttr(module, interned().all, all.get()) < 0) {
            return std::unexpected(ErrorValue::fetch());
        }
    }
    if (!PyList_Check(all.get())) {
        return std::unexpected(type_mismatch(all.get(), "list"));
    }
    return all;
}

// Makes one function object owned by the module and publishes it as an
// attribute and in __all__.
Result<void> register_function(PyObject* module, PyMethodDef* record) {
    PyRef module_name = PyRef::steal(PyModule_GetNameObject(module));
    if (!module_name) {
        return std::unexpected(ErrorValue::fetch());
    }
    PyRef function = PyRef::steal(PyCMethod_New(record, module, module_name.get(), nullptr));
    if (!function) {
        return std::unexpected(ErrorValue::fetch());
    }
    PyRef name = PyRef::steal(PyObject_GetAttr(function.get(), interned().name));
    if (!name) {
        return std::unexpected(ErrorValue::fetch());
    }
    if (!PyUnicode_Check(name.get())) {
        return std::unexpected(type_mismatch(name.get(), "str"));
    }
    Result<PyRef> all = module_all(module);
    if (!all) {
        return std::unexpected(std::move(all.error()));
    }
    if (PyList_Append(all->get(), name.get()) < 0) {
        throw InternalFault("could not append __name__ to __all__: " + describe_current_exception());
    }
    if (PyObject_SetAttr(module, name.get(), function.get()) < 0) {
        return std::unexpected(ErrorValue::fetch());
    }
    return {};
}

// The module keeps process-wide Python objects (the internal-fault type, the
// interned names, the owner type of result arrays), made by whichever
// interpreter first needs them. Only the main interpreter, which lives as
// long as the process, may therefore load it; any other is refused here,
// including one that shares the main interpreter's allocator and so passes
// the import system's own check.
Result<void> refuse_other_interpreters(PyObject* module) {
    if (PyInterpreterState_Get() == PyInterpreterState_Main()) {
        return {};
    }
    PyRef name = checked(PyModule_GetNameObject(module));
    return std::unexpected(
        ErrorValue::lazy(PyExc_ImportError, format("module %U can only be loaded in the main interpreter", name.get())));
}

int execute_module(PyObject* module) {
    return boundary_guard_status([module]() -> Result<void> {
        if (Result<void> allowed = refuse_other_interpreters(module); !allowed) {
            return allowed;
        }
        for (PyMethodDef* record : {&bayless_abrahamson_2018_eas_record, &bayless_abrahamson_2018_frequencies_record,
                                    &campbell_bozorgnia_2014_frequencies_record, &campbell_bozorgnia_2014_record}) {
            if (Result<void> registered = register_function(module, record); !registered) {
                return registered;
            }
        }
        return {};
    });
}

PyModuleDef_Slot module_slots[] = {
    {Py_mod_exec, reinterpret_cast<void*>(&execute_module)},
    {Py_mod_gil, Py_MOD_GIL_NOT_USED},
    {0, nullptr},
};

PyModuleDef module_definition = {
    PyModuleDef_HEAD_INIT,
    "_utils",
    "",
    0,
    nullptr,
    module_slots,
    nullptr,
    nullptr,
    nullptr,
};

}  // namespace

}  // namespace siteamp

PyMODINIT_FUNC PyInit__utils() {
    return PyModuleDef_Init(&siteamp::module_definition);
}
