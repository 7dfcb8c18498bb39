// Both roads through each model, side by side, for the tests: the matrix
// function (which shares work between rows and sites) and the per-site
// function called site by site (the model written out). Loaded with ctypes.
#include <array>
#include <cmath>
#include <cstddef>
#include <cstring>
#include <span>
#include <vector>

#include "models/bayless_abrahamson_2018.hpp"
#include "models/boore_stewart_seyhan_atkinson_2014.hpp"
#include "models/boore_stewart_seyhan_atkinson_2014_table.hpp"
#include "models/campbell_bozorgnia_2014.hpp"
#include "models/nga_east.hpp"

namespace {

using siteamp::AmplificationMatrix;
using siteamp::SiteProperties;

// Runs the matrix function once over the whole list and the per-site function once per site, so
// the caller can compare the two outputs. Both output arrays must hold n * columns doubles, row
// after row, and `columns` must be the matrix's own row width, since nothing here checks it.
template <class Matrix, class One>
int both_paths(const SiteProperties* sites, std::size_t n, std::size_t columns, Matrix matrix_function,
               One one_function, double* matrix_out, double* one_out) {
    try {
        const std::span<const SiteProperties> list(sites, n);
        const AmplificationMatrix matrix = matrix_function(list);
        // With no sites the matrix may have no storage, and memcpy needs valid pointers even for
        // zero bytes.
        if (n > 0) {
            std::memcpy(matrix_out, matrix.data(), n * columns * sizeof(double));
        }
        for (std::size_t i = 0; i < n; ++i) {
            one_function(sites[i], std::span<double>(one_out + i * columns, columns));
        }
        return 0;
    } catch (...) {
        // The callers are C functions, which no exception may leave, so any failure becomes 1. The
        // output arrays may then be partly filled.
        return 1;
    }
}

// BSSA14 written out, one site at a time with nothing kept between sites:
// every row with the C library's own exp, log and pow, each operation in
// the order of docs/models.md (eqs. 5 to 12).
namespace bssa14_written_out {

using namespace siteamp::bssa14;
using Row = std::array<double, rows>;

// The constants of one region's relation between velocity and expected basin depth; `bssa14_paths`
// picks the set.
struct Basin {
    double slope;
    double power;
    double v_corner;
};

bool has_basin(std::size_t j) { return j != pga_row && BSSA14_PERIODS[j] >= 0.65; }

// The given depth less the depth expected for velocity v, in thousandths of z1's unit. At v = 1360
// the ratio is 1 and its log 0, so mu is 1/1000, and z1 = 101 gives 0.101 - 0.001 = 0.1.
double depth_difference(const Basin& b, double z1, double v) {
    const double q = std::pow(v, b.power);
    const double corner = std::pow(b.v_corner, b.power);
    const double numerator = q + corner;
    const double reference = std::pow(1360.0, b.power);
    const double denominator = reference + corner;
    const double ratio = numerator / denominator;
    const double l = std::log(ratio);
    const double m = b.slope * l;
    const double ln_mu = m - std::log(1000.0);
    const double mu = std::exp(ln_mu);
    const double z_km = z1 / 1000.0;
    return z_km - mu;
}

// Linear in dz1 up to F7/F6, then constant at F7; the two pieces meet there because F6 * (F7/F6)
// is F7. It divides by F6, so `site` calls it just for rows that pass `has_basin`.
double basin_term(std::size_t j, double dz1) {
    const double ratio = BSSA14_F7[j] / BSSA14_F6[j];
    return dz1 <= ratio ? BSSA14_F6[j] * dz1 : BSSA14_F7[j];
}

// The log amplification of every row without the basin term. A rock_pga of 0 makes q = 1 and l =
// 0, which leaves the linear part alone; a rock_pga of 0.1 gives q = 2 and l = 0.693.
Row shallow(double v, double rock_pga) {
    const double s = rock_pga + 0.1;
    const double q = s / 0.1;
    const double l = std::log(q);
    // From 760 upwards `e` equals `e_cap`, so the nonlinear part vanishes. The linear part has its
    // own limit, VC, which differs by row.
    const double v_nl = v > 760.0 ? 760.0 : v;
    Row out;
    for (std::size_t j = 0; j < rows; ++j) {
        const double ratio = (v > BSSA14_VC[j] ? BSSA14_VC[j] : v) / 760.0;
        const double ln_q = std::log(ratio);
        const double linear = BSSA14_C[j] * ln_q;
        const double shifted = v_nl - 360.0;
        const double e = std::exp(BSSA14_F5[j] * shifted);
        const double cap = 760.0 - 360.0;
        const double e_cap = std::exp(BSSA14_F5[j] * cap);
        const double d = e - e_cap;
        const double f2 = BSSA14_F4[j] * d;
        const double m = f2 * l;
        const double nonlinear = 0.0 + m;
        out[j] = linear + nonlinear;
    }
    return out;
}

// The simulation's condition comes first, because its PGA row is needed to bring `pga` to rock
// before the site's own nonlinear part can be found. If that row is ln 2, rock_pga is half of pga.
void site(const Basin& b, double vs30, double vs30_sim, double pga, double z1, double z1_sim, double* out) {
    const Row simulation = shallow(vs30_sim, 0.0);
    // A missing simulation depth counts as no difference from the expected one.
    const double simulation_dz1 = std::isnan(z1_sim) ? 0.0 : depth_difference(b, z1_sim, vs30_sim);
    const double rock_factor = std::exp(0.0 - simulation[pga_row]);
    const double rock_pga = pga * rock_factor;
    const Row own = shallow(vs30, rock_pga);
    const double dz1 = std::isnan(z1) ? 0.0 : depth_difference(b, z1, vs30);
    for (std::size_t j = 0; j < rows; ++j) {
        double t = own[j];
        double s = simulation[j];
        // A missing z1 drops the basin term from both sides, even when z1_sim is given.
        if (!std::isnan(z1) && has_basin(j)) {
            t = t + basin_term(j, dz1);
            s = s + basin_term(j, simulation_dz1);
        }
        // The difference of logs becomes a ratio of site to simulation: t = 0.5 and s = 0.2 give
        // exp(0.3), about 1.35.
        out[j] = std::exp(t - s);
    }
}

}  // namespace bssa14_written_out

}  // namespace

extern "C" {

// BSSA14's model function and the model written out, for n sites; z1 and
// z1_sim NaN where not given.
__attribute__((visibility("default"))) int bssa14_paths(std::size_t n, const double* vs30, const double* vs30_sim,
                                                        const double* pga, const double* z1, const double* z1_sim,
                                                        int japan, double* matrix_out, double* one_out) {
    try {
        // The order matters: the site's depth, then the simulation's.
        const double* const inputs[] = {z1, z1_sim};
        const siteamp::models::SiteColumns columns{
            n, vs30, vs30_sim, pga, inputs, japan != 0 ? siteamp::models::Region::japan
                                                       : siteamp::models::Region::california};
        siteamp::boore_stewart_seyhan_atkinson_2014(columns, matrix_out);
        // The same flag selects the region above and the constants here, so both paths describe
        // the same region.
        const bssa14_written_out::Basin basin = japan != 0 ? bssa14_written_out::Basin{-5.23 / 2.0, 2.0, 412.39}
                                                           : bssa14_written_out::Basin{-7.15 / 4.0, 4.0, 570.94};
        for (std::size_t i = 0; i < n; ++i) {
            bssa14_written_out::site(basin, vs30[i], vs30_sim[i], pga[i], z1[i], z1_sim[i],
                                     one_out + i * siteamp::bssa14::rows);
        }
        return 0;
    } catch (...) {
        return 1;
    }
}

// Returns 0 when both arrays are filled and 1 when either path threw.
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
        // Both paths read these copies, and allocating them inside the try turns a lack of memory
        // into the return value 1.
        std::vector<double> vs30(n), vs30_sim(n), pga(n);
        for (std::size_t i = 0; i < n; ++i) {
            vs30[i] = sites[i].vs30;
            vs30_sim[i] = sites[i].vs30_sim;
            pga[i] = sites[i].pga;
        }
        constexpr std::size_t columns = siteamp::models::nga_east_columns;
        siteamp::models::nga_east(n, vs30.data(), vs30_sim.data(), pga.data(), matrix_out);
        for (std::size_t i = 0; i < n; ++i) {
            // The span's length is part of its type, so the count passed must equal `columns`.
            siteamp::models::nga_east_one(vs30[i], vs30_sim[i], pga[i],
                                          std::span<double, columns>(one_out + i * columns, columns));
        }
        return 0;
    } catch (...) {
        return 1;
    }
}

// Each site takes one row of `bayless_abrahamson_2018_columns` doubles in both arrays; the result
// is 0, or 1 after an exception.
__attribute__((visibility("default"))) int bayless_abrahamson_2018_eas_paths(const SiteProperties* sites,
                                                                             std::size_t n, double* matrix_out,
                                                                             double* one_out) {
    return both_paths(sites, n, siteamp::bayless_abrahamson_2018_columns, siteamp::bayless_abrahamson_2018_eas,
                      siteamp::bayless_abrahamson_2018_eas_one, matrix_out, one_out);
}

}
