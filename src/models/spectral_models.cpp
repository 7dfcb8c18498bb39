#include "models/spectral_models.hpp"

#include <algorithm>
#include <array>
#include <cstring>

#include "models/campbell_bozorgnia_2014.hpp"
#include "models/campbell_bozorgnia_2014_table.hpp"
#include "models/nga_east.hpp"
#include "models/nga_east_table.hpp"
#include "models/site_properties.hpp"

namespace siteamp::models {

namespace {

// CB14 as _utils computes it, bit for bit (the same function).
void fill_cb14(const SiteColumns& columns, double* out) {
    constexpr std::size_t block = 1024;
    std::array<SiteProperties, block> sites;
    for (std::size_t start = 0; start < columns.sites; start += block) {
        const std::size_t count = std::min(block, columns.sites - start);
        for (std::size_t i = 0; i < count; ++i) {
            sites[i] = {columns.vs30[start + i], columns.vs30_sim[start + i], columns.pga[start + i]};
        }
        const AmplificationMatrix matrix = campbell_bozorgnia_2014(std::span(sites.data(), count));
        std::memcpy(out + start * cb14::rows, matrix.data(), count * cb14::rows * sizeof(double));
    }
}

void fill_nga_east(const SiteColumns& columns, double* out) {
    nga_east(columns.sites, columns.vs30, columns.vs30_sim, columns.pga, out);
}

const std::array<SpectralModel, 2> models = {{
    {"cb14", cb14::CB14_PERIODS, cb14::CB14_FREQUENCIES, {}, &fill_cb14},
    {"nga_east", nga_east::NGA_EAST_PERIODS, nga_east::NGA_EAST_FREQUENCIES, {}, &fill_nga_east},
}};

}  // namespace

std::span<const SpectralModel> spectral_models() noexcept { return models; }

const SpectralModel* find_spectral_model(std::string_view name) noexcept {
    const auto found = std::ranges::find(models, name, &SpectralModel::name);
    return found != models.end() ? &*found : nullptr;
}

}  // namespace siteamp::models
