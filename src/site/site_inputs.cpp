#include "site/site_inputs.hpp"

#include <string>

#include "numpy/numpy_abi.hpp"
#include "numpy/numpy_api.hpp"

namespace siteamp {

namespace {

bool is_float64(const numpy::Api& api, numpy::Descr* descr) {
    numpy::Descr* float64 = api.float64_descr();
    const bool same = descr == float64 || api.equivalent(descr, float64);
    Py_DECREF(reinterpret_cast<PyObject*>(float64));
    return same;
}

// What a refused argument is, for the note beside the refusal's fixed
// message: "a 0-dimensional ndarray of int64", "a 1-dimensional ndarray of
// >f8 (big-endian)", "a 2-dimensional ndarray of shape (3, 1) and float64",
// or "a list". Null where the text cannot be made (the note is then left out).
PyRef given(const numpy::Api& api, PyObject* object) {
    PyRef type_name = PyRef::steal(PyType_GetQualName(Py_TYPE(object)));
    if (!type_name) {
        return {};
    }
    if (object == Py_None) {
        return PyRef::steal(PyUnicode_FromString("None"));
    }
    if (!api.is_array(object)) {
        return PyRef::steal(PyUnicode_FromFormat("a %U", type_name.get()));
    }
    const numpy::ArrayFields& array = numpy::fields(object);
    PyRef dtype = PyRef::steal(PyObject_Str(reinterpret_cast<PyObject*>(array.descr)));
    if (!dtype) {
        return {};
    }
    const char order = reinterpret_cast<const numpy::DescrFieldsV2*>(array.descr)->byteorder;
    const char* swapped = order == '>' ? " (big-endian)" : "";
    if (array.nd <= 1) {
        return PyRef::steal(PyUnicode_FromFormat("a %d-dimensional %U of %U%s", array.nd, type_name.get(),
                                                 dtype.get(), swapped));
    }
    std::string shape = "(";
    for (int axis = 0; axis < array.nd; ++axis) {
        shape += (axis > 0 ? ", " : "") + std::to_string(array.dimensions[axis]);
    }
    shape += ")";
    return PyRef::steal(PyUnicode_FromFormat("a %d-dimensional %U of shape %s and %U%s", array.nd,
                                             type_name.get(), shape.c_str(), dtype.get(), swapped));
}

// The refusal: its message is the fixed type mismatch; a note says what was
// wanted and what came.
ErrorValue refusal(const numpy::Api& api, PyObject* object) {
    ErrorValue error = type_mismatch(object, "ndarray");
    PyRef what = given(api, object);
    PyRef note = what ? PyRef::steal(PyUnicode_FromFormat(
                            "expected a 1-dimensional ndarray of float64 in native byte order, got %U", what.get()))
                      : PyRef();
    PyErr_Clear();  // a description that cannot be made is left out
    return add_note(std::move(error), std::move(note));
}

}  // namespace

Result<SiteArray> read_site_array(PyObject* object) {
    const numpy::Api api = numpy::numpy_api();
    if (!api.is_array(object) || numpy::fields(object).nd != 1 || !is_float64(api, numpy::fields(object).descr)) {
        return std::unexpected(refusal(api, object));
    }
    PyRef array = PyRef::borrow(object);
    SharedBorrow borrow = SharedBorrow::acquire(array.get());  // a refusal drops the reference on the way out
    const numpy::ArrayFields& view = numpy::fields(array.get());
    return SiteArray(std::move(array), std::move(borrow), view.data, static_cast<std::size_t>(view.dimensions[0]),
                     view.strides[0]);
}

Result<Buffer<SiteProperties>> collect_site_properties(SiteArray&& vs30_in, SiteArray&& vs30_sim_in,
                                                       SiteArray&& pga_in) {
    // Locals are destroyed in reverse order: pga, vs30_sim, vs30.
    SiteArray vs30 = std::move(vs30_in);
    SiteArray vs30_sim = std::move(vs30_sim_in);
    SiteArray pga = std::move(pga_in);

    const std::size_t n = vs30.length();
    if (vs30_sim.length() != n || pga.length() != n) {
        return std::unexpected(ErrorValue::lazy(
            PyExc_ValueError, format("vs30, vs30_sim, and pga arrays must have the same length")));
    }
    auto sites = Buffer<SiteProperties>::uninitialised(n);
    SiteProperties* record = sites.data();
    for (std::size_t i = 0; i < n; ++i) {
        record[i] = SiteProperties{vs30.element(i), vs30_sim.element(i), pga.element(i)};
    }
    pga.release();
    vs30_sim.release();
    vs30.release();
    return sites;
}

}  // namespace siteamp
