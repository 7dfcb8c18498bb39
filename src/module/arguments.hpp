// Binding of fast-call arguments to the three site parameters.
#pragma once

#include <Python.h>

#include <array>

#include "python/errors.hpp"

namespace siteamp {

inline constexpr std::size_t site_parameter_count = 3;

struct ArgumentSpec {
    const char* function_name;
    std::array<const char*, site_parameter_count> parameters;
};

// Borrowed references, one per parameter, in parameter order.
using BoundArguments = std::array<PyObject*, site_parameter_count>;

// Binds nargs positional arguments followed by the values of the keywords
// named in kwnames (a tuple, or null). Fails with the TypeError a Python
// function of the same signature would raise.
Result<BoundArguments> bind_arguments(const ArgumentSpec& spec, PyObject* const* args, Py_ssize_t nargs,
                                      PyObject* kwnames);

}  // namespace siteamp
