#include "models/bayless_abrahamson_2018.hpp"

#include "core/fault.hpp"

namespace siteamp {

namespace {
constinit const double placeholder_frequencies[bayless_abrahamson_2018_columns] = {};
}

void bayless_abrahamson_2018_eas_one(const SiteProperties&, std::span<double>) {
    throw InternalFault("the BA18 model is not built yet");
}

AmplificationMatrix bayless_abrahamson_2018_eas(std::span<const SiteProperties>) {
    throw InternalFault("the BA18 model is not built yet");
}

std::span<const double, bayless_abrahamson_2018_columns> bayless_abrahamson_2018_frequencies() noexcept {
    return std::span<const double, bayless_abrahamson_2018_columns>(placeholder_frequencies);
}

}  // namespace siteamp
