// siteamp._math: which path the models' exp, log and pow take in this
// process, the bit-for-bit comparison of the vector kernels with the C
// library (for the tests and the soak tool), and exp and log over arrays
// with the C library's bits (for the package's own interpolation). The decision itself belongs to
// the shared math library, which every module of the package links, so this
// module reports the one that the models follow.
#include <Python.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <initializer_list>

#include "math/dense_solve.hpp"
#include "math/vector_math.hpp"
#include "python/exported_buffer.hpp"
#include "python/once.hpp"
#include "python/small_module.hpp"

namespace siteamp {

namespace {

namespace math = siteamp::math;

// Matches against math::path_name, so the names accepted here are the same ones decision()
// reports. `path` is written only on a match: a caller that loaded a default beforehand, as sincos
// does, still holds it after a failure. On false a ValueError is set, and the caller has only to
// return nullptr.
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

// Same contract as parse_path: true with `f` written, or false with a ValueError set. The
// comparison is exact and case-sensitive, so "Exp" is refused.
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
    // The "O" format takes its own reference to Py_True or Py_False, so neither needs an extra
    // increment here.
    return Py_BuildValue("(ssO)", math::path_name(d.path), d.reason, d.warn ? Py_True : Py_False);
}

PyObject* can_run(PyObject*, PyObject* arg) {
    const char* name = PyUnicode_AsUTF8(arg);
    math::Path path{};
    // Either half of the test leaves an exception set: PyUnicode_AsUTF8 when `arg` is not a str or
    // cannot be encoded, parse_path when the name is unknown. The order matters, because strcmp
    // must not receive a null pointer.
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
    // Function, path, count and seed are required, and what follows the bar is optional, so
    // battery keeps its 1 when omitted. "K" converts without an overflow check: a seed of -1
    // arrives as 2^64 - 1. The two names point into the str objects of the arguments and stay
    // valid for the length of the call.
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "ssKK|p:check", const_cast<char**>(keywords), &function_name,
                                     &path_name, &count, &seed, &battery)) {
        return nullptr;
    }
    math::Function f{};
    math::Path path{};
    if (!parse_function(function_name, f) || !parse_path(path_name, path)) {
        return nullptr;
    }
    // Must come before math::check, since running instructions that the CPU lacks would end the
    // process rather than raise an exception.
    if (!math::can_run(path)) {
        PyErr_Format(PyExc_RuntimeError, "this CPU cannot run the %s kernels", path_name);
        return nullptr;
    }
    math::CheckResult r;
    {
        // No Python call may be made while `detached` lives. The result is therefore stored in
        // `r`, declared outside the block, and the dict is built only after the thread is attached
        // again.
        Detached detached;
        r = math::check(f, path, count, seed, battery != 0);
    }
    // Py_BuildValue is variadic and cannot convert its arguments, so the counters are cast to
    // exactly the type that "K" reads.
    return Py_BuildValue("{s:K,s:K,s:d,s:d,s:d,s:d}", "tested", static_cast<unsigned long long>(r.tested),
                         "mismatches", static_cast<unsigned long long>(r.mismatches), "x", r.x, "y", r.y,
                         "expected", r.expected, "got", r.got);
}

// The C-contiguous float64 buffer of `object`; false with an exception set if it has none.
bool float64_buffer(PyObject* object, bool writable, const char* name, ExportedBuffer& buffer) {
    // Contiguity lets callers walk the memory as one flat run of doubles, and it also makes the
    // exporter fill in shape, which solve and gram read. PyBUF_FORMAT asks for the element format
    // that is_float64 needs. PyBUF_WRITABLE is added only for outputs, so a read-only array still
    // serves as an input.
    if (!buffer.acquire(object, PyBUF_C_CONTIGUOUS | PyBUF_FORMAT | (writable ? PyBUF_WRITABLE : 0))) {
        // The exporter's own exception is dropped in favour of a TypeError that names the
        // argument, whether the object has no buffer at all, is strided or is read-only.
        PyErr_Clear();
        PyErr_Format(PyExc_TypeError, "%s must be a C-contiguous%s array of float64", name,
                     writable ? ", writable" : "");
        return false;
    }
    if (!is_float64(buffer.view())) {
        PyErr_Format(PyExc_TypeError, "%s must hold float64 values in this machine's byte order", name);
        return false;
    }
    return true;
}

double* values(const ExportedBuffer& buffer) noexcept { return static_cast<double*>(buffer.view().buf); }

// Counts elements over all dimensions, since `len` is in bytes: a (3, 4) array has 96 bytes and
// gives 12. It relies on float64_buffer having accepted the buffer first.
std::size_t size(const ExportedBuffer& buffer) noexcept {
    return static_cast<std::size_t>(buffer.view().len) / sizeof(double);
}

// out[i] = f(x[i]) over two float64 buffers of one length; out may be x itself.
template <void (*f)(const double*, double*, std::size_t) noexcept>
PyObject* elementwise(PyObject* const* args, Py_ssize_t nargs, const char* name) {
    // A METH_FASTCALL function receives a bare array of arguments, so the count has to be checked
    // before args[0] or args[1] is read.
    if (nargs != 2) {
        PyErr_Format(PyExc_TypeError, "%s() takes 2 arguments (x, out), not %zd", name, nargs);
        return nullptr;
    }
    // Declared outside the detached block below, so both exports are still held while the kernel
    // reads and writes their memory.
    ExportedBuffer x;
    ExportedBuffer out;
    if (!float64_buffer(args[0], false, "x", x) || !float64_buffer(args[1], true, "out", out)) {
        return nullptr;
    }
    const std::size_t n = size(x);
    // Only the total count is compared, not the shape: x of shape (2, 3) and out of shape (6,)
    // pass and are paired in memory order.
    if (n != size(out)) {
        PyErr_Format(PyExc_ValueError, "x has %zu values and out %zu; they must have as many", n, size(out));
        return nullptr;
    }
    const double* x_values = values(x);
    double* out_values = values(out);
    // The addresses are compared as integers because C++ does not define an order with < between
    // pointers into unrelated arrays.
    const auto x_at = reinterpret_cast<std::uintptr_t>(x_values);
    const auto out_at = reinterpret_cast<std::uintptr_t>(out_values);
    const std::uintptr_t bytes = n * sizeof(double);
    // Two half-open byte ranges intersect when each starts before the other ends. With n = 4 (32
    // bytes) and x at 1000, out at 1008 is refused, while out at 1032 passes because 1032 < 1032
    // is false. A shifted overlap would let a write to out change an x value not yet read; equal
    // starts are the in-place case and are allowed.
    if (x_at != out_at && x_at < out_at + bytes && out_at < x_at + bytes) {
        PyErr_SetString(PyExc_ValueError, "out overlaps x without being x itself");
        return nullptr;
    }
    {
        Detached detached;
        f(x_values, out_values, n);
    }
    Py_RETURN_NONE;
}

// Whether `a` and `b` (n doubles each) share memory without being the same array.
bool overlap_apart(const double* a, const double* b, std::size_t n) noexcept {
    const auto a_at = reinterpret_cast<std::uintptr_t>(a);
    const auto b_at = reinterpret_cast<std::uintptr_t>(b);
    const std::uintptr_t bytes = n * sizeof(double);
    // With n = 0 the result is false, since neither address can be below the other both ways
    // round.
    return a_at != b_at && a_at < b_at + bytes && b_at < a_at + bytes;
}

// sincos(x, sin_out, cos_out[, path]): the package's sin and cos, on the
// path of the process or (for the tests) the one named.
PyObject* sincos(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
    if (nargs != 3 && nargs != 4) {
        PyErr_Format(PyExc_TypeError, "sincos() takes 3 or 4 arguments (x, sin_out, cos_out[, path]), not %zd",
                     nargs);
        return nullptr;
    }
    // The default is the path of the process. A fourth argument overwrites it, and only then is
    // can_run asked, because a named path may be one this CPU lacks.
    math::Path path = math::decision().path;
    if (nargs == 4) {
        const char* name = PyUnicode_AsUTF8(args[3]);
        if (name == nullptr || !parse_path(name, path)) {
            return nullptr;
        }
        if (!math::can_run(path)) {
            PyErr_Format(PyExc_RuntimeError, "this CPU cannot run the %s kernels", name);
            return nullptr;
        }
    }
    ExportedBuffer x;
    ExportedBuffer sin_out;
    ExportedBuffer cos_out;
    if (!float64_buffer(args[0], false, "x", x) || !float64_buffer(args[1], true, "sin_out", sin_out) ||
        !float64_buffer(args[2], true, "cos_out", cos_out)) {
        return nullptr;
    }
    const std::size_t n = size(x);
    if (n != size(sin_out) || n != size(cos_out)) {
        PyErr_Format(PyExc_ValueError, "x has %zu values, sin_out %zu and cos_out %zu; they must have as many", n,
                     size(sin_out), size(cos_out));
        return nullptr;
    }
    const double* x_values = values(x);
    double* sin_values = values(sin_out);
    double* cos_values = values(cos_out);
    // Either output may be x itself, but the two outputs may never share memory, or one result
    // would overwrite the other. overlap_apart accepts equal addresses, hence the separate
    // equality test for sin_values and cos_values. That test is skipped for n = 0, where two empty
    // arrays may have the same address and nothing is written.
    if (overlap_apart(x_values, sin_values, n) || overlap_apart(x_values, cos_values, n) ||
        (n != 0 && sin_values == cos_values) || overlap_apart(sin_values, cos_values, n)) {
        PyErr_SetString(PyExc_ValueError, "sin_out and cos_out must be apart, and each x itself or apart from it");
        return nullptr;
    }
    {
        Detached detached;
        math::sincos_on(path, x_values, sin_values, cos_values, n);
    }
    Py_RETURN_NONE;
}

// solve(a, b): a x = b (math/dense_solve.hpp), x into b and a overwritten; a (n, n) and b (n,)
// C-contiguous float64, apart. Returns False, not an error, where a is singular or a value is
// not finite (the caller says what that means).
PyObject* solve(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
    if (nargs != 2) {
        PyErr_Format(PyExc_TypeError, "solve() takes 2 arguments (a, b), not %zd", nargs);
        return nullptr;
    }
    ExportedBuffer a;
    ExportedBuffer b;
    // Both are requested writable: the elimination works in place in `a`, and the solution
    // replaces the right-hand side in `b`.
    if (!float64_buffer(args[0], true, "a", a) || !float64_buffer(args[1], true, "b", b)) {
        return nullptr;
    }
    const Py_buffer& a_view = a.view();
    const Py_buffer& b_view = b.view();
    // The ndim tests come first, so that shape[1] is read only when `a` really has two dimensions.
    // Both sides of `a` are held to the length of `b`, which makes a single n enough for the
    // solver.
    if (b_view.ndim != 1 || a_view.ndim != 2 || a_view.shape[0] != b_view.shape[0] ||
        a_view.shape[1] != b_view.shape[0]) {
        PyErr_SetString(PyExc_ValueError, "a must have the shape (n, n) and b the shape (n,)");
        return nullptr;
    }
    const std::size_t n = size(b);
    double* a_values = values(a);
    double* b_values = values(b);
    const auto a_at = reinterpret_cast<std::uintptr_t>(a_values);
    const auto b_at = reinterpret_cast<std::uintptr_t>(b_values);
    // overlap_apart does not fit here, since the lengths differ (n * n doubles against n) and
    // equal starts are an error too. For n = 3, `a` covers 72 bytes: with `a` at 1000, `b` at 1064
    // is refused and `b` at 1072 is accepted.
    if (n != 0 && a_at < b_at + n * sizeof(double) && b_at < a_at + n * n * sizeof(double)) {
        PyErr_SetString(PyExc_ValueError, "a and b must not overlap");
        return nullptr;
    }
    bool solved = false;
    {
        Detached detached;
        solved = math::solve_dense(a_values, b_values, n);
    }
    return PyBool_FromLong(solved ? 1 : 0);
}

// gram(a, out): out = a^T a (math/dense_solve.hpp); a (rows, columns) and out (columns, columns)
// C-contiguous float64, apart.
PyObject* gram(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
    if (nargs != 2) {
        PyErr_Format(PyExc_TypeError, "gram() takes 2 arguments (a, out), not %zd", nargs);
        return nullptr;
    }
    ExportedBuffer a;
    ExportedBuffer out;
    if (!float64_buffer(args[0], false, "a", a) || !float64_buffer(args[1], true, "out", out)) {
        return nullptr;
    }
    const Py_buffer& a_view = a.view();
    const Py_buffer& out_view = out.view();
    // The size of out depends only on the columns of `a`: an `a` of shape (100, 3) needs an out of
    // shape (3, 3), whatever its number of rows.
    if (a_view.ndim != 2 || out_view.ndim != 2 || out_view.shape[0] != a_view.shape[1] ||
        out_view.shape[1] != a_view.shape[1]) {
        PyErr_SetString(PyExc_ValueError, "a must have the shape (rows, columns) and out (columns, columns)");
        return nullptr;
    }
    const auto rows = static_cast<std::size_t>(a_view.shape[0]);
    const auto columns = static_cast<std::size_t>(a_view.shape[1]);
    const double* a_values = values(a);
    double* out_values = values(out);
    const auto a_at = reinterpret_cast<std::uintptr_t>(a_values);
    const auto out_at = reinterpret_cast<std::uintptr_t>(out_values);
    // The two extents differ: for 2 rows and 3 columns, `a` covers 48 bytes and out 72. An `a`
    // without elements cannot overlap anything, so the product is tested first. In-place use is
    // refused, because the entries of out would replace values of `a` that later sums still need.
    if (rows * columns != 0 && columns != 0 && a_at < out_at + columns * columns * sizeof(double) &&
        out_at < a_at + rows * columns * sizeof(double)) {
        PyErr_SetString(PyExc_ValueError, "a and out must not overlap");
        return nullptr;
    }
    {
        Detached detached;
        math::gram_matrix(a_values, rows, columns, out_values);
    }
    Py_RETURN_NONE;
}

PyObject* exp(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
    // The math:: qualifier is essential: an unqualified exp would name this wrapper. The kernel is
    // a template argument, so each wrapper gets its own instantiation with the call bound at
    // compile time.
    return elementwise<&math::exp>(args, nargs, "exp");
}

PyObject* log(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
    return elementwise<&math::log>(args, nargs, "log");
}

// CPython casts each pointer back according to its flags, so the flag and the C signature must
// change together: METH_FASTCALL goes with (self, args, nargs), METH_VARARGS | METH_KEYWORDS with
// (self, args, kwargs). The step through void (*)() avoids a warning about casting between unlike
// function types. The text before "--" in a docstring becomes the signature that inspect shows,
// and the null entry ends the table.
PyMethodDef methods[] = {
    {"exp", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(&exp)), METH_FASTCALL,
     "exp(x, out)\n--\n\nout[i] = exp(x[i]) with the C library's bits, over C-contiguous float64 arrays of one "
     "length (out may be x). The calling thread is detached from the interpreter meanwhile."},
    {"log", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(&log)), METH_FASTCALL,
     "log(x, out)\n--\n\nout[i] = log(x[i]) with the C library's bits, as exp()."},
    {"sincos", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(&sincos)), METH_FASTCALL,
     "sincos(x, sin_out, cos_out, path=None)\n--\n\nsin_out[i], cos_out[i] = sin(x[i]), cos(x[i]): the package's own, "
     "the same bits on every path (not the C library's), over C-contiguous float64 arrays of one length; `path` "
     "('scalar', 'avx2', 'avx512') runs that path's kernels instead of the process's. The calling thread is "
     "detached from the interpreter meanwhile."},
    {"solve", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(&solve)), METH_FASTCALL,
     "solve(a, b)\n--\n\nThe x of a x = b into b, by Gaussian elimination with partial pivoting, the same bits "
     "on every CPU; a (n, n) is overwritten. a and b are C-contiguous float64 arrays, apart. False where a pivot "
     "is 0 or a value is not finite."},
    {"gram", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(&gram)), METH_FASTCALL,
     "gram(a, out)\n--\n\nout = a.T @ a, each entry the rows' rounded products summed in order, the same bits on "
     "every CPU; a (rows, columns) and out (columns, columns) are C-contiguous float64 arrays, apart."},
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

// Needs static storage, because the interpreter keeps pointing at the definition after the import
// has returned.
PyModuleDef definition = small_module(
    "siteamp._math", "The path of the models' exp, log and pow, its verification, and exp, log and sincos over arrays.",
    methods);

}  // namespace

}  // namespace siteamp

PyMODINIT_FUNC PyInit__math() {
    // Returns the definition rather than a finished module (multi-phase initialisation): the
    // import system creates the module from it. The function's name has to be PyInit_ followed by
    // the last part of the module's name, or the import fails.
    return PyModuleDef_Init(&siteamp::definition);
}
