// CB14 amplification: exp of the site term at the site's Vs30 and rock PGA
// minus the site term at the simulation's Vs30 and zero rock PGA. Every
// operation is written in its own statement, in the model's order.
//
// Two roads give the same bits. campbell_bozorgnia_2014_one is the model
// written out column by column. campbell_bozorgnia_2014 leaves out only work
// whose result is already known, because it would be the same operation on
// the same operands:
// - rows with the same k1 share r = V / k1, ln r and, in the nonlinear form,
//   pow(r, 1.18) and ln(pow(r, 1.18) * 1.88 + A), so these are computed once
//   per distinct k1 (13 of them for 22 rows);
// - ln(A + 1.88) is needed only when some row takes the nonlinear form;
// - the simulation's site terms and exp of the rock-PGA exponent depend on
//   vs30_sim alone and are kept from one site to the next while vs30_sim
//   has the same bit pattern (the rock-PGA site term is the simulation's
//   site term of the PGA row).
// It also works on blocks of sites, one kind of library call at a time,
// each kind over an array (math/vector_math.hpp: several lanes at a time,
// with the C library's bits), the operations between the calls unchanged.
#include "models/campbell_bozorgnia_2014.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <cstdint>

#include "core/fault.hpp"
#include "math/vector_math.hpp"
#include "models/campbell_bozorgnia_2014_table.hpp"  // generated from data/cb14_site_coefficients.csv

namespace siteamp {

namespace {

using cb14::CB14_C11;
using cb14::CB14_K1;
using cb14::CB14_K2;

constexpr double nonlinear_constant = 1.88;  // c in ln(A + c (V/k1)^n)
constexpr double nonlinear_exponent = 1.18;  // n
constexpr double ln_nonlinear_constant = 0.6312717768418578;  // ln 1.88: lambda at zero rock PGA
constexpr double reference_rock_vs30_term = -0.07437917037995617;  // PGA-row term at 1100 m/s, zero rock PGA

// ---- The model written out, column by column.

// Site term of row j at Vs30 v and rock PGA a, with lambda = ln(a + 1.88).
double site_term(double v, double a, double lambda, std::size_t j) {
    const double c11 = CB14_C11[j];
    const double k1 = CB14_K1[j];
    const double k2 = CB14_K2[j];
    const double r = v / k1;
    const double l = std::log(r);
    if (v <= k1) {
        const double p = std::pow(r, nonlinear_exponent);
        const double q = p * nonlinear_constant;
        const double s = q + a;
        const double u = std::log(s);
        const double w = u - lambda;
        return (c11 * l) + (k2 * w);
    }
    // Also taken for a NaN v.
    const double m = k2 * nonlinear_exponent;
    return l * (c11 + m);
}

// Rock PGA (Vs30 1100 m/s) from the input PGA at the simulation's Vs30.
double a1100(double vs30_sim, double pga) {
    const double f_sim = site_term(vs30_sim, 0.0, ln_nonlinear_constant, cb14::pga_row);
    const double d = reference_rock_vs30_term - f_sim;
    return pga * std::exp(d);
}

// ---- The same site terms with the shared work done once.

// The distinct k1 values in order of first appearance, and each row's one.
struct K1Groups {
    std::size_t count = 0;
    std::array<double, cb14::rows> k1{};
    std::array<std::size_t, cb14::rows> of_row{};
};

constexpr K1Groups make_k1_groups() {
    K1Groups groups;
    for (std::size_t j = 0; j < cb14::rows; ++j) {
        std::size_t g = 0;
        while (g < groups.count && groups.k1[g] != CB14_K1[j]) {
            ++g;
        }
        if (g == groups.count) {
            groups.k1[groups.count++] = CB14_K1[j];
        }
        groups.of_row[j] = g;
    }
    return groups;
}

constexpr K1Groups k1_groups = make_k1_groups();
static_assert(k1_groups.count == 13);

constexpr double largest_k1 = [] {
    double largest = CB14_K1[0];
    for (double k1 : CB14_K1) {
        largest = k1 > largest ? k1 : largest;
    }
    return largest;
}();

// c11 + (k2 * 1.18) of every row: the slope of the linear form, the same two
// rounded operations evaluated at compile time.
constexpr std::array<double, cb14::rows> linear_slope = [] {
    std::array<double, cb14::rows> slope{};
    for (std::size_t j = 0; j < cb14::rows; ++j) {
        const double m = CB14_K2[j] * nonlinear_exponent;
        slope[j] = CB14_C11[j] + m;
    }
    return slope;
}();
static_assert(linear_slope[cb14::pga_row] == -0.30947999999999976);

using Row = std::array<double, cb14::rows>;
constexpr std::size_t groups = k1_groups.count;

// Site terms for a block of Vs30 values (each with its rock PGA), computed
// phase by phase: the library calls of a phase are independent of each other.
class SiteTermBlock {
public:
    static constexpr std::size_t capacity = 32;
    static_assert(capacity <= 256, "entries are numbered in 8 bits");

    std::size_t size() const noexcept { return count_; }
    void clear() noexcept { count_ = 0; }
    // Adds Vs30 v with rock PGA a; returns its entry.
    std::size_t add(double v, double a) noexcept {
        v_[count_] = v;
        a_[count_] = a;
        return count_++;
    }
    double vs30(std::size_t e) const noexcept { return v_[e]; }
    double rock_pga(std::size_t e) const noexcept { return a_[e]; }

    // r = V / k1 and ln r for every entry and distinct k1, and the list of
    // (entry, k1) pairs that take the nonlinear form.
    void logarithms() noexcept {
        for (std::size_t e = 0; e < count_; ++e) {
            for (std::size_t g = 0; g < groups; ++g) {
                r_[e][g] = v_[e] / k1_groups.k1[g];
            }
        }
        // The first count_ rows of r_ were written just above; GCC cannot
        // tell, and takes the read-only argument for a read of all of r_.
#pragma GCC diagnostic push
#if !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif
        math::log(&r_[0][0], &l_[0][0], count_ * groups);
#pragma GCC diagnostic pop
        nonlinear_count_ = 0;
        for (std::size_t e = 0; e < count_; ++e) {
            for (std::size_t g = 0; g < groups; ++g) {
                nonlinear_[nonlinear_count_] = static_cast<std::uint16_t>(e * groups + g);
                nonlinear_entry_[nonlinear_count_] = static_cast<std::uint8_t>(e);
                nonlinear_count_ += v_[e] <= k1_groups.k1[g] ? 1 : 0;
            }
        }
    }

    // The nonlinear form's w = ln(pow(r, 1.18) * 1.88 + A) - lambda, with
    // lambda[e] = ln(A + 1.88) of entry e.
    void nonlinear_parts(const double* lambda) noexcept {
        const double* r = &r_[0][0];
        double* w = &w_[0][0];
        std::array<double, capacity * groups> x;
        for (std::size_t k = 0; k < nonlinear_count_; ++k) {
            x[k] = r[nonlinear_[k]];
        }
        math::pow(x.data(), nonlinear_exponent, x.data(), nonlinear_count_);
        for (std::size_t k = 0; k < nonlinear_count_; ++k) {
            const double q = x[k] * nonlinear_constant;
            x[k] = q + a_[nonlinear_entry_[k]];
        }
        math::log(x.data(), x.data(), nonlinear_count_);
        for (std::size_t k = 0; k < nonlinear_count_; ++k) {
            const double u = x[k];
            w[nonlinear_[k]] = u - lambda[nonlinear_entry_[k]];
        }
    }

    // The 22 site terms of entry e.
    void terms(std::size_t e, Row& out) const noexcept {
        for (std::size_t j = 0; j < cb14::rows; ++j) {
            const std::size_t g = k1_groups.of_row[j];
            if (v_[e] <= CB14_K1[j]) {
                out[j] = (CB14_C11[j] * l_[e][g]) + (CB14_K2[j] * w_[e][g]);
            } else {
                out[j] = l_[e][g] * linear_slope[j];
            }
        }
    }

private:
    std::size_t count_ = 0;
    std::size_t nonlinear_count_ = 0;
    double v_[capacity];
    double a_[capacity];
    double r_[capacity][groups];
    double l_[capacity][groups];
    double w_[capacity][groups];
    std::uint16_t nonlinear_[capacity * groups];
    std::uint8_t nonlinear_entry_[capacity * groups];  // the entry of each, kept beside it (no division)
};

// What depends on vs30_sim alone: its site terms at zero rock PGA and the
// factor exp(d) that turns the input PGA into the rock PGA.
struct SimulationTerms {
    double vs30_sim;
    Row terms;
    double rock_factor;
};

bool same_bits(double a, double b) noexcept {
    return std::bit_cast<std::uint64_t>(a) == std::bit_cast<std::uint64_t>(b);
}

// Fills the rows of a block of sites. `kept` holds the simulation terms of
// the site before the block, valid when `have_kept` is set.
void fill_block(std::span<const SiteProperties> sites, double* rows, SimulationTerms& kept, bool& have_kept) {
    const std::size_t n = sites.size();

    // The simulation side: one entry for each change of vs30_sim.
    SiteTermBlock block;
    std::array<std::size_t, SiteTermBlock::capacity> simulation_of;  // 0: the kept terms
    std::array<SimulationTerms, SiteTermBlock::capacity + 1> simulation;
    simulation[0] = kept;
    for (std::size_t i = 0; i < n; ++i) {
        const double u = sites[i].vs30_sim;
        const bool same = i > 0 ? same_bits(u, sites[i - 1].vs30_sim) : have_kept && same_bits(u, kept.vs30_sim);
        if (!same) {
            simulation[block.add(u, 0.0) + 1].vs30_sim = u;
        }
        simulation_of[i] = block.size();
    }
    if (block.size() > 0) {
        block.logarithms();
        std::array<double, SiteTermBlock::capacity> lambda;
        lambda.fill(ln_nonlinear_constant);
        block.nonlinear_parts(lambda.data());
        std::array<double, SiteTermBlock::capacity> d;
        for (std::size_t e = 0; e < block.size(); ++e) {
            block.terms(e, simulation[e + 1].terms);
            d[e] = reference_rock_vs30_term - simulation[e + 1].terms[cb14::pga_row];
        }
        math::exp(d.data(), d.data(), block.size());
        for (std::size_t e = 0; e < block.size(); ++e) {
            simulation[e + 1].rock_factor = d[e];
        }
        kept = simulation[block.size()];
        have_kept = true;
    }

    // The site side.
    block.clear();
    for (std::size_t i = 0; i < n; ++i) {
        block.add(sites[i].vs30, sites[i].pga * simulation[simulation_of[i]].rock_factor);
    }
    block.logarithms();
    // lambda = ln(A + 1.88), only for the sites whose nonlinear form reads it.
    std::array<double, SiteTermBlock::capacity> lambda;
    std::array<double, SiteTermBlock::capacity> shifted;
    std::array<std::uint8_t, SiteTermBlock::capacity> of_shifted;
    std::size_t shifted_count = 0;
    for (std::size_t i = 0; i < n; ++i) {
        lambda[i] = 0.0;
        if (block.vs30(i) <= largest_k1) {
            shifted[shifted_count] = block.rock_pga(i) + nonlinear_constant;
            of_shifted[shifted_count++] = static_cast<std::uint8_t>(i);
        }
    }
    math::log(shifted.data(), shifted.data(), shifted_count);
    for (std::size_t k = 0; k < shifted_count; ++k) {
        lambda[of_shifted[k]] = shifted[k];
    }
    block.nonlinear_parts(lambda.data());
    // The exponents stay in cache; the matrix is written once, by the last loop.
    std::array<double, SiteTermBlock::capacity * cb14::rows> exponent;
    for (std::size_t i = 0; i < n; ++i) {
        Row t;
        block.terms(i, t);
        const Row& s = simulation[simulation_of[i]].terms;
        // Straight-line code for the 22 differences (a few percent of a
        // site's time). The site terms' loop stays rolled: unrolled, GCC
        // swapped the operands of its sum, which changes which of two NaNs
        // comes out (a Vs30 of -inf with a NaN PGA): the bytes would change.
#pragma GCC unroll 22
        for (std::size_t j = 0; j < cb14::rows; ++j) {
            exponent[i * cb14::rows + j] = t[j] - s[j];
        }
    }
    math::exp(exponent.data(), rows, n * cb14::rows);
}

constexpr std::size_t row_bytes = campbell_bozorgnia_2014_columns * sizeof(double);
constexpr std::uint64_t largest_block = (std::uint64_t{1} << 63) - 8;

}  // namespace

void campbell_bozorgnia_2014_one(const SiteProperties& site, std::span<double> row) {
    const double rock_pga = a1100(site.vs30_sim, site.pga);
    if (row.size() != cb14::rows) {
        throw InternalFault("a CB14 row must have 22 elements");
    }
    const double lambda = std::log(rock_pga + nonlinear_constant);
    for (std::size_t j = 0; j < cb14::rows; ++j) {
        const double t = site_term(site.vs30, rock_pga, lambda, j);
        const double s = site_term(site.vs30_sim, 0.0, ln_nonlinear_constant, j);
        row[j] = std::exp(t - s);
    }
}

AmplificationMatrix campbell_bozorgnia_2014(std::span<const SiteProperties> sites) {
    if (sites.size() > largest_block / row_bytes) {
        throw InternalFault("capacity overflow");
    }
    AmplificationMatrix matrix(sites.size(), campbell_bozorgnia_2014_columns);
    SimulationTerms kept{};
    bool have_kept = false;
    for (std::size_t i = 0; i < sites.size(); i += SiteTermBlock::capacity) {
        const std::size_t count = std::min(SiteTermBlock::capacity, sites.size() - i);
        fill_block(sites.subspan(i, count), matrix.row(i).data(), kept, have_kept);
    }
    return matrix;
}

std::span<const double, campbell_bozorgnia_2014_columns> campbell_bozorgnia_2014_frequencies() noexcept {
    return cb14::CB14_FREQUENCIES;
}

}  // namespace siteamp
