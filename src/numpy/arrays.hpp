// Arrays handed back to Python.
#pragma once

#include <Python.h>

#include <cstddef>

#include "models/amplification_matrix.hpp"
#include "python/py_ref.hpp"

namespace siteamp::numpy {

// A fresh one-dimensional float64 array of `length` uninitialised values.
PyRef new_float64_vector(std::size_t length);

// A two-dimensional float64 array over the matrix's own storage (no copy);
// the storage passes to a private owner object that is the array's base.
PyRef matrix_to_array(AmplificationMatrix matrix);

}  // namespace siteamp::numpy
