/*
 * Finds NumPy's C function table at run time and hands it out wrapped in an Api. The first call of
 * numpy_api() imports NumPy, picks the package that holds the table by version, takes the pointer
 * out of a capsule and tests it before the once cell stores it. Python failures inside travel as
 * PythonErrorPending and leave as InternalFault carrying the exception's text.
 */
#include "numpy/numpy_api.hpp"

#include <optional>

#include "python/errors.hpp"
#include "python/once.hpp"

namespace siteamp::numpy {

namespace {

OnceCell<void**> table;

// Results of the acquisition's first steps, kept once found so that a later
// attempt starts at the first step not yet done. Touched only under the
// cell's lock, published by its release store.
std::optional<std::string> core_package;
std::string multiarray_name;

// The exception is set before the throw because PythonErrorPending's constructor takes the current
// one out of the interpreter.
[[noreturn]] void fail_with(PyObject* type, const char* message) {
    PyErr_SetString(type, message);
    throw PythonErrorPending();
}

// Version "1.26.4" parses to major 1 and gives numpy.core; "2.1.0" gives numpy._core.
std::string find_core_package() {
    PyRef numpy = checked(PyImport_ImportModule("numpy"));
    PyRef version = checked(PyObject_GetAttrString(numpy.get(), "__version__"));
    PyRef lib = checked(PyImport_ImportModule("numpy.lib"));
    PyRef parsed = checked(PyObject_CallMethod(lib.get(), "NumpyVersion", "O", version.get()));
    PyRef major_object = checked(PyObject_GetAttrString(parsed.get(), "major"));
    const long major = PyLong_AsLong(major_object.get());
    // PyLong_AsLong returns -1 both for a failure and for the number -1, so the error indicator
    // decides; a real -1 falls through to the range test.
    if (major == -1 && PyErr_Occurred()) {
        throw PythonErrorPending();
    }
    if (major < 0 || major > 255) {
        fail_with(PyExc_OverflowError, "NumPy's major version is not an integer from 0 to 255");
    }
    return major >= 2 ? "numpy._core" : "numpy.core";
}

std::string hex(unsigned int value) {
    char text[16];
    PyOS_snprintf(text, sizeof text, "%x", value);
    return text;
}

void** acquire_table() {
    if (!core_package) {
        core_package = find_core_package();
        multiarray_name = *core_package + ".multiarray";
    }
    PyRef multiarray = checked(PyImport_ImportModule(multiarray_name.c_str()));
    PyRef capsule = checked(PyObject_GetAttrString(multiarray.get(), "_ARRAY_API"));
    if (!Py_IS_TYPE(capsule.get(), &PyCapsule_Type)) {
        fail_with(PyExc_TypeError, "_ARRAY_API is not a capsule");
    }
    // With a null name this succeeds only for a capsule made without one; otherwise it returns
    // null with an exception set, which PythonErrorPending then carries.
    auto** api = static_cast<void**>(PyCapsule_GetPointer(capsule.get(), nullptr));
    if (api == nullptr) {
        throw PythonErrorPending();
    }

    // The ABI is tested before the other slots are called. The bound is only an upper one, so
    // NumPy 1 with its smaller ABI numbers passes.
    const unsigned int abi = reinterpret_cast<GetNDArrayCVersion>(api[0])();
    if (abi > supported_abi_version) {
        const std::string message = "module compiled against ABI version 0x" + hex(supported_abi_version) +
                                    " but this version of numpy is 0x" + hex(abi);
        fail_with(PyExc_RuntimeError, message.c_str());
    }
    const unsigned int feature =
        reinterpret_cast<GetNDArrayCFeatureVersion>(api[static_cast<std::size_t>(Slot::GetNDArrayCFeatureVersion)])();
    if (feature < required_feature_version) {
        const std::string message = "module was compiled against NumPy C-API version 0x" +
                                    hex(required_feature_version) + " (NumPy " + required_feature_release +
                                    ") but the running NumPy has C-API version 0x" + hex(feature);
        fail_with(PyExc_RuntimeError, message.c_str());
    }
    if (reinterpret_cast<GetEndianness>(api[static_cast<std::size_t>(Slot::GetEndianness)])() != little_endian) {
        fail_with(PyExc_RuntimeError, "module compiled as little endian, but detected different endianness at runtime");
    }
    // The capsule belongs to NumPy's module, which is never unloaded; the
    // table it points to lives as long as the process.
    return api;
}

}  // namespace

Api numpy_api() {
    return Api(table.get_or_init([] {
        try {
            return acquire_table();
        } catch (PythonErrorPending& pending) {
            // describe_current_exception() reads from the interpreter, so the carried exception
            // has to be put back first.
            PyErr_SetRaisedException(pending.take().release());
            throw InternalFault("Failed to access NumPy array API capsule: " + describe_current_exception());
        }
    }));
}

// Takes no lock, so call it only after numpy_api() has returned; before the first acquisition the
// string is empty.
const std::string& multiarray_module_name() {
    return multiarray_name;
}

}  // namespace siteamp::numpy
