/*
 * Checks NumPy input arrays and gathers three of them into one list of records. read_site_array()
 * turns an accepted array into a borrowed handle; collect_site_properties() consumes three such
 * handles, compares their lengths and copies the values out.
 */
#include "site/site_inputs.hpp"

#include "numpy/numpy_api.hpp"

namespace siteamp {

namespace {

bool is_float64(const numpy::Api& api, numpy::Descr* descr) {
    numpy::Descr* float64 = api.float64_descr();
    const bool same = descr == float64 || api.equivalent(descr, float64);
    // float64_descr() returned a new reference, dropped once the comparison is done.
    Py_DECREF(reinterpret_cast<PyObject*>(float64));
    return same;
}

}  // namespace

Result<SiteArray> read_site_array(PyObject* object) {
    const numpy::Api api = numpy::numpy_api();
    // The order matters: the fields may be read only once the object is known to be an array.
    if (!api.is_array(object) || numpy::fields(object).nd != 1 || !is_float64(api, numpy::fields(object).descr)) {
        return std::unexpected(type_mismatch(object, "ndarray"));
    }
    PyRef array = PyRef::borrow(object);
    SharedBorrow borrow = SharedBorrow::acquire(array.get());  // a refusal drops the reference on the way out
    const numpy::ArrayFields& view = numpy::fields(array.get());
    // Moving `array` transfers the reference, not the object, so `view` stays valid.
    return SiteArray(std::move(array), std::move(borrow), view.data, static_cast<std::size_t>(view.dimensions[0]),
                     view.strides[0]);
}

Result<HeapBuffer<SiteProperties>> collect_site_properties(SiteArray&& vs30_in, SiteArray&& vs30_sim_in,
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
    auto sites = HeapBuffer<SiteProperties>::uninitialised(n);
    SiteProperties* record = sites.data();
    for (std::size_t i = 0; i < n; ++i) {
        // Strides are in bytes and may be negative: with -8, element 2 lies 16 bytes before
        // `data`.
        record[i] = SiteProperties{vs30.element(i), vs30_sim.element(i), pga.element(i)};
    }
    // The values are copied by now, so the borrows can end.
    pga.release();
    vs30_sim.release();
    vs30.release();
    return sites;
}

}  // namespace siteamp
