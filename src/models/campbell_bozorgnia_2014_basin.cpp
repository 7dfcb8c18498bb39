// CB14's basin term f_sed (Campbell and Bozorgnia, 2014, eq. 20), linear, as
// the factor exp(f_sed(Z2.5) - f_sed(Z2.5_sim)) of every column:
//   Z <= 1 km:     f_sed = (c14 + c15 * S_J) * (Z - 1)
//   1 < Z <= 3:    f_sed = 0
//   Z > 3 km:      f_sed = ((c16 * k3) * exp(-0.75)) * (1 - exp(-0.25 * (Z - 3)))
// S_J is 1 in Japan, else 0. Without Z2.5_sim (NaN) the simulation's depth is
// CB14's default for vs30_sim: eq. 33, Z2.5 = exp(7.089 - 1.144 * ln Vs30)
// (California), or eq. 34, exp(5.359 - 1.102 * ln Vs30) (Japan). A site
// without Z2.5 (NaN) gets the factor 1 exactly, so CB14's factor stays _utils's.
#include "models/campbell_bozorgnia_2014_basin.hpp"

#include <cmath>

#include "models/campbell_bozorgnia_2014_basin_table.hpp"  // generated from data/cb14_basin_coefficients.csv

namespace siteamp {

namespace {

using namespace cb14_basin;

struct Region {
    double japan;      // S_J
    double intercept;  // of eq. 33 or 34
    double slope;
};
constexpr Region california{0.0, 7.089, 1.144};
constexpr Region japan{1.0, 5.359, 1.102};

double default_depth(const Region& region, double vs30) {
    const double l = std::log(vs30);
    const double m = region.slope * l;
    const double e = region.intercept - m;
    return std::exp(e);
}

double sediment_term(const Region& region, double deep_scale, std::size_t j, double z) {
    if (z <= 1.0) {
        const double japan_part = CB14_BASIN_C15[j] * region.japan;
        const double shallow = CB14_BASIN_C14[j] + japan_part;
        const double below = z - 1.0;
        return shallow * below;
    }
    if (z <= 3.0) {
        return 0.0;
    }
    const double a = CB14_BASIN_C16[j] * CB14_BASIN_K3[j];
    const double b = a * deep_scale;
    const double d = z - 3.0;
    const double q = -0.25 * d;
    const double e = std::exp(q);
    const double c = 1.0 - e;
    return b * c;
}

}  // namespace

void campbell_bozorgnia_2014_basin(const models::SiteColumns& columns, double* out) {
    const Region& region = columns.region == models::Region::japan ? japan : california;
    const double deep_scale = std::exp(-0.75);
    const double* z = columns.inputs[0];
    const double* z_sim = columns.inputs[1];
    for (std::size_t i = 0; i < columns.sites; ++i) {
        double* row = out + i * rows;
        if (std::isnan(z[i])) {
            for (std::size_t j = 0; j < rows; ++j) {
                row[j] = 1.0;
            }
            continue;
        }
        const double simulation = std::isnan(z_sim[i]) ? default_depth(region, columns.vs30_sim[i]) : z_sim[i];
        for (std::size_t j = 0; j < rows; ++j) {
            const double t = sediment_term(region, deep_scale, j, z[i]);
            const double s = sediment_term(region, deep_scale, j, simulation);
            row[j] = std::exp(t - s);
        }
    }
}

}  // namespace siteamp
