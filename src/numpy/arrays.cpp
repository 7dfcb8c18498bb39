#include "numpy/arrays.hpp"

#include <atomic>
#include <cstdlib>
#include <string>

#include "python/errors.hpp"
#include "numpy/numpy_api.hpp"

namespace siteamp::numpy {

namespace {

// Owns one matrix block after it has been handed to NumPy; freeing the last
// reference to the owner frees the block.
struct MatrixOwner {
    PyObject_HEAD
    double* block;  // from the C heap
    std::size_t capacity;
};

void matrix_owner_dealloc(PyObject* self) {
    auto* owner = reinterpret_cast<MatrixOwner*>(self);
    if (owner->capacity != 0) {
        std::free(owner->block);
    }
    PyTypeObject* type = Py_TYPE(self);
    type->tp_free(self);
    Py_DECREF(type);
}

PyType_Slot matrix_owner_slots[] = {
    {Py_tp_dealloc, reinterpret_cast<void*>(matrix_owner_dealloc)},
    {Py_tp_doc, const_cast<char*>("Owner of the storage of an amplification matrix.")},
    {0, nullptr},
};

PyType_Spec matrix_owner_spec = {
    "siteamp._utils.MatrixOwner",
    sizeof(MatrixOwner),
    0,
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_DISALLOW_INSTANTIATION,
    matrix_owner_slots,
};

// Several threads may build the type at once; the first one published wins.
std::atomic<PyTypeObject*> matrix_owner_type{nullptr};

PyTypeObject* owner_type() {
    if (PyTypeObject* type = matrix_owner_type.load(std::memory_order_acquire)) {
        return type;
    }
    auto* made = reinterpret_cast<PyTypeObject*>(PyType_FromSpec(&matrix_owner_spec));
    if (made == nullptr) {
        return nullptr;
    }
    PyTypeObject* expected = nullptr;
    if (!matrix_owner_type.compare_exchange_strong(expected, made, std::memory_order_acq_rel)) {
        Py_DECREF(made);
        return expected;
    }
    return made;
}

// Keeps the storage alive until an owner object has taken it.
PyRef make_owner(HeapBuffer<double> storage) {
    PyTypeObject* type = owner_type();
    if (type == nullptr) {
        PyErr_WriteUnraisable(nullptr);
        throw InternalFault("the owner type of result arrays cannot be created");
    }
    PyRef object = PyRef::steal(type->tp_alloc(type, 0));
    if (!object) {
        throw InternalFault("the owner object of a result array cannot be created: " +
                            describe_current_exception());
    }
    auto* owner = reinterpret_cast<MatrixOwner*>(object.get());
    owner->capacity = storage.size();
    owner->block = storage.release();
    return object;
}

[[noreturn]] void null_array() {
    if (PyErr_Occurred()) {
        PyErr_WriteUnraisable(nullptr);
    }
    throw InternalFault("PyObject pointer is null");
}

// NumPy needs a data address even for an empty matrix; it is never read.
alignas(double) double empty_matrix_storage[1];

}  // namespace

PyRef new_float64_vector(std::size_t length) {
    const Api api = numpy_api();
    const npy_intp dimensions[] = {static_cast<npy_intp>(length)};
    PyRef array = PyRef::steal(api.new_from_descr(api.float64_descr(), 1, dimensions, nullptr, nullptr, 0));
    if (!array) {
        null_array();
    }
    return array;
}

PyRef matrix_to_array(AmplificationMatrix matrix) {
    const std::size_t rows = matrix.rows();
    const std::size_t columns = matrix.columns();
    PyRef owner = make_owner(matrix.take_storage());
    auto* block = reinterpret_cast<MatrixOwner*>(owner.get())->block;

    const Api api = numpy_api();
    const npy_intp dimensions[] = {static_cast<npy_intp>(rows), static_cast<npy_intp>(columns)};
    const npy_intp row_bytes = static_cast<npy_intp>(columns * sizeof(double));
    const npy_intp strides[] = {rows > 0 ? row_bytes : 0, rows > 0 ? npy_intp{sizeof(double)} : 0};
    void* data = rows > 0 ? static_cast<void*>(block) : static_cast<void*>(empty_matrix_storage);
    PyRef array = PyRef::steal(api.new_from_descr(api.float64_descr(), 2, dimensions, strides, data,
                                                  array_writeable));
    if (!array) {
        null_array();  // the owner, and with it the block, is released on the way out
    }
    if (api.set_base_object(array.get(), owner.release()) < 0) {
        throw InternalFault("the owner of a result array cannot be attached: " + describe_current_exception());
    }
    return array;
}

}  // namespace siteamp::numpy
