// Both roads through each model, side by side, for the tests: the matrix
// function (which shares work between rows and sites) and the per-site
// function called site by site (the model written out). Loaded with ctypes.
#include <cstddef>
#include <cstring>
#include <span>
#include <vector>

#include "models/bayless_abrahamson_2018.hpp"
#include "models/campbell_bozorgnia_2014.hpp"
#include "models/nga_east.hpp"

namespace {

using siteamp::AmplificationMatrix;
using siteamp::SiteProperties;

template <class Matrix, class One>
int both_paths(const SiteProperties* sites, std::size_t n, std::size_t columns, Matrix matrix_function,
               One one_function, double* matrix_out, double* one_out) {
    try {
        const std::span<const SiteProperties> list(sites, n);
        const AmplificationMatrix matrix = matrix_function(list);
        if (n > 0) {
            std::memcpy(matrix_out, matrix.data(), n * columns * sizeof(double));
        }
        for (std::size_t i = 0; i < n; ++i) {
            one_function(sites[i], std::span<double>(one_out + i * columns, columns));
        }
        return 0;
    } catch (...) {
        return 1;
    }
}

}  // namespace

extern "C" {

__attribute__((visibility("default"))) int campbell_bozorgnia_2014_paths(const SiteProperties* sites,
                                                                         std::size_t n, double* matrix_out,
                                                                         double* one_out) {
    return both_paths(sites, n, siteamp::campbell_bozorgnia_2014_columns, siteamp::campbell_bozorgnia_2014,
                      siteamp::campbell_bozorgnia_2014_one, matrix_out, one_out);
}

// NGA-East's functions take the three inputs as arrays of their own.
__attribute__((visibility("default"))) int nga_east_paths(const SiteProperties* sites, std::size_t n,
                                                          double* matrix_out, double* one_out) {
    try {
        std::vector<double> vs30(n), vs30_sim(n), pga(n);
        for (std::size_t i = 0; i < n; ++i) {
            vs30[i] = sites[i].vs30;
            vs30_sim[i] = sites[i].vs30_sim;
            pga[i] = sites[i].pga;
        }
        constexpr std::size_t columns = siteamp::models::nga_east_columns;
        siteamp::models::nga_east(n, vs30.data(), vs30_sim.data(), pga.data(), matrix_out);
        for (std::size_t i = 0; i < n; ++i) {
            siteamp::models::nga_east_one(vs30[i], vs30_sim[i], pga[i],
                                          std::span<double, columns>(one_out + i * columns, columns));
        }
        return 0;
    } catch (...) {
        return 1;
    }
}

__attribute__((visibility("default"))) int bayless_abrahamson_2018_eas_paths(const SiteProperties* sites,
                                                                             std::size_t n, double* matrix_out,
                                                                             double* one_out) {
    return both_paths(sites, n, siteamp::bayless_abrahamson_2018_columns, siteamp::bayless_abrahamson_2018_eas,
                      siteamp::bayless_abrahamson_2018_eas_one, matrix_out, one_out);
}

}
