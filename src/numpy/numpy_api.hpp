// NumPy's array API table, acquired at the first call that needs it.
#pragma once

#include <Python.h>

#include <string>

#include "numpy/numpy_abi.hpp"

namespace siteamp::numpy {

class Api {
public:
    explicit Api(void** table) noexcept : table_(table) {}

    unsigned int abi_version() const noexcept { return slot<GetNDArrayCVersion>(Slot::GetNDArrayCVersion)(); }
    PyTypeObject* array_type() const noexcept { return static_cast<PyTypeObject*>(table_[index(Slot::ArrayType)]); }
    bool is_array(PyObject* object) const noexcept {
        return Py_IS_TYPE(object, array_type()) || PyType_IsSubtype(Py_TYPE(object), array_type());
    }
    // A new reference to the float64 descriptor in native byte order.
    Descr* float64_descr() const noexcept { return slot<DescrFromType>(Slot::DescrFromType)(float64_type_number); }
    bool equivalent(Descr* a, Descr* b) const noexcept { return slot<EquivTypes>(Slot::EquivTypes)(a, b) != 0; }
    PyObject* new_from_descr(Descr* descr, int nd, const npy_intp* dimensions, const npy_intp* strides, void* data,
                             int flags) const noexcept {
        return slot<NewFromDescr>(Slot::NewFromDescr)(array_type(), descr, nd, dimensions, strides, data, flags,
                                                      nullptr);
    }
    // Steals the reference to `base`, also on failure.
    int set_base_object(PyObject* array, PyObject* base) const noexcept {
        return slot<SetBaseObject>(Slot::SetBaseObject)(array, base);
    }

private:
    static constexpr std::size_t index(Slot s) noexcept { return static_cast<std::size_t>(s); }
    template <class Function>
    Function slot(Slot s) const noexcept {
        return reinterpret_cast<Function>(table_[index(s)]);
    }
    void** table_;
};

// The table, acquired once per process; an acquisition failure is an
// internal fault ("Failed to access NumPy array API capsule: ...").
Api numpy_api();

// Name of the module that holds the table ("numpy._core.multiarray" under
// NumPy 2, "numpy.core.multiarray" under NumPy 1); known once numpy_api()
// has succeeded.
const std::string& multiarray_module_name();

}  // namespace siteamp::numpy
