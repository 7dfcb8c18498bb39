#include "filter/site_filter.hpp"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "math/vector_math.hpp"

namespace siteamp::filter {

namespace {

// left + position[k] * step for bins [begin, end): two bins a step where the
// processor has SSE2 (every x86-64 one), each lane the same two operations,
// each rounded on its own, as the scalar remainder does.
void interpolate(const double* position, double left, double step, double* out, std::size_t begin,
                 std::size_t end) noexcept {
    std::size_t k = begin;
#if defined(__SSE2__)
    const __m128d lefts = _mm_set1_pd(left);
    const __m128d steps = _mm_set1_pd(step);
    for (; k + 2 <= end; k += 2) {
        _mm_storeu_pd(out + k, _mm_add_pd(lefts, _mm_mul_pd(_mm_loadu_pd(position + k), steps)));
    }
#endif
    for (; k < end; ++k) {
        out[k] = left + position[k] * step;
    }
}

}  // namespace

void factors_at_bins(const BinLayout& layout, const double* table, double* log_table, double* factors,
                     std::complex<double>* doubled_logs) noexcept {
    const std::size_t intervals = layout.per_interval.size();
    math::log(table, log_table, intervals + 1);
    const double* position = layout.position.data();
    std::size_t bin = 0;
    for (std::size_t interval = 0; interval < intervals; ++interval) {
        const double left = log_table[interval];
        const double step = log_table[interval + 1] - log_table[interval];
        const std::size_t end = bin + static_cast<std::size_t>(layout.per_interval[interval]);
        interpolate(position, left, step, factors, bin, end);
        bin = end;
    }
    if (doubled_logs != nullptr) {
        for (std::size_t k = 0; k < bin; ++k) {
            doubled_logs[k] = {2.0 * factors[k], 0.0};
        }
    }
    math::exp(factors, factors, bin);
    for (std::size_t i = 0; i < layout.exact.size(); ++i) {
        factors[layout.exact[i]] = table[layout.column[i]];
    }
    if (doubled_logs != nullptr) {
        for (std::size_t i = 0; i < layout.exact.size(); ++i) {
            doubled_logs[layout.exact[i]] = {2.0 * log_table[layout.column[i]], 0.0};
        }
    }
}

void scale_spectrum(std::complex<double>* spectrum, const double* factors, std::size_t bins) noexcept {
    // The product of complex numbers as NumPy forms it for a complex spectrum
    // times real factors, its zero terms included: they decide the sign of a
    // zero part.
    constexpr double imaginary_part = 0.0;
#if defined(__SSE2__)
    // One bin a step in a register of two lanes, (re, im): (re f, im f) less
    // (im 0, re 0) with the first lane's sign flipped, which is
    // (re f - im 0, im f + re 0): a difference is the sum with the negated
    // operand, and a sum of two terms is the same either way round.
    auto* values = reinterpret_cast<double*>(spectrum);
    const __m128d zeros = _mm_set1_pd(imaginary_part);
    const __m128d negate_first = _mm_set_pd(0.0, -0.0);
    for (std::size_t k = 0; k < bins; ++k) {
        const __m128d z = _mm_loadu_pd(values + 2 * k);
        const __m128d scaled = _mm_mul_pd(z, _mm_set1_pd(factors[k]));
        const __m128d crossed = _mm_mul_pd(_mm_shuffle_pd(z, z, 1), zeros);
        _mm_storeu_pd(values + 2 * k, _mm_add_pd(scaled, _mm_xor_pd(crossed, negate_first)));
    }
#else
    for (std::size_t k = 0; k < bins; ++k) {
        const double re = spectrum[k].real();
        const double im = spectrum[k].imag();
        const double f = factors[k];
        spectrum[k] = {re * f - im * imaginary_part, re * imaginary_part + im * f};
    }
#endif
}

}  // namespace siteamp::filter

namespace siteamp::filter {

namespace {

// Bins a block: the phases, their sines and cosines stay in the first-level cache.
constexpr std::size_t rotation_block = 256;

}  // namespace

void rotate_spectrum(std::complex<double>* spectrum, const double* phase, std::size_t bins) noexcept {
    double sine[rotation_block];
    double cosine[rotation_block];
    for (std::size_t start = 0; start < bins; start += rotation_block) {
        const std::size_t count = bins - start < rotation_block ? bins - start : rotation_block;
        math::sincos(phase + start, sine, cosine, count);
        std::complex<double>* z = spectrum + start;
#if defined(__SSE2__)
        // One bin a register, (re, im): (re c, im c) plus (im s, re s) with the
        // first lane's sign flipped, which is (re c - im s, im c + re s).
        auto* values = reinterpret_cast<double*>(z);
        const __m128d negate_first = _mm_set_pd(0.0, -0.0);
        for (std::size_t j = 0; j < count; ++j) {
            const __m128d v = _mm_loadu_pd(values + 2 * j);
            const __m128d scaled = _mm_mul_pd(v, _mm_set1_pd(cosine[j]));
            const __m128d crossed = _mm_mul_pd(_mm_shuffle_pd(v, v, 1), _mm_set1_pd(sine[j]));
            _mm_storeu_pd(values + 2 * j, _mm_add_pd(scaled, _mm_xor_pd(crossed, negate_first)));
        }
#else
        for (std::size_t j = 0; j < count; ++j) {
            const double re = z[j].real();
            const double im = z[j].imag();
            z[j] = {re * cosine[j] - im * sine[j], re * sine[j] + im * cosine[j]};
        }
#endif
    }
}

void cepstrum_input(const std::complex<double>* doubled_logs, std::size_t m, const double* sines,
                    const double* cosines, double* y, double& first_odd) noexcept {
    // The sum in four interleaved parts (j mod 4), added at the end: four
    // chains of additions in place of one long one, in a fixed order.
    auto term = [&](std::size_t j) {
        const double low = doubled_logs[j].real();
        const double high = doubled_logs[m - j].real();
        const double difference = low - high;
        y[j] = 0.5 * (low + high) - sines[j] * difference;
        return difference * cosines[j];
    };
    double odd0 = 0.0;
    double odd1 = 0.0;
    double odd2 = 0.0;
    double odd3 = 0.0;
    std::size_t j = 0;
    for (; j + 4 <= m; j += 4) {
        odd0 += term(j);
        odd1 += term(j + 1);
        odd2 += term(j + 2);
        odd3 += term(j + 3);
    }
    for (; j < m; ++j) {  // m is even: at most two
        (j % 4 == 0 ? odd0 : odd1) += term(j);
    }
    first_odd = (odd0 + odd1) + (odd2 + odd3);
}

void phase_input(const std::complex<double>* transformed, double first_odd, std::size_t m, double n_fft,
                 const double* sines, double* cepstrum, double* y) noexcept {
    // D_2k = 2 Re Y_k; D_1 = first_odd and D_2k+1 = D_2k-1 - 2 Im Y_k; the
    // cepstrum is D times 1 / n_fft (a product: a division costs several
    // times as much).
    const double scale = 1.0 / n_fft;
    const double twice_scale = 2.0 * scale;
    double odd = first_odd;
    cepstrum[1] = odd * scale;
    for (std::size_t k = 1; 2 * k < m; ++k) {
        cepstrum[2 * k] = transformed[k].real() * twice_scale;
        odd -= 2.0 * transformed[k].imag();
        cepstrum[2 * k + 1] = odd * scale;
    }
    cepstrum[0] = 0.0;
    cepstrum[m] = 0.0;
    for (std::size_t j = 0; j < m; ++j) {
        const double low = cepstrum[j];
        const double high = cepstrum[m - j];
        y[j] = sines[j] * (low + high) + 0.5 * (low - high);
    }
}

void phase_output(const std::complex<double>* transformed, std::size_t m, double* phase) noexcept {
    // The sine transform E: E_2k = -Im Y_k; E_1 = Re Y_0 / 2 and
    // E_2k+1 = E_2k-1 + Re Y_k. The phase is -E.
    double odd = 0.5 * transformed[0].real();
    phase[0] = 0.0;
    phase[1] = -odd;
    for (std::size_t k = 1; 2 * k < m; ++k) {
        phase[2 * k] = transformed[k].imag();
        odd += transformed[k].real();
        phase[2 * k + 1] = -odd;
    }
    phase[m] = 0.0;
}

void phase_rotation(const double* phase, std::complex<double>* rotation, std::size_t bins) noexcept {
    double sine[rotation_block];
    double cosine[rotation_block];
    for (std::size_t start = 0; start < bins; start += rotation_block) {
        const std::size_t count = bins - start < rotation_block ? bins - start : rotation_block;
        math::sincos(phase + start, sine, cosine, count);
        for (std::size_t j = 0; j < count; ++j) {
            rotation[start + j] = {cosine[j], sine[j]};
        }
    }
}

}  // namespace siteamp::filter
