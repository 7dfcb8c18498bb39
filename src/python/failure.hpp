// Failures of the package's small modules (siteamp._text, siteamp._filter):
// an exception to raise, carried up as a value, and the boundary that
// raises it. Nothing thrown inside leaves the boundary.
#pragma once

#include <Python.h>

#include <exception>
#include <expected>
#include <new>
#include <string>

namespace siteamp {

// An exception to raise: its type and message (no type: the exception already set stands).
struct Failure {
    PyObject* type;
    std::string message;
};

template <class T>
using Outcome = std::expected<T, Failure>;

// The body of an entry point: the new reference `call` returns, or null
// with its failure raised; a C++ exception becomes MemoryError or SystemError.
template <class Call>
PyObject* small_module_boundary(const char* module, Call&& call) noexcept {
    try {
        Outcome<PyObject*> result = call();
        if (result) {
            return *result;
        }
        if (result.error().type != nullptr) {
            PyErr_SetString(result.error().type, result.error().message.c_str());
        }
        return nullptr;
    } catch (const std::bad_alloc&) {
        PyErr_NoMemory();
    } catch (const std::exception& error) {
        PyErr_SetString(PyExc_SystemError, error.what());
    } catch (...) {
        PyErr_Format(PyExc_SystemError, "unknown C++ exception in %s", module);
    }
    return nullptr;
}

}  // namespace siteamp
