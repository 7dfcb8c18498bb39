/*
 * Carries Python exceptions through C++ as values and turns C++ exceptions into Python ones where
 * control returns to the interpreter. An ErrorValue starts as a type with a message or as a
 * finished instance; normalize() moves it from the first form to the second, and raise() accepts
 * either. Faults thrown as C++ exceptions end in raise_caught_fault(), which sorts them by type
 * and passes those without a Python exception of their own to raise_internal_fault(). The calling
 * thread must be attached to the interpreter throughout.
 */
#include "python/errors.hpp"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <exception>

#include "python/interned.hpp"
#include "python/once.hpp"

namespace siteamp {

// `type` is borrowed from the caller, so the value takes its own reference. instance_ stays null,
// which is how normalize() and raise() recognise the lazy form.
ErrorValue ErrorValue::lazy(PyObject* type, PyRef message) noexcept {
    ErrorValue error;
    error.type_ = PyRef::borrow(type);
    error.message_ = std::move(message);
    return error;
}

ErrorValue ErrorValue::instance(PyRef exception) noexcept {
    ErrorValue error;
    error.instance_ = std::move(exception);
    return error;
}

ErrorValue ErrorValue::fetch() noexcept {
    return instance(PyRef::steal(PyErr_GetRaisedException()));
}

// The returned pointer is borrowed: it lives only as long as this error value keeps its instance.
PyObject* ErrorValue::normalize() noexcept {
    if (!instance_) {
        instance_ = PyRef::steal(PyObject_CallOneArg(type_.get(), message_.get()));
        if (!instance_) {
            instance_ = PyRef::steal(PyErr_GetRaisedException());
        }
        // From here on instance_ alone describes the error, so a second call returns the same
        // object.
        type_ = PyRef();
        message_ = PyRef();
    }
    return instance_.get();
}

// PyErr_SetRaisedException steals its argument, hence release(); PyErr_SetObject takes references
// of its own, so the lazy members are left to their destructors.
void ErrorValue::raise() && noexcept {
    if (instance_) {
        PyErr_SetRaisedException(instance_.release());
    } else {
        PyErr_SetObject(type_.get(), message_.get());
    }
}

// Constructing PythonErrorPending takes the current exception out of the interpreter, so
// destructors run during unwinding with none set.
PyRef checked(PyObject* object) {
    if (object == nullptr) {
        throw PythonErrorPending();
    }
    return PyRef::steal(object);
}

PyRef format(const char* format, ...) {
    va_list arguments;
    va_start(arguments, format);
    PyObject* text = PyUnicode_FromFormatV(format, arguments);
    // Must come before checked(), which may throw past it.
    va_end(arguments);
    return checked(text);
}

namespace {

// UTF-8 of a str, or the empty string where it cannot be had.
std::string text_of(PyObject* object) {
    // Null is what a failed lookup in describe_current_exception() passes on; its pending error is
    // cleared there.
    if (object == nullptr) {
        return {};
    }
    Py_ssize_t size = 0;
    const char* utf8 = PyUnicode_AsUTF8AndSize(object, &size);
    if (utf8 == nullptr) {
        // A str with a lone surrogate, for example, has no UTF-8 form.
        PyErr_Clear();
        return {};
    }
    return std::string(utf8, static_cast<std::size_t>(size));
}

std::string formatted_traceback(PyObject* traceback) {
    PyRef module = PyRef::steal(PyImport_ImportModule("traceback"));
    if (!module) {
        PyErr_Clear();
        return {};
    }
    PyRef lines = PyRef::steal(PyObject_CallMethod(module.get(), "format_tb", "O", traceback));
    PyRef empty = PyRef::steal(PyUnicode_FromString(""));
    // The join is skipped if either operand is missing; the clear below then covers whichever step
    // failed.
    PyRef joined = lines && empty ? PyRef::steal(PyUnicode_Join(empty.get(), lines.get())) : PyRef();
    if (!joined) {
        PyErr_Clear();
        return {};
    }
    return text_of(joined.get());
}

}  // namespace

std::string describe_current_exception() {
    // Taken first, because the calls below run Python code and must not start with an exception
    // set.
    PyRef exception = PyRef::steal(PyErr_GetRaisedException());
    if (!exception) {
        return "no Python exception was set";
    }
    PyRef type_name = PyRef::steal(PyType_GetQualName(Py_TYPE(exception.get())));
    PyRef value = PyRef::steal(PyObject_Str(exception.get()));
    std::string description = text_of(type_name.get());
    std::string value_text = text_of(value.get());
    // str() of the exception may itself have raised. The description then keeps just the type
    // name: ValueError("bad") gives "ValueError: bad", one with empty text "ValueError".
    PyErr_Clear();
    if (!value_text.empty()) {
        description += ": " + value_text;
    }
    PyRef traceback = PyRef::steal(PyException_GetTraceback(exception.get()));
    if (traceback && traceback.get() != Py_None) {
        std::string lines = formatted_traceback(traceback.get());
        if (!lines.empty()) {
            description += "\nTraceback (most recent call last):\n" + lines;
        }
    }
    return description;
}

ErrorValue type_mismatch(PyObject* object, const char* expected_name) {
    if (object == Py_None) {
        return ErrorValue::lazy(PyExc_TypeError, format("'None' is not an instance of '%s'", expected_name));
    }
    PyRef type_name = checked(PyType_GetQualName(Py_TYPE(object)));
    return ErrorValue::lazy(PyExc_TypeError,
                            format("'%U' object is not an instance of '%s'", type_name.get(), expected_name));
}

ErrorValue annotate_argument_error(const char* parameter, ErrorValue error) noexcept {
    // A note can be attached only to an instance, so a lazy error is made into one here; `error`
    // keeps the borrowed pointer alive.
    PyObject* exception = error.normalize();
    PyRef note = PyRef::steal(PyUnicode_FromFormat("while processing '%s'", parameter));
    const InternedNames* names = nullptr;
    // interned() can throw, which would end the process in a noexcept function; names stays null
    // instead and the note is skipped.
    try {
        names = &interned();
    } catch (...) {
    }
    if (note && names != nullptr) {
        // The receiver goes first and is counted in the 2.
        PyObject* call[] = {exception, note.get()};
        PyRef added = PyRef::steal(
            PyObject_VectorcallMethod(names->add_note, call, 2 | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr));
        (void)added;
    }
    // A note that cannot be added is dropped; the exception goes on without it.
    PyErr_Clear();
    return error;
}

namespace {

constexpr const char* fault_without_text = "native code failed without a message";

OnceCell<PyObject*> fault_type;

// Returns a borrowed reference; the cell holds the type for the life of the process. A failed
// creation leaves the cell unset, so the next fault tries again.
PyObject* internal_fault_type() {
    return fault_type.get_or_init([] {
        PyObject* type = PyErr_NewExceptionWithDoc(
            "siteamp.NativeFault",
            "Raised when native code called from Python fails.\n\n"
            "Like SystemExit it derives from BaseException, so that it typically\n"
            "propagates all the way through the stack and ends the interpreter:\n"
            "handlers written for Exception do not catch it.",
            PyExc_BaseException, nullptr);
        if (type == nullptr) {
            throw PythonErrorPending();
        }
        return type;
    });
}

// Where the fault type cannot be had, the fault is still reported, as a
// SystemError.
void raise_without_fault_type(const char* message) noexcept {
    PyErr_Format(PyExc_SystemError, "siteamp.NativeFault is unavailable; the fault: %s",
                 *message != '\0' ? message : fault_without_text);
}

}  // namespace

// `message` must not be null, since its first character is read to detect an empty text.
void raise_internal_fault(const char* message) noexcept {
    try {
        PyObject* type = internal_fault_type();
        PyRef text = PyRef::steal(PyUnicode_FromString(*message != '\0' ? message : fault_without_text));
        if (!text) {
            return;  // the MemoryError of the failed conversion stands in for the fault
        }
        PyErr_SetObject(type, text.get());
    } catch (PythonErrorPending& pending) {
        // The fault type itself could not be made; report why, if there is a why.
        PyRef exception = pending.take();
        if (!exception) {
            raise_without_fault_type(message);
            return;
        }
        PyErr_SetRaisedException(exception.release());
    } catch (...) {
        raise_without_fault_type(message);
    }
}

namespace detail {

// Call only from inside a catch block: the bare throw rethrows the exception being handled and
// would terminate without one.
void raise_caught_fault() noexcept {
    try {
        throw;
    } catch (PythonErrorPending& pending) {
        // Empty when the failed call had set no exception.
        PyRef exception = pending.take();
        if (exception) {
            PyErr_SetRaisedException(exception.release());
        } else {
            raise_internal_fault("a Python call failed without an exception");
        }
    } catch (const std::bad_alloc&) {
        // Caught ahead of std::exception, its base class, so that it becomes a MemoryError and not
        // an internal fault.
        PyErr_NoMemory();
    } catch (const std::exception& fault) {
        raise_internal_fault(fault.what());
    } catch (...) {
        raise_internal_fault(fault_without_text);
    }
}

}  // namespace detail

}  // namespace siteamp
