// The AVX-512 kernels, run under emulation, compared bit for bit with the C
// library over the self-check's battery and the tests' pseudo-random
// arguments (verify.cpp, the same comparison as siteamp._math.check):
//
//     avx512_emulated FUNCTION COUNT SEED [--no-battery]
//
// prints one line of JSON, {"function", "tested", "mismatches", "x", "y",
// "expected", "got"} (the floats as hexadecimal strings, the first
// difference's), and exits with 0 when nothing differed, 1 when something
// did, 2 when the emulation does not fuse multiply-adds, 3 on bad arguments.
#include <stdio.h>

#include <charconv>
#include <cstdint>
#include <cstring>
#include <string_view>

#include "avx512_emulated.hpp"
#include "math/vector_math.hpp"
#include "math/verify.hpp"

namespace {

using siteamp::math::Function;

bool parse_function(std::string_view name, Function& f) {
    if (name == "exp") {
        f = Function::exp;
    } else if (name == "log") {
        f = Function::log;
    } else if (name == "pow") {
        f = Function::pow;
    } else {
        return false;
    }
    return true;
}

bool parse_count(std::string_view text, std::uint64_t& value) {
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    return error == std::errc{} && end == text.data() + text.size();
}

int usage(const char* problem) {
    fprintf(stderr, "avx512_emulated: %s\nusage: avx512_emulated exp|log|pow COUNT SEED [--no-battery]\n", problem);
    return 3;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 4 && argc != 5) {
        return usage("wrong number of arguments");
    }
    Function f{};
    std::uint64_t count = 0;
    std::uint64_t seed = 0;
    if (!parse_function(argv[1], f)) {
        return usage("FUNCTION must be exp, log or pow");
    }
    if (!parse_count(argv[2], count)) {
        return usage("COUNT must be a non-negative integer");
    }
    if (!parse_count(argv[3], seed)) {
        return usage("SEED must be a non-negative integer");
    }
    const bool battery = argc == 4;
    if (!battery && std::strcmp(argv[4], "--no-battery") != 0) {
        return usage("the fourth argument can only be --no-battery");
    }
    if (!siteamp::math::avx512_emulation_fuses()) {
        fprintf(stderr, "avx512_emulated: the emulated fmadd/fmsub round the product on its own\n");
        return 2;
    }
    const siteamp::math::CheckResult r =
        siteamp::math::compare_kernels(f, siteamp::math::avx512_emulated_kernels, count, seed, battery);
    printf("{\"function\": \"%s\", \"tested\": %llu, \"mismatches\": %llu, \"x\": \"%a\", \"y\": \"%a\", "
           "\"expected\": \"%a\", \"got\": \"%a\"}\n",
           argv[1], static_cast<unsigned long long>(r.tested), static_cast<unsigned long long>(r.mismatches), r.x,
           r.y, r.expected, r.got);
    return r.mismatches == 0 ? 0 : 1;
}
