// siteamp._math: which path the models' exp, log and pow take in this
// process, and the bit-for-bit comparison of the vector kernels with the C
// library (for the tests and the soak tool). The decision itself belongs to
// the shared math library, which every module of the package links, so this
// module reports the one that the models follow.
#include <Python.h>

#include <cstdint>
#include <cstring>
#include <initializer_list>

#include "math/vector_math.hpp"

namespace siteamp {

namespace {

namespace math = siteamp::math;

bool parse_path(const char* name, math::Path& path) {
    for (math::Path p : {math::Path::scalar, math::Path::avx2, math::Path::avx512}) {
        if (std::strcmp(name, math::path_name(p)) == 0) {
            path = p;
            return true;
        }
    }
    PyErr_Format(PyExc_ValueError, "path must be 'scalar', 'avx2' or 'avx512', not '%s'", name);
    return false;
}

bool parse_function(const char* name, math::Function& f) {
    if (std::strcmp(name, "exp") == 0) {
        f = math::Function::exp;
    } else if (std::strcmp(name, "log") == 0) {
        f = math::Function::log;
    } else if (std::strcmp(name, "pow") == 0) {
        f = math::Function::pow;
    } else {
        PyErr_Format(PyExc_ValueError, "function must be 'exp', 'log' or 'pow', not '%s'", name);
        return false;
    }
    return true;
}

PyObject* decision(PyObject*, PyObject*) {
    const math::Decision& d = math::decision();
    return Py_BuildValue("(ssO)", math::path_name(d.path), d.reason, d.warn ? Py_True : Py_False);
}

PyObject* can_run(PyObject*, PyObject* arg) {
    const char* name = PyUnicode_AsUTF8(arg);
    math::Path path{};
    if (name == nullptr || !parse_path(name, path)) {
        return nullptr;
    }
    return PyBool_FromLong(math::can_run(path) ? 1 : 0);
}

PyObject* check(PyObject*, PyObject* args, PyObject* kwargs) {
    static const char* keywords[] = {"function", "path", "count", "seed", "battery", nullptr};
    const char* function_name = nullptr;
    const char* path_name = nullptr;
    unsigned long long count = 0;
    unsigned long long seed = 0;
    int battery = 1;
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "ssKK|p:check", const_cast<char**>(keywords), &function_name,
                                     &path_name, &count, &seed, &battery)) {
        return nullptr;
    }
    math::Function f{};
    math::Path path{};
    if (!parse_function(function_name, f) || !parse_path(path_name, path)) {
        return nullptr;
    }
    if (!math::can_run(path)) {
        PyErr_Format(PyExc_RuntimeError, "this CPU cannot run the %s kernels", path_name);
        return nullptr;
    }
    math::CheckResult r;
    Py_BEGIN_ALLOW_THREADS
    r = math::check(f, path, count, seed, battery != 0);
    Py_END_ALLOW_THREADS
    return Py_BuildValue("{s:K,s:K,s:d,s:d,s:d,s:d}", "tested", static_cast<unsigned long long>(r.tested),
                         "mismatches", static_cast<unsigned long long>(r.mismatches), "x", r.x, "y", r.y,
                         "expected", r.expected, "got", r.got);
}

PyMethodDef methods[] = {
    {"decision", &decision, METH_NOARGS,
     "decision()\n--\n\n(path, reason, warn): the path of exp, log and pow in this process, why, and whether "
     "SITEAMP_MATH asked for one that cannot be used."},
    {"can_run", &can_run, METH_O, "can_run(path)\n--\n\nWhether this CPU can run the kernels of `path`."},
    {"check", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(&check)), METH_VARARGS | METH_KEYWORDS,
     "check(function, path, count, seed, battery=True)\n--\n\nCompares the kernels of `path` with the C "
     "library bit for bit, over the fixed battery and `count` pseudo-random arguments; returns a dict with "
     "'tested', 'mismatches' and the first differing 'x', 'y', 'expected' and 'got'."},
    {nullptr, nullptr, 0, nullptr},
};

PyModuleDef_Slot slots[] = {
    {Py_mod_gil, Py_MOD_GIL_NOT_USED},
    {0, nullptr},
};

PyModuleDef definition = {
    PyModuleDef_HEAD_INIT, "_math", "The path of the models' exp, log and pow, and its verification.", 0, methods,
    slots, nullptr, nullptr, nullptr,
};

}  // namespace

}  // namespace siteamp

extern "C" __attribute__((visibility("default"))) PyObject* PyInit__math() {
    return PyModuleDef_Init(&siteamp::definition);
}
