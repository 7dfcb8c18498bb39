// siteamp._spectra: the peaks of damped oscillators under records, for
// `siteamp.response_spectra`.
//
//     respond(records, dt, periods, dampings, free_vibration, displacement, total)
//
// For every record r (row of the C-contiguous float64 (R, N) `records`):
// the peak |u| of every oscillator (damping-major: damping d, period p at
// column d * len(periods) + p) into row r of `displacement` (R, D * P), and,
// unless `total` is None, the peak |2 z w u' + w^2 u| (the total
// acceleration's) into row r of `total`.
//
//     rotated(pairs, dt, periods, dampings, free_vibration, of_total, angles, peaks)
//
// For every pair r of horizontals (pairs (R, 2, N)) and every angle a (in
// degrees): the peak of |cos(a) x1 + sin(a) x2| over time into
// peaks[r, a, :] (R, A, D * P), where x is u, or with `of_total` the total
// acceleration, of each component.
//
//     history(records, dt, periods, dampings, displacement)
//
// For every record r: u of every oscillator at every sample (the response
// stops with the record: a caller wanting free vibration pads the record
// with zeros) into displacement[r] (R, D * P, N). The thread detaches from
// the interpreter while it works.
#include <Python.h>

#include <cmath>
#include <cstddef>
#include <expected>
#include <string>
#include <utility>
#include <vector>

#include "python/exported_buffer.hpp"
#include "python/failure.hpp"
#include "python/once.hpp"
#include "python/small_module.hpp"
#include "spectra/oscillators.hpp"
#include "spectra/rotated_response.hpp"

namespace siteamp::spectra {

namespace {

template <class T>
using Result = Outcome<T>;

// Failures travel back as values through `Result`, and `entry` passes them to the module boundary.
// That is why the helpers below clear any Python exception they meet before returning one of
// these.
Failure value_error(const std::string& message) { return Failure{PyExc_ValueError, message}; }
Failure type_error(const std::string& message) { return Failure{PyExc_TypeError, message}; }

// The buffer of float64 argument `name`, C-contiguous, with `ndim` dimensions.
Result<const Py_buffer*> array(PyObject* object, const char* name, int ndim, bool writable, ExportedBuffer& buffer) {
    // PyBUF_FORMAT makes the exporter fill in the element format that `is_float64` needs, and
    // PyBUF_C_CONTIGUOUS also brings the shape that `extent` reads. A read-only object given for
    // an output already fails here, because of PyBUF_WRITABLE.
    if (!buffer.acquire(object, PyBUF_C_CONTIGUOUS | PyBUF_FORMAT | (writable ? PyBUF_WRITABLE : 0))) {
        // The exporter's own exception is dropped in favour of a message that names the argument.
        // Left set, it would still be pending while the returned failure is handled.
        PyErr_Clear();
        return std::unexpected(type_error(std::string(name) + " must be a C-contiguous" +
                                          (writable ? ", writable" : "") + " array of float64"));
    }
    const Py_buffer& view = buffer.view();
    if (!is_float64(view)) {
        return std::unexpected(type_error(std::string(name) + " must hold float64 values in this machine's byte order"));
    }
    // Callers index `shape` by fixed axis numbers, so the dimension count has to match exactly
    // before the view is handed out. A one-dimensional `records`, for example, is refused here and
    // `extent(view, 1)` never reads past its shape.
    if (view.ndim != ndim) {
        return std::unexpected(value_error(std::string(name) + " must have " + std::to_string(ndim) + " dimension" +
                                           (ndim == 1 ? "" : "s") + ", not " + std::to_string(view.ndim)));
    }
    // The pointer refers to the view held in the caller's `buffer`, so that object must stay alive
    // for as long as the shape or the data is used.
    return &view;
}

// `axis` must be below the dimension count that `array` has checked; there is no check here. The
// two casts below likewise rely on `array` having confirmed float64 elements, and the writable one
// on the buffer having been requested as writable.
std::size_t extent(const Py_buffer& view, int axis) noexcept { return static_cast<std::size_t>(view.shape[axis]); }
const double* values(const Py_buffer& view) noexcept { return static_cast<const double*>(view.buf); }
double* writable_values(const Py_buffer& view) noexcept { return static_cast<double*>(view.buf); }

Result<double> real(PyObject* object, const char* name) {
    const double value = PyFloat_AsDouble(object);
    // -1.0 is both the error marker of PyFloat_AsDouble and an ordinary value, so only a pending
    // exception tells them apart. NaN and infinity pass, and the caller has to check the range.
    if (value == -1.0 && PyErr_Occurred()) {
        PyErr_Clear();
        return std::unexpected(type_error(std::string(name) + " must be a real number"));
    }
    return value;
}

// Follows Python truthiness, so 0, None and an empty list count as false. It fails only when the
// object refuses the test, as a NumPy array of several elements does.
Result<bool> truth(PyObject* object, const char* name) {
    const int value = PyObject_IsTrue(object);
    if (value < 0) {
        PyErr_Clear();
        return std::unexpected(type_error(std::string(name) + " must be true or false"));
    }
    return value != 0;
}

// The oscillators of a call: periods, dampings, dt, checked.
struct Setting {
    // `grid` points into the memory of these two buffers instead of copying it, so the buffers are
    // kept in the same object and a Setting has to outlive every use of its grid.
    ExportedBuffer period_buffer;
    ExportedBuffer damping_buffer;
    OscillatorGrid grid;
};

// Expects four arguments in the order dt, periods, dampings, free_vibration. respond and rotated
// pass `args + 1`, where these stand in a row; history builds such an array itself. On failure
// `setting` may be partly filled and must not be used.
Result<void> read_setting(PyObject* const* args, Setting& setting) {
    Result<double> dt = real(args[0], "dt");
    if (!dt) {
        return std::unexpected(std::move(dt.error()));
    }
    // The condition is written as a negated "is valid", so that NaN is refused along with zero,
    // negative and infinite steps. The checks on periods and dampings below follow the same
    // pattern.
    if (!(std::isfinite(*dt) && *dt > 0.0)) {
        return std::unexpected(value_error("dt must be a positive, finite number of seconds"));
    }
    setting.grid.dt = *dt;
    Result<const Py_buffer*> periods = array(args[1], "periods", 1, false, setting.period_buffer);
    if (!periods) {
        return std::unexpected(std::move(periods.error()));
    }
    Result<const Py_buffer*> dampings = array(args[2], "dampings", 1, false, setting.damping_buffer);
    if (!dampings) {
        return std::unexpected(std::move(dampings.error()));
    }
    setting.grid.periods = values(**periods);
    setting.grid.period_count = extent(**periods, 0);
    setting.grid.dampings = values(**dampings);
    setting.grid.damping_count = extent(**dampings, 0);
    for (std::size_t p = 0; p < setting.grid.period_count; ++p) {
        if (!(std::isfinite(setting.grid.periods[p]) && setting.grid.periods[p] > 0.0)) {
            return std::unexpected(value_error("periods must be positive, finite numbers of seconds"));
        }
    }
    for (std::size_t d = 0; d < setting.grid.damping_count; ++d) {
        // NaN fails both comparisons and infinity the second, so no separate finiteness test is
        // needed. 0 (undamped) is accepted, while exactly 1 (critical damping) is refused: 0.05
        // passes, 1.0 does not.
        if (!(setting.grid.dampings[d] >= 0.0 && setting.grid.dampings[d] < 1.0)) {
            return std::unexpected(value_error("dampings must be fractions of critical damping, 0 <= damping < 1"));
        }
    }
    Result<bool> free = truth(args[3], "free_vibration");
    if (!free) {
        return std::unexpected(std::move(free.error()));
    }
    setting.grid.free_vibration = *free;
    return {};
}

// Touches no Python objects, so it may also run while the thread is detached. An empty range
// counts as finite.
bool all_finite(const double* x, std::size_t n) noexcept {
    for (std::size_t i = 0; i < n; ++i) {
        if (!std::isfinite(x[i])) {
            return false;
        }
    }
    return true;
}

// Builds a failure from a Python exception type, so it is called while the thread is still
// attached. Code that is already detached calls `all_finite` and reattaches before it makes the
// failure.
Result<void> check_finite(const double* x, std::size_t n, const char* name) {
    if (!all_finite(x, n)) {
        return std::unexpected(value_error(std::string(name) + " holds NaN or infinite samples"));
    }
    return {};
}

Result<void> respond_call(PyObject* const* args, Py_ssize_t count) {
    if (count != 7) {
        return std::unexpected(type_error("respond() takes 7 arguments (records, dt, periods, dampings, "
                                          "free_vibration, displacement, total), not " + std::to_string(count)));
    }
    // The buffers and the setting are declared outside the detached block further down, so they
    // outlive it: the thread is attached again before they are destroyed.
    ExportedBuffer record_buffer;
    ExportedBuffer displacement_buffer;
    ExportedBuffer total_buffer;
    Setting setting;
    Result<const Py_buffer*> records = array(args[0], "records", 2, false, record_buffer);
    if (!records) {
        return std::unexpected(std::move(records.error()));
    }
    if (Result<void> read = read_setting(args + 1, setting); !read) {
        return read;
    }
    Result<const Py_buffer*> displacement = array(args[5], "displacement", 2, true, displacement_buffer);
    if (!displacement) {
        return std::unexpected(std::move(displacement.error()));
    }
    // Null stands for a `total` of None from here on; the shape check, the scratch row and the
    // copy all test for it.
    const Py_buffer* total = nullptr;
    if (args[6] != Py_None) {
        Result<const Py_buffer*> view = array(args[6], "total", 2, true, total_buffer);
        if (!view) {
            return std::unexpected(std::move(view.error()));
        }
        total = *view;
    }
    const std::size_t rows = extent(**records, 0);
    const std::size_t samples = extent(**records, 1);
    const std::size_t width = setting.grid.oscillators();
    if (samples == 0) {
        return std::unexpected(value_error("records must hold at least one sample each"));
    }
    // Both outputs must match exactly, since the loops below write by computed offset with no
    // further check. With 3 records, 2 dampings and 5 periods, each output must be (3, 10).
    for (const Py_buffer* out : {*displacement, total}) {
        if (out != nullptr && (extent(*out, 0) != rows || extent(*out, 1) != width)) {
            return std::unexpected(value_error("displacement and total must have a row for each record and a "
                                               "column for each of the " + std::to_string(width) + " oscillators"));
        }
    }
    const Bank bank = make_bank(setting.grid.periods, setting.grid.period_count, setting.grid.dampings, setting.grid.damping_count,
                                setting.grid.dt, setting.grid.free_vibration);
    const Oscillators oscillators = bank.oscillators();
    // Scratch rows that are reused for every record: `respond` fills them and the first `width`
    // entries are then copied into the caller's array. The total row stays empty when no total is
    // wanted.
    std::vector<double> displacement_row(oscillators.count);
    std::vector<double> total_row(total != nullptr ? oscillators.count : 0);
    {
        Detached detached;
        // Looked at here, on the caller's thread, so a call on kept threads
        // spreads this pass too; the outputs are left as they were.
        if (!all_finite(values(**records), rows * samples)) {
            // The failure refers to a Python exception type, so the thread attaches again before
            // it is made.
            detached.reattach();
            return std::unexpected(value_error("records holds NaN or infinite samples"));
        }
        for (std::size_t r = 0; r < rows; ++r) {
            Peaks peaks;
            peaks.displacement = displacement_row.data();
            peaks.total = total != nullptr ? total_row.data() : nullptr;
            // Rows are contiguous, so record r starts r * samples values in: with 1000 samples,
            // record 2 starts at value 2000. With no records the loop does not run and the outputs
            // stay untouched.
            respond(oscillators, values(**records) + r * samples, samples, peaks);
            double* into = writable_values(**displacement) + r * width;
            for (std::size_t o = 0; o < width; ++o) {
                into[o] = displacement_row[o];
            }
            if (total != nullptr) {
                double* total_into = writable_values(*total) + r * width;
                for (std::size_t o = 0; o < width; ++o) {
                    total_into[o] = total_row[o];
                }
            }
        }
    }
    return {};
}

Result<void> history_call(PyObject* const* args, Py_ssize_t count) {
    if (count != 5) {
        return std::unexpected(type_error("history() takes 5 arguments (records, dt, periods, dampings, "
                                          "displacement), not " + std::to_string(count)));
    }
    ExportedBuffer record_buffer;
    ExportedBuffer displacement_buffer;
    Setting setting;
    Result<const Py_buffer*> records = array(args[0], "records", 2, false, record_buffer);
    if (!records) {
        return std::unexpected(std::move(records.error()));
    }
    // history takes no free_vibration argument, so a constant false fills the fourth place that
    // `read_setting` expects.
    PyObject* const setting_args[4] = {args[1], args[2], args[3], Py_False};
    if (Result<void> read = read_setting(setting_args, setting); !read) {
        return read;
    }
    Result<const Py_buffer*> displacement = array(args[4], "displacement", 3, true, displacement_buffer);
    if (!displacement) {
        return std::unexpected(std::move(displacement.error()));
    }
    const std::size_t rows = extent(**records, 0);
    const std::size_t samples = extent(**records, 1);
    const std::size_t width = setting.grid.oscillators();
    if (samples == 0) {
        return std::unexpected(value_error("records must hold at least one sample each"));
    }
    // The sample axis comes last here, so each oscillator's history is contiguous in the output. 2
    // records of 4 samples under 3 oscillators need the shape (2, 3, 4).
    if (extent(**displacement, 0) != rows || extent(**displacement, 1) != width ||
        extent(**displacement, 2) != samples) {
        return std::unexpected(value_error("displacement must have the shape (records, " + std::to_string(width) +
                                           " oscillators, samples)"));
    }
    const Bank bank = make_bank(setting.grid.periods, setting.grid.period_count, setting.grid.dampings, setting.grid.damping_count,
                                setting.grid.dt, false);
    const Oscillators oscillators = bank.oscillators();
    // Without free vibration the history has a row for every sample.
    std::vector<double> history(samples * oscillators.count);
    // Receives the peaks that `respond` writes beside the history; they are not passed on to the
    // caller.
    std::vector<double> peak(oscillators.count);
    {
        Detached detached;
        if (!all_finite(values(**records), rows * samples)) {
            detached.reattach();
            return std::unexpected(value_error("records holds NaN or infinite samples"));
        }
        for (std::size_t r = 0; r < rows; ++r) {
            Peaks peaks;
            peaks.displacement = peak.data();
            peaks.history = history.data();
            respond(oscillators, values(**records) + r * samples, samples, peaks);
            double* into = writable_values(**displacement) + r * width * samples;
            for (std::size_t o = 0; o < width; ++o) {
                for (std::size_t k = 0; k < samples; ++k) {
                    // Transposes from one row per sample to one row per oscillator. With 3
                    // oscillators and 4 samples, oscillator 2 at sample 1 is read from history[1 *
                    // 3 + 2] = history[5] and written to into[2 * 4 + 1] = into[9].
                    into[o * samples + k] = history[k * oscillators.count + o];
                }
            }
        }
    }
    return {};
}

Result<void> rotated_call(PyObject* const* args, Py_ssize_t count) {
    if (count != 8) {
        return std::unexpected(type_error("rotated() takes 8 arguments (pairs, dt, periods, dampings, "
                                          "free_vibration, of_total, angles, peaks), not " + std::to_string(count)));
    }
    ExportedBuffer pair_buffer;
    ExportedBuffer angle_buffer;
    ExportedBuffer peak_buffer;
    Setting setting;
    Result<const Py_buffer*> pairs = array(args[0], "pairs", 3, false, pair_buffer);
    if (!pairs) {
        return std::unexpected(std::move(pairs.error()));
    }
    if (Result<void> read = read_setting(args + 1, setting); !read) {
        return read;
    }
    // `read_setting` has consumed args[1] to args[4], so the arguments particular to rotated start
    // at index 5.
    Result<bool> of_total = truth(args[5], "of_total");
    if (!of_total) {
        return std::unexpected(std::move(of_total.error()));
    }
    Result<const Py_buffer*> angles = array(args[6], "angles", 1, false, angle_buffer);
    if (!angles) {
        return std::unexpected(std::move(angles.error()));
    }
    Result<const Py_buffer*> peaks = array(args[7], "peaks", 3, true, peak_buffer);
    if (!peaks) {
        return std::unexpected(std::move(peaks.error()));
    }
    const std::size_t rows = extent(**pairs, 0);
    const std::size_t samples = extent(**pairs, 2);
    const std::size_t angle_count = extent(**angles, 0);
    const std::size_t width = setting.grid.oscillators();
    // `array` checks only the number of dimensions, so the length of the middle axis is checked
    // here. The finiteness pass below counts on it when it covers rows * 2 * samples values.
    if (extent(**pairs, 1) != 2) {
        return std::unexpected(value_error("pairs must hold two components (horizontals) a pair, not " +
                                           std::to_string(extent(**pairs, 1))));
    }
    if (samples == 0) {
        return std::unexpected(value_error("pairs must hold at least one sample each"));
    }
    if (extent(**peaks, 0) != rows || extent(**peaks, 1) != angle_count || extent(**peaks, 2) != width) {
        return std::unexpected(value_error("peaks must have shape (pairs, angles, oscillators) = (" +
                                           std::to_string(rows) + ", " + std::to_string(angle_count) + ", " +
                                           std::to_string(width) + ")"));
    }
    // Runs before the thread detaches, so the failure can be returned directly, and bad input
    // leaves `peaks` unwritten.
    if (Result<void> finite = check_finite(values(**pairs), rows * 2 * samples, "pairs"); !finite) {
        return finite;
    }
    // Finiteness is the only condition on angles: negative ones, ones above 360 and repeated ones
    // all pass, and each has its own row in `peaks`.
    if (Result<void> finite = check_finite(values(**angles), angle_count, "angles"); !finite) {
        return finite;
    }
    const RotatedResponse response(setting.grid, samples, values(**angles), angle_count, *of_total);
    {
        Detached detached;
        // One call handles all the pairs, whereas respond and history loop over their records
        // here.
        response.run(values(**pairs), rows, writable_values(**peaks));
    }
    return {};
}

// Gives each call function its own C entry point with the METH_FASTCALL signature. Because it is
// noexcept, a C++ exception that got past the boundary would end the process instead of unwinding
// through the interpreter's C frames.
template <Result<void> (*call)(PyObject* const*, Py_ssize_t)>
PyObject* entry(PyObject*, PyObject* const* args, Py_ssize_t count) noexcept {
    return small_module_boundary("siteamp._spectra", [&]() -> Result<PyObject*> {
        Result<void> done = call(args, count);
        if (!done) {
            return std::unexpected(std::move(done.error()));
        }
        // Results reach the caller through the output arrays, so success returns a new reference
        // to None.
        return Py_NewRef(Py_None);
    });
}

// METH_FASTCALL without METH_KEYWORDS makes the arguments positional only, and the count is
// checked in each call function. The text up to the "--" line becomes __text_signature__ and the
// rest __doc__. The null record ends the table, which must live as long as the functions made from
// it.
PyMethodDef methods[] = {
    {"respond", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(&entry<&respond_call>)), METH_FASTCALL,
     "respond(records, dt, periods, dampings, free_vibration, displacement, total)\n--\n\n"
     "The peak |u| (and, unless total is None, the peak total acceleration) of every oscillator\n"
     "under every record, into displacement (and total)."},
    {"rotated", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(&entry<&rotated_call>)), METH_FASTCALL,
     "rotated(pairs, dt, periods, dampings, free_vibration, of_total, angles, peaks)\n--\n\n"
     "The peak of every oscillator under each pair of horizontals rotated to every angle, into peaks."},
    {"history", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(&entry<&history_call>)), METH_FASTCALL,
     "history(records, dt, periods, dampings, displacement)\n--\n\n"
     "The relative displacement u of every oscillator at every sample of every record, from rest,\n"
     "into displacement (records, oscillators, samples)."},
    {nullptr, nullptr, 0, nullptr},
};

PyModuleDef definition =
    small_module("siteamp._spectra", "Peaks of damped oscillators under records (response spectra).", methods);

}  // namespace

}  // namespace siteamp::spectra

// The import system looks up this symbol by the last part of the module's dotted name, so the two
// must change together. It returns the definition for multi-phase initialisation, and the
// interpreter then creates the module from it.
PyMODINIT_FUNC PyInit__spectra() {
    return PyModuleDef_Init(&siteamp::spectra::definition);
}
