/*
 * Keeps the fixed list of response-spectral models and finds entries in it by name. Each entry
 * pairs its column and input descriptions with a fill pointer that writes factors into the
 * caller's buffer. Two adapters give models with other signatures that common form; the other two
 * entries point straight at the model functions.
 */
#include "models/spectral_models.hpp"

#include <algorithm>
#include <array>
#include <cstring>

#include "models/boore_stewart_seyhan_atkinson_2014.hpp"
#include "models/boore_stewart_seyhan_atkinson_2014_table.hpp"
#include "models/campbell_bozorgnia_2014.hpp"
#include "models/campbell_bozorgnia_2014_basin.hpp"
#include "models/campbell_bozorgnia_2014_basin_table.hpp"
#include "models/campbell_bozorgnia_2014_table.hpp"
#include "models/nga_east.hpp"
#include "models/nga_east_table.hpp"
#include "models/site_properties.hpp"

namespace siteamp::models {

namespace {

// CB14 as _utils computes it, bit for bit (the same function).
void fill_cb14(const SiteColumns& columns, double* out) {
    // 2500 sites run as blocks of 1024, 1024 and 452, which bounds the stack copy; zero sites skip
    // the loop.
    constexpr std::size_t block = 1024;
    std::array<SiteProperties, block> sites;
    for (std::size_t start = 0; start < columns.sites; start += block) {
        const std::size_t count = std::min(block, columns.sites - start);
        for (std::size_t i = 0; i < count; ++i) {
            sites[i] = {columns.vs30[start + i], columns.vs30_sim[start + i], columns.pga[start + i]};
        }
        const AmplificationMatrix matrix = campbell_bozorgnia_2014(std::span(sites.data(), count));
        // Each site owns cb14::rows consecutive doubles, so the second block lands at out + 1024 *
        // cb14::rows.
        std::memcpy(out + start * cb14::rows, matrix.data(), count * cb14::rows * sizeof(double));
    }
}

// Named arrays, not temporaries, because the model list keeps spans into them; their order fixes
// that of SiteColumns::inputs.
constexpr std::array<SiteInput, 2> z1_inputs = {{{"z1", false}, {"z1_sim", false}}};
constexpr std::array<SiteInput, 2> z2p5_inputs = {{{"z2p5", false}, {"z2p5_sim", false}}};

void fill_nga_east(const SiteColumns& columns, double* out) {
    nga_east(columns.sites, columns.vs30, columns.vs30_sim, columns.pga, out);
}

const std::array<SpectralModel, 4> models = {{
    {"cb14", cb14::CB14_PERIODS, cb14::CB14_FREQUENCIES, {}, &fill_cb14},
    // The factor CB14's basin term multiplies CB14's by.
    {"cb14_basin", cb14_basin::CB14_BASIN_PERIODS, cb14_basin::CB14_BASIN_FREQUENCIES, z2p5_inputs,
     &campbell_bozorgnia_2014_basin},
    {"bssa14", bssa14::BSSA14_PERIODS, bssa14::BSSA14_FREQUENCIES, z1_inputs, &boore_stewart_seyhan_atkinson_2014},
    {"nga_east", nga_east::NGA_EAST_PERIODS, nga_east::NGA_EAST_FREQUENCIES, {}, &fill_nga_east},
}};

}  // namespace

std::span<const SpectralModel> spectral_models() noexcept { return models; }

const SpectralModel* find_spectral_model(std::string_view name) noexcept {
    const auto found = std::ranges::find(models, name, &SpectralModel::name);
    // Points into the static list, so callers must not free it; names match exactly, case
    // included.
    return found != models.end() ? &*found : nullptr;
}

}  // namespace siteamp::models
