// The parts of NumPy's binary interface the module relies on: the slots of
// the array API table it calls, the type number and flag it passes, and the
// leading fields of an array object. All of these have been stable from
// NumPy 1.15 to NumPy 2.
#pragma once

#include <Python.h>

#include <cstddef>

namespace siteamp::numpy {

using npy_intp = Py_ssize_t;
struct Descr;  // PyArray_Descr: only ever handled through its address

inline constexpr int float64_type_number = 12;  // NPY_DOUBLE
inline constexpr int array_writeable = 0x0400;  // NPY_ARRAY_WRITEABLE
inline constexpr int little_endian = 1;         // NPY_CPU_LITTLE

// Highest ABI version and lowest feature level this module works with.
inline constexpr unsigned int supported_abi_version = 0x2000000;
inline constexpr unsigned int required_feature_version = 0xc;  // NumPy 1.15
inline constexpr const char* required_feature_release = "1.15";

// Slots of the array API table.
enum class Slot : std::size_t {
    GetNDArrayCVersion = 0,
    ArrayType = 2,
    DescrFromType = 45,
    NewFromDescr = 94,
    EquivTypes = 182,
    GetEndianness = 210,
    GetNDArrayCFeatureVersion = 211,
    SetBaseObject = 282,
};

using GetNDArrayCVersion = unsigned int (*)();
using DescrFromType = Descr* (*)(int);
using NewFromDescr = PyObject* (*)(PyTypeObject*, Descr*, int, const npy_intp*, const npy_intp*, void*, int,
                                   PyObject*);
using EquivTypes = unsigned char (*)(Descr*, Descr*);
using GetEndianness = int (*)();
using GetNDArrayCFeatureVersion = unsigned int (*)();
using SetBaseObject = int (*)(PyObject*, PyObject*);

// The leading fields of every NumPy array object.
struct ArrayFields {
    PyObject_HEAD
    char* data;
    int nd;
    npy_intp* dimensions;
    npy_intp* strides;
    PyObject* base;
    Descr* descr;
    int flags;
};

inline const ArrayFields& fields(PyObject* array) noexcept {
    return *reinterpret_cast<const ArrayFields*>(array);
}

// The leading fields of a descriptor, whose element size changed type and
// place in NumPy 2 (ABI version 0x2000000).
struct DescrFieldsV1 {
    PyObject_HEAD
    PyTypeObject* typeobj;
    char kind, type, byteorder, flags;
    int type_num;
    int elsize;
};
struct DescrFieldsV2 {
    PyObject_HEAD
    PyTypeObject* typeobj;
    char kind, type, byteorder, former_flags;
    int type_num;
    unsigned long long flags;
    npy_intp elsize;
};

inline npy_intp element_size(Descr* descr, unsigned int abi_version) noexcept {
    if (abi_version >= 0x2000000) {
        return reinterpret_cast<const DescrFieldsV2*>(descr)->elsize;
    }
    return reinterpret_cast<const DescrFieldsV1*>(descr)->elsize;
}

}  // namespace siteamp::numpy
