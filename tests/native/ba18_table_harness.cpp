// Prints the compiled BA18 table bit for bit, and what the model does with
// matrices too large to exist and a row too short.
#include <bit>
#include <cstdint>
#include <cstdio>
#include <new>
#include <vector>

#include "core/fault.hpp"
#include "models/bayless_abrahamson_2018.hpp"
#include "models/bayless_abrahamson_2018_table.hpp"

using namespace siteamp;

static void print_bits(double x) {
    std::printf(" %016llx", static_cast<unsigned long long>(std::bit_cast<std::uint64_t>(x)));
}

// Asks for a matrix of n sites; only the size checks may look at them, so the
// span needs no storage behind it.
static void try_size(std::size_t n) {
    const auto* none = reinterpret_cast<const SiteProperties*>(alignof(SiteProperties));
    try {
        (void)bayless_abrahamson_2018_eas(std::span<const SiteProperties>(none, n));
        std::printf("size %zu: no error\n", n);
    } catch (const InternalFault& fault) {
        std::printf("size %zu: fault: %s\n", n, fault.what());
    } catch (const std::bad_alloc&) {
        std::printf("size %zu: bad_alloc\n", n);
    }
}

int main() {
    const auto& t = bayless_abrahamson_2018_coefficients;
    for (std::size_t r = 0; r < bayless_abrahamson_2018_rows; ++r) {
        std::printf("row");
        for (double x : {t.frequency[r], t.c_lin[r], t.f3[r], t.f4[r], t.f5[r]}) print_bits(x);
        std::printf("\n");
    }
    const auto axis = bayless_abrahamson_2018_frequencies();
    std::printf("axis %d\n", axis.data() == t.frequency ? 1 : 0);

    const std::size_t largest = 0x7fffffffffffffff;
    for (std::size_t n : {largest / 301 + 1, std::size_t(-1), largest / 2408 + 1, largest / 2408}) {
        try_size(n);
    }
    std::vector<double> short_row(300);
    try {
        bayless_abrahamson_2018_eas_one(SiteProperties{300, 760, 0.3}, short_row);
        std::printf("short row: no error\n");
    } catch (const InternalFault& fault) {
        std::printf("short row: fault: %s\n", fault.what());
    }
}
