// A site's factors applied to the Fourier spectrum of a record.
//
// The factor at every FFT bin follows the package's interpolation rule: the
// logarithm of the factor linear in the logarithm of frequency between the
// model's frequencies, the model's own factor on a model frequency, and the
// factor at the band's ends held outside it. Where each bin falls does not
// depend on the site, so it is worked out once (the BinLayout) and each
// record then costs one pass over its bins. Every operation is the one the
// rule's array form does, in its order, each rounded on its own, with the C
// library's log and exp: the same bits.
#pragma once

#include <complex>
#include <cstddef>
#include <cstdint>
#include <span>

namespace siteamp::filter {

struct BinLayout {
    // Bins in each interval between neighbouring model frequencies, in order:
    // the bins are ascending, so interval j holds the next per_interval[j].
    std::span<const std::int64_t> per_interval;
    // Each bin's place in its interval in log frequency, 0 at its left end.
    std::span<const double> position;
    // The bins that take a model factor unchanged, and the model frequency
    // (column of the site's factors) each takes.
    std::span<const std::int64_t> exact;
    std::span<const std::int64_t> column;

    std::size_t frequencies() const noexcept { return per_interval.size() + 1; }
    std::size_t bins() const noexcept { return position.size(); }
};

// The factors of one site at the bins into `factors` (bins() values), from
// `table`, its factors at the model's frequencies (frequencies() values).
// `log_table` is work memory of frequencies() values. The layout must be
// consistent (per_interval summing to bins(), exact below bins(), column
// below frequencies()); the caller checks it once.
//
// Where `doubled_logs` is given (bins() values), it receives twice the
// logarithm of each factor as the pass has it, 0 as imaginary part: the
// interpolated value the factor is the exp of, or the model's logarithm at a
// bin that takes the model's factor. The minimum phase's cepstrum starts
// from it (it doubles its quefrencies 1 .. n/2 - 1 anyway, and doubling the
// two it does not double changes no phase: their terms have no sine).
void factors_at_bins(const BinLayout& layout, const double* table, double* log_table, double* factors,
                     std::complex<double>* doubled_logs = nullptr) noexcept;

// spectrum[k] times factors[k] as complex numbers (the factor's imaginary
// part zero): (re f - im 0, re 0 + im f), each operation rounded on its own.
void scale_spectrum(std::complex<double>* spectrum, const double* factors, std::size_t bins) noexcept;

// spectrum[k] times exp(i phase[k]), the complex product as NumPy forms it,
// (re c - im s, re s + im c), each operation rounded on its own; c and s are
// the package's cos and sin (math::sincos), the same bits on every path. One
// pass, in blocks that stay in the first-level cache.
void rotate_spectrum(std::complex<double>* spectrum, const double* phase, std::size_t bins) noexcept;

// The minimum phase from transforms of half the FFT's length. For n_fft = 2m
// (m even) and L the doubled logarithms at the m + 1 bins, the cepstrum is
// the type-I cosine transform of L over n_fft, and the phase minus the type-I
// sine transform of the cepstrum: each is one real FFT of length m of a
// sequence folded about m / 2, whose output gives the even-numbered terms
// directly and the odd-numbered ones as a running sum. `sines` and `cosines`
// are sin and cos of pi j / m for j < m.
//
// cepstrum_input: y (m values) = (L_j + L_{m-j}) / 2 - sin_j (L_j - L_{m-j}),
// and the first odd term, sum_j (L_j - L_{m-j}) cos_j, into first_odd.
void cepstrum_input(const std::complex<double>* doubled_logs, std::size_t m, const double* sines,
                    const double* cosines, double* y, double& first_odd) noexcept;
// phase_input: from Y (m / 2 + 1 values), the real FFT of cepstrum_input's
// y, the cepstrum c (m + 1 values of work memory, c_n = D_n (1 / n_fft)) and
// from it y (m values) = sin_j (c_j + c_{m-j}) + (c_j - c_{m-j}) / 2, with
// c_0 and c_m taken as 0 (the phase has no term of them).
void phase_input(const std::complex<double>* transformed, double first_odd, std::size_t m, double n_fft,
                 const double* sines, double* cepstrum, double* y) noexcept;
// phase_output: the phase at the m + 1 bins from Y (m / 2 + 1 values), the
// real FFT of phase_input's y.
void phase_output(const std::complex<double>* transformed, std::size_t m, double* phase) noexcept;

// rotation[k] = exp(i phase[k]) = (cos, sin) of it.
void phase_rotation(const double* phase, std::complex<double>* rotation, std::size_t bins) noexcept;

}  // namespace siteamp::filter
