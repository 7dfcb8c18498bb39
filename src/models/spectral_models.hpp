// The response-spectral site models of siteamp._models, as one list: each
// model's columns (periods, frequencies), the site inputs it reads beyond
// Vs30, vs30_sim and PGA, and the function that fills its factors.
//
// Every model works in one frame. `pga` is the PGA of the input motion at the
// simulation's condition (vs30_sim, depth_sim). The rock motion that drives a
// nonlinear term is that PGA carried linearly to the model's reference rock,
//     r = pga * exp(F_PGA(ref, 0) - F_PGA(vs30_sim, z_sim, 0)),
// and the factor of column j is
//     exp(F_j(vs30, z, r) - F_j(vs30_sim, z_sim, 0)):
// nonlinear on the site's side, linear on the simulation's.
//
// Adding a model:
// 1. its coefficient table: a data file in data/ stating its source, an entry
//    of tools/generate_tables.py and a siteamp_model_table line in
//    CMakeLists.txt (which gives models/<name>_table.hpp);
// 2. its site term in models/<name>.cpp (plain C++: every operation in its
//    own statement, in the order the docs give, with the C library's or the
//    vector kernels' exp, log and pow), with a fill function of the form
//    below;
// 3. one entry in the list of spectral_models.cpp;
// 4. one entry in siteamp/factors/registry.py, which names the model's
//    keywords, units and ranges for Python.
// Inputs are per site (one value a site), or, for a model whose nonlinear
// term needs the rock spectrum at each period, per column (a sites-by-columns
// matrix, row-major): SiteInput::per_column.
#pragma once

#include <cstddef>
#include <span>
#include <string_view>

namespace siteamp::models {

enum class Region { california, japan };

// An input of a model beyond vs30, vs30_sim and pga.
struct SiteInput {
    std::string_view name;
    bool per_column;  // a value per site and column instead of one per site
};

// The inputs of one call. Every pointer addresses `sites` doubles (or
// sites * columns for a per-column input), none null.
struct SiteColumns {
    std::size_t sites;
    const double* vs30;
    const double* vs30_sim;
    const double* pga;
    std::span<const double* const> inputs;  // in the order of SpectralModel::inputs
    Region region;
};

struct SpectralModel {
    std::string_view name;
    // Each column's period in seconds, 0 for the last (PGA); and its
    // frequency, 1.0 / T (1000 Hz for PGA).
    std::span<const double> periods;
    std::span<const double> frequencies;
    std::span<const SiteInput> inputs;
    // Writes sites * columns factors, row-major, into `out`. May throw
    // std::bad_alloc; nothing else.
    void (*fill)(const SiteColumns& columns, double* out);

    std::size_t columns() const noexcept { return periods.size(); }
};

std::span<const SpectralModel> spectral_models() noexcept;

// The model named `name`, or null.
const SpectralModel* find_spectral_model(std::string_view name) noexcept;

}  // namespace siteamp::models
