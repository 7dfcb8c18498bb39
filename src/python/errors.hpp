// Error values, internal faults and the boundary guard.
//
// Inside the module every operation returns a Result: its value or an
// ErrorValue (an exception type and message, not yet raised). Error values
// travel up unchanged and are raised only by the boundary guard of an entry
// point. Internal faults are C++ exceptions (InternalFault, std::bad_alloc,
// PythonErrorPending) that only the guard catches.
#pragma once

#include <Python.h>

#include <expected>
#include <new>
#include <string>
#include <utility>

#include "core/fault.hpp"
#include "python/py_ref.hpp"

namespace siteamp {

class ErrorValue {
public:
    // An exception of `type` with one argument, `message` (a str), made
    // only when it is raised or annotated.
    static ErrorValue lazy(PyObject* type, PyRef message) noexcept;
    // An exception instance that already exists.
    static ErrorValue instance(PyRef exception) noexcept;
    // Takes the interpreter's current exception (which must be set).
    static ErrorValue fetch() noexcept;

    // The exception as an instance, made now if it is still lazy.
    // On failure the failure itself becomes the error value's exception.
    PyObject* normalize() noexcept;
    // Sets the exception as the interpreter's current one.
    void raise() && noexcept;

private:
    PyRef type_;
    PyRef message_;
    PyRef instance_;
};

template <class T>
using Result = std::expected<T, ErrorValue>;

// Thrown where a Python call failed in a way no caller can mend; the guard
// re-raises the exception it carries.
class PythonErrorPending {
public:
    PythonErrorPending() noexcept : exception_(PyRef::steal(PyErr_GetRaisedException())) {}
    PyRef take() noexcept { return std::move(exception_); }

private:
    PyRef exception_;
};

// `object` when not null; otherwise throws PythonErrorPending.
PyRef checked(PyObject* object);

// A str made with PyUnicode_FromFormat; throws PythonErrorPending on failure.
PyRef format(const char* format, ...);

// Takes the current Python exception and describes it as "Type: value",
// followed by its formatted traceback when it has one. Throws std::bad_alloc
// when the description cannot be stored; the exception is taken either way.
std::string describe_current_exception();

// TypeError "'{type of object}' object is not an instance of '{expected}'"
// (or "'None' is not an instance of '{expected}'").
ErrorValue type_mismatch(PyObject* object, const char* expected_name);

// Adds the note "while processing '{parameter}'" to the error's exception.
ErrorValue annotate_argument_error(const char* parameter, ErrorValue error) noexcept;

// Raises the module's internal-fault exception with `message`.
void raise_internal_fault(const char* message) noexcept;

namespace detail {
void raise_caught_fault() noexcept;
}

// Runs the body of an entry routine: the new reference on success, or null
// with the interpreter's exception set for an error value or an internal fault.
template <class Body>
PyObject* boundary_guard(Body&& body) noexcept {
    try {
        Result<PyRef> result = body();
        if (result) {
            return result->release();
        }
        std::move(result.error()).raise();
    } catch (...) {
        detail::raise_caught_fault();
    }
    return nullptr;
}

// The same for the module's execution step: 0 on success, -1 on failure.
template <class Body>
int boundary_guard_status(Body&& body) noexcept {
    try {
        Result<void> result = body();
        if (result) {
            return 0;
        }
        std::move(result.error()).raise();
    } catch (...) {
        detail::raise_caught_fault();
    }
    return -1;
}

}  // namespace siteamp
