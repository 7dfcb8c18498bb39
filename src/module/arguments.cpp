/*
 * Sorts the arguments of a fast call into one slot per site parameter: positional values first,
 * then keyword values matched by name. A null slot means "not given yet" throughout, and that one
 * convention detects duplicates, counts missing arguments and selects the names to report. The
 * first problem found ends the binding with a TypeError value.
 */
#include "module/arguments.hpp"

#include <cstring>
#include <string>

namespace siteamp {

namespace {

Result<BoundArguments> binding_error(PyRef message) {
    return std::unexpected(ErrorValue::lazy(PyExc_TypeError, std::move(message)));
}

// "'a'", "'a' and 'b'", "'a', 'b', and 'c'"
std::string quoted_list(const ArgumentSpec& spec, const BoundArguments& slots, std::size_t missing) {
    std::string list;
    std::size_t written = 0;
    for (std::size_t k = 0; k < site_parameter_count; ++k) {
        if (slots[k] != nullptr) {
            continue;
        }
        if (written > 0) {
            if (missing > 2) {
                list += ',';
            }
            // `missing` must equal the number of null slots, since it decides which name is last.
            // With 3 missing, the second name gets ", " and the third ", and "; with 2, the second
            // gets just " and ".
            list += written + 1 == missing ? " and " : " ";
        }
        list += '\'';
        list += spec.parameters[k];
        list += '\'';
        ++written;
    }
    return list;
}

}  // namespace

Result<BoundArguments> bind_arguments(const ArgumentSpec& spec, PyObject* const* args, Py_ssize_t nargs,
                                      PyObject* kwnames) {
    constexpr auto expected = static_cast<Py_ssize_t>(site_parameter_count);
    // Must come before the copy below, which would otherwise write past the three slots.
    if (nargs > expected) {
        return binding_error(format("%s() takes %zd positional arguments but %zd %s given", spec.function_name,
                                    expected, nargs, nargs == 1 ? "was" : "were"));
    }
    BoundArguments slots{};
    for (Py_ssize_t k = 0; k < nargs; ++k) {
        slots[static_cast<std::size_t>(k)] = args[k];
    }

    const Py_ssize_t keyword_count = kwnames != nullptr ? PyTuple_GET_SIZE(kwnames) : 0;
    for (Py_ssize_t k = 0; k < keyword_count; ++k) {
        PyObject* keyword = PyTuple_GET_ITEM(kwnames, k);
        Py_ssize_t size = 0;
        const char* name = PyUnicode_AsUTF8AndSize(keyword, &size);
        if (name == nullptr) {
            PyErr_Clear();  // a name that cannot be encoded matches no parameter
        }
        // The value one past the last parameter means no match; a null name skips the loop and
        // keeps it.
        std::size_t match = site_parameter_count;
        for (std::size_t p = 0; name != nullptr && p < site_parameter_count; ++p) {
            // Lengths are compared first, so memcmp stays within both strings and a mere prefix
            // does not match.
            if (std::strlen(spec.parameters[p]) == static_cast<std::size_t>(size) &&
                std::memcmp(spec.parameters[p], name, static_cast<std::size_t>(size)) == 0) {
                match = p;
                break;
            }
        }
        if (match == site_parameter_count) {
            return binding_error(
                format("%s() got an unexpected keyword argument '%S'", spec.function_name, keyword));
        }
        if (slots[match] != nullptr) {
            return binding_error(format("%s() got multiple values for argument '%s'", spec.function_name,
                                        spec.parameters[match]));
        }
        // Keyword values follow the positional ones in `args`, so with nargs = 1 the first
        // keyword's value is args[1].
        slots[match] = args[nargs + k];
    }

    // With three positional arguments every slot is already filled, so the count is skipped.
    if (nargs < expected) {
        std::size_t missing = 0;
        for (PyObject* slot : slots) {
            missing += slot == nullptr ? 1 : 0;
        }
        if (missing > 0) {
            std::string names = quoted_list(spec, slots, missing);
            return binding_error(format("%s() missing %zu required %s %s: %s", spec.function_name, missing,
                                        "positional", missing == 1 ? "argument" : "arguments", names.c_str()));
        }
    }
    return slots;
}

}  // namespace siteamp
