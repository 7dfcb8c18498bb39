// Native side of the benchmark (not part of the package), loaded with ctypes:
//
// - the libm floor of each model: for the given sites, the log, pow and exp
//   calls that an exact evaluation needs (a call whose operands equal those
//   of a call already made for the site, or for the previous site with the
//   same vs30_sim, is not needed again; nor is one whose result an IEEE
//   identity fixes). Each call's operands are recorded while the rows are
//   rebuilt from the recorded calls alone; the rows of the first sites are
//   checked bit for bit against the module's, and the recorded calls are
//   then replayed in tight loops, one per function, and timed: through the
//   C library one call at a time (the libm floor) and through the package's
//   vector functions, an array at a time (the vector floor);
// - the model functions themselves, timed natively on a site list.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>
#include <thread>
#include <vector>

#include "floor_models.hpp"
#include "math/vector_math.hpp"
#include "models/bayless_abrahamson_2018.hpp"
#include "models/campbell_bozorgnia_2014.hpp"

namespace {

using Clock = std::chrono::steady_clock;
using siteamp::SiteProperties;

double seconds_since(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

struct FloorResult {
    double log_calls;
    double pow_calls;
    double exp_calls;
    double log_seconds;
    double pow_seconds;
    double exp_seconds;
    double mismatches;  // elements whose rebuilt bits differ from the module's
    double vector_log_seconds;
    double vector_pow_seconds;
    double vector_exp_seconds;
};

double sink = 0.0;  // keeps the replayed results alive

void replay(const bench::Calls& calls, FloorResult& result) {
    double acc = 0.0;
    auto start = Clock::now();
    for (double x : calls.log_x) {
        acc += std::log(x);
    }
    result.log_seconds += seconds_since(start);
    start = Clock::now();
    for (std::size_t i = 0; i < calls.pow_x.size(); ++i) {
        acc += std::pow(calls.pow_x[i], calls.pow_y[i]);
    }
    result.pow_seconds += seconds_since(start);
    start = Clock::now();
    for (double x : calls.exp_x) {
        acc += std::exp(x);
    }
    result.exp_seconds += seconds_since(start);
    // The same calls through the vector functions, in the path this process
    // chose.
    static thread_local std::vector<double> out;
    out.resize(std::max({calls.log_x.size(), calls.pow_x.size(), calls.exp_x.size(), std::size_t{1}}));
    start = Clock::now();
    siteamp::math::log(calls.log_x.data(), out.data(), calls.log_x.size());
    result.vector_log_seconds += seconds_since(start);
    acc += out[0];
    start = Clock::now();
    siteamp::math::pow(calls.pow_x.data(), calls.pow_y.data(), out.data(), calls.pow_x.size());
    result.vector_pow_seconds += seconds_since(start);
    acc += out[0];
    start = Clock::now();
    siteamp::math::exp(calls.exp_x.data(), out.data(), calls.exp_x.size());
    result.vector_exp_seconds += seconds_since(start);
    acc += out[0];
    result.log_calls += static_cast<double>(calls.log_x.size());
    result.pow_calls += static_cast<double>(calls.pow_x.size());
    result.exp_calls += static_cast<double>(calls.exp_x.size());
    sink += acc;
}

template <class Model>
int floor_of(const SiteProperties* sites, std::size_t n, const double* expected, std::size_t checked,
             FloorResult* result) {
    *result = FloorResult{};
    constexpr std::size_t chunk = 2048;  // sites recorded, then replayed, at a time
    Model model;
    bench::Calls calls;
    std::vector<double> row(Model::columns);
    for (std::size_t first = 0; first < n; first += chunk) {
        calls.clear();
        const std::size_t last = first + chunk < n ? first + chunk : n;
        for (std::size_t i = first; i < last; ++i) {
            model.site(sites[i], calls, row.data());
            if (i < checked &&
                std::memcmp(row.data(), expected + i * Model::columns, Model::columns * sizeof(double)) != 0) {
                for (std::size_t j = 0; j < Model::columns; ++j) {
                    result->mismatches += std::memcmp(&row[j], expected + i * Model::columns + j, 8) != 0;
                }
            }
        }
        replay(calls, *result);
    }
    return 0;
}

template <class Function>
double time_model(Function function, const SiteProperties* sites, std::size_t n, std::size_t repeats) {
    double best = 1e300;
    for (std::size_t k = 0; k < repeats; ++k) {
        const auto start = Clock::now();
        const siteamp::AmplificationMatrix matrix = function(std::span<const SiteProperties>(sites, n));
        const double elapsed = seconds_since(start);
        sink += n > 0 ? matrix.data()[0] : 0.0;
        best = elapsed < best ? elapsed : best;
    }
    return best;
}

// Wall seconds for `threads` threads sharing the site list evenly, each
// calling the model function on its part `chunk` sites at a time.
template <class Function>
double time_threads(Function function, const SiteProperties* sites, std::size_t n, std::size_t chunk,
                    std::size_t threads) {
    std::vector<double> sinks(threads, 0.0);
    const auto start = Clock::now();
    std::vector<std::thread> workers;
    for (std::size_t w = 0; w < threads; ++w) {
        workers.emplace_back([&, w] {
            const std::size_t lo = n * w / threads;
            const std::size_t hi = n * (w + 1) / threads;
            for (std::size_t i = lo; i < hi; i += chunk) {
                const std::size_t count = i + chunk < hi ? chunk : hi - i;
                const siteamp::AmplificationMatrix matrix = function(std::span<const SiteProperties>(sites + i, count));
                sinks[w] += matrix.data()[0];
            }
        });
    }
    for (std::thread& worker : workers) {
        worker.join();
    }
    const double elapsed = seconds_since(start);
    for (double x : sinks) {
        sink += x;
    }
    return elapsed;
}

}  // namespace

extern "C" {

#define EXPORT __attribute__((visibility("default")))

EXPORT int cb14_floor(const SiteProperties* sites, std::size_t n, const double* expected, std::size_t checked,
                      FloorResult* result) {
    return floor_of<bench::Cb14Floor>(sites, n, expected, checked, result);
}

EXPORT int ba18_floor(const SiteProperties* sites, std::size_t n, const double* expected, std::size_t checked,
                      FloorResult* result) {
    return floor_of<bench::Ba18Floor>(sites, n, expected, checked, result);
}

// Best time in seconds of `repeats` native calls of the model's matrix
// function on the site list (allocation of the matrix included).
EXPORT double cb14_native_seconds(const SiteProperties* sites, std::size_t n, std::size_t repeats) {
    return time_model(siteamp::campbell_bozorgnia_2014, sites, n, repeats);
}

// The same work as the benchmark's thread scaling, in native threads.
EXPORT double cb14_native_threads_seconds(const SiteProperties* sites, std::size_t n, std::size_t chunk,
                                          std::size_t threads) {
    return time_threads(siteamp::campbell_bozorgnia_2014, sites, n, chunk, threads);
}

EXPORT double ba18_native_threads_seconds(const SiteProperties* sites, std::size_t n, std::size_t chunk,
                                          std::size_t threads) {
    return time_threads(siteamp::bayless_abrahamson_2018_eas, sites, n, chunk, threads);
}

EXPORT double ba18_native_seconds(const SiteProperties* sites, std::size_t n, std::size_t repeats) {
    return time_model(siteamp::bayless_abrahamson_2018_eas, sites, n, repeats);
}

}
