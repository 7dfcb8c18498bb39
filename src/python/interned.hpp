// Attribute names the module looks up, interned once per process.
#pragma once

#include <Python.h>

namespace siteamp {

struct InternedNames {
    PyObject* all;       // "__all__"
    PyObject* name;      // "__name__"
    PyObject* add_note;  // "add_note"
};

// Made at the first import; throws PythonErrorPending if they cannot be.
const InternedNames& interned();

}  // namespace siteamp
