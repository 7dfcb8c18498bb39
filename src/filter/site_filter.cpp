#include "filter/site_filter.hpp"

#include "math/vector_math.hpp"

namespace siteamp::filter {

void factors_at_bins(const BinLayout& layout, const double* table, double* log_table, double* factors) noexcept {
    const std::size_t intervals = layout.per_interval.size();
    math::log(table, log_table, intervals + 1);
    const double* position = layout.position.data();
    std::size_t bin = 0;
    for (std::size_t interval = 0; interval < intervals; ++interval) {
        const double left = log_table[interval];
        const double step = log_table[interval + 1] - log_table[interval];
        const std::size_t end = bin + static_cast<std::size_t>(layout.per_interval[interval]);
        for (; bin < end; ++bin) {
            factors[bin] = left + position[bin] * step;
        }
    }
    math::exp(factors, factors, bin);
    for (std::size_t i = 0; i < layout.exact.size(); ++i) {
        factors[layout.exact[i]] = table[layout.column[i]];
    }
}

void scale_spectrum(std::complex<double>* spectrum, const double* factors, std::size_t bins) noexcept {
    // The product of complex numbers as NumPy forms it for a complex spectrum
    // times real factors, its zero terms included: they decide the sign of a
    // zero part.
    constexpr double imaginary_part = 0.0;
    for (std::size_t k = 0; k < bins; ++k) {
        const double re = spectrum[k].real();
        const double im = spectrum[k].imag();
        const double f = factors[k];
        spectrum[k] = {re * f - im * imaginary_part, re * imaginary_part + im * f};
    }
}

}  // namespace siteamp::filter
