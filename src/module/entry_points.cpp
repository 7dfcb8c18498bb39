#include "module/entry_points.hpp"

#include <cstring>
#include <span>

#include "models/bayless_abrahamson_2018.hpp"
#include "models/campbell_bozorgnia_2014.hpp"
#include "module/arguments.hpp"
#include "python/errors.hpp"
#include "numpy/arrays.hpp"
#include "numpy/numpy_abi.hpp"
#include "site/site_inputs.hpp"

namespace siteamp {

namespace {

constexpr std::array<const char*, site_parameter_count> site_parameters = {"vs30_py", "vs30_sim_py", "pga_py"};

constexpr ArgumentSpec campbell_bozorgnia_2014_arguments = {"_campbell_bozorgnia_2014", site_parameters};
constexpr ArgumentSpec bayless_abrahamson_2018_eas_arguments = {"_bayless_abrahamson_2018_eas", site_parameters};

using ModelFunction = AmplificationMatrix (*)(std::span<const SiteProperties>);

// The steps both amplification functions share: bind, accept the three
// arrays in parameter order, copy them into the site list (which releases
// them), run the model, hand the matrix to NumPy. On any exit the handles
// and the site list still held are released, the most recent first.
Result<PyRef> amplify(const ArgumentSpec& spec, ModelFunction model, PyObject* const* args, Py_ssize_t nargs,
                      PyObject* kwnames) {
    Result<BoundArguments> bound = bind_arguments(spec, args, nargs, kwnames);
    if (!bound) {
        return std::unexpected(std::move(bound.error()));
    }
    Result<SiteArray> vs30 = read_site_array((*bound)[0]);
    if (!vs30) {
        return std::unexpected(annotate_argument_error(spec.parameters[0], std::move(vs30.error())));
    }
    Result<SiteArray> vs30_sim = read_site_array((*bound)[1]);
    if (!vs30_sim) {
        vs30->release();
        return std::unexpected(annotate_argument_error(spec.parameters[1], std::move(vs30_sim.error())));
    }
    Result<SiteArray> pga = read_site_array((*bound)[2]);
    if (!pga) {
        vs30_sim->release();
        vs30->release();
        return std::unexpected(annotate_argument_error(spec.parameters[2], std::move(pga.error())));
    }
    Result<HeapBuffer<SiteProperties>> sites =
        collect_site_properties(std::move(*vs30), std::move(*vs30_sim), std::move(*pga));
    if (!sites) {
        return std::unexpected(std::move(sites.error()));
    }
    PyRef array = numpy::matrix_to_array(model(sites->span()));
    return array;  // the site list is freed here, after the array has been made
}

template <std::size_t N>
Result<PyRef> frequency_vector(std::span<const double, N> frequencies) {
    PyRef array = numpy::new_float64_vector(N);
    std::memcpy(numpy::fields(array.get()).data, frequencies.data(), N * sizeof(double));
    return array;
}

}  // namespace

PyObject* campbell_bozorgnia_2014_entry(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return boundary_guard([&] {
        return amplify(campbell_bozorgnia_2014_arguments, &campbell_bozorgnia_2014, args, nargs, kwnames);
    });
}

PyObject* bayless_abrahamson_2018_eas_entry(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return boundary_guard([&] {
        return amplify(bayless_abrahamson_2018_eas_arguments, &bayless_abrahamson_2018_eas, args, nargs, kwnames);
    });
}

PyObject* campbell_bozorgnia_2014_frequencies_entry(PyObject*, PyObject*) {
    return boundary_guard([] { return frequency_vector(campbell_bozorgnia_2014_frequencies()); });
}

PyObject* bayless_abrahamson_2018_frequencies_entry(PyObject*, PyObject*) {
    return boundary_guard([] { return frequency_vector(bayless_abrahamson_2018_frequencies()); });
}

}  // namespace siteamp
