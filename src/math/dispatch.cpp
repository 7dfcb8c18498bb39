// The once-per-process choice of the path, and the entry points that follow
// it.
#if defined(__x86_64__)
#include <cpuid.h>
#endif
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#if defined(__GLIBC__)
#include <gnu/libc-version.h>
#endif

#include <cstdint>
#include <initializer_list>

#include "math/targets.hpp"
#include "math/verify.hpp"
#include "math/vector_math.hpp"

namespace siteamp::math {

namespace {

// ---- What the CPU and the operating system offer.

struct Cpu {
    bool avx2_fma = false;  // AVX2 and FMA3, with YMM state enabled by the OS
    bool avx512 = false;    // AVX-512F and DQ, with ZMM and mask state enabled
};

#if defined(__x86_64__)
std::uint64_t enabled_register_state() noexcept {
    std::uint32_t low = 0;
    std::uint32_t high = 0;
    __asm__("xgetbv" : "=a"(low), "=d"(high) : "c"(0));
    return (static_cast<std::uint64_t>(high) << 32) | low;
}

Cpu detect_cpu() noexcept {
    Cpu cpu;
    unsigned a = 0;
    unsigned b = 0;
    unsigned c = 0;
    unsigned d = 0;
    if (__get_cpuid(1, &a, &b, &c, &d) == 0) {
        return cpu;
    }
    const bool fma = (c & bit_FMA) != 0;
    const bool osxsave = (c & bit_OSXSAVE) != 0;
    const bool avx = (c & bit_AVX) != 0;
    if (!osxsave || !avx) {
        return cpu;
    }
    const std::uint64_t xcr0 = enabled_register_state();
    const bool ymm_state = (xcr0 & 0x6) == 0x6;     // SSE and AVX state
    const bool zmm_state = (xcr0 & 0xe6) == 0xe6;   // and opmask, ZMM0-15 high, ZMM16-31
    if (__get_cpuid_count(7, 0, &a, &b, &c, &d) == 0) {
        return cpu;
    }
    const bool avx2 = (b & bit_AVX2) != 0;
    const bool avx512f = (b & bit_AVX512F) != 0;
    const bool avx512dq = (b & bit_AVX512DQ) != 0;
    cpu.avx2_fma = avx2 && fma && ymm_state;
    cpu.avx512 = cpu.avx2_fma && avx512f && avx512dq && zmm_state;
    return cpu;
}
#else
// Other processors have no vector target yet.
Cpu detect_cpu() noexcept { return {}; }
#endif

// ---- The C library.

// The glibc versions whose FMA builds of exp, log and pow were compared with
// these kernels over 10^10 arguments each; on others the kernels are used
// only where SITEAMP_MATH asks for them (and the self-check passes).
constexpr struct {
    int major;
    int minor;
} verified_glibc[] = {{2, 36}};

// Since 2.28 glibc's exp, log and pow are the table-driven algorithms the
// kernels follow.
constexpr int first_table_glibc_minor = 28;

struct Library {
    bool glibc = false;
    int major = 0;
    int minor = 0;
    bool verified = false;
    bool same_algorithms = false;
};

Library detect_library() noexcept {
    Library lib;
#if defined(__GLIBC__)
    lib.glibc = true;
    if (sscanf(gnu_get_libc_version(), "%d.%d", &lib.major, &lib.minor) != 2) {
        return lib;
    }
    for (const auto& v : verified_glibc) {
        lib.verified = lib.verified || (v.major == lib.major && v.minor == lib.minor);
    }
    lib.same_algorithms = lib.major > 2 || (lib.major == 2 && lib.minor >= first_table_glibc_minor);
#endif
    return lib;
}

const Kernels* kernels_of(Path path) noexcept {
    switch (path) {
#if defined(__x86_64__)
        case Path::avx2:
            return &avx2_kernels;
        case Path::avx512:
            return &avx512_kernels;
#endif
        default:
            break;
    }
    return &scalar_kernels;
}

// ---- The self-check: the fixed battery and some random arguments through
// both paths, for every function.

constexpr std::uint64_t self_check_random = 2048;
constexpr std::uint64_t self_check_seed = 0x5eed5eed;

const char* function_name(Function f) noexcept {
    switch (f) {
        case Function::exp:
            return "exp";
        case Function::log:
            return "log";
        case Function::pow:
            break;
    }
    return "pow";
}

struct State {
    Decision decision{};
    const Kernels* kernels = &scalar_kernels;
    char reason[320] = {};
};

// Runs the self-check of `path`; on a difference writes why into `text`.
bool self_check(Path path, char* text, std::size_t size) noexcept {
    for (Function f : {Function::exp, Function::log, Function::pow}) {
        const CheckResult r = compare_kernels(f, *kernels_of(path), self_check_random, self_check_seed, true);
        if (r.mismatches != 0) {
            if (f == Function::pow) {
                snprintf(text, size, "the %s self-check differed from the C library for pow(%a, %a)", path_name(path),
                         r.x, r.y);
            } else {
                snprintf(text, size, "the %s self-check differed from the C library for %s(%a)", path_name(path),
                         function_name(f), r.x);
            }
            return false;
        }
    }
    return true;
}

State decide() noexcept {
    State s;
    auto choose = [&](Path path, bool warn, const char* format, auto... args) {
        s.decision.path = path;
        s.decision.warn = warn;
        s.kernels = kernels_of(path);
        snprintf(s.reason, sizeof s.reason, format, args...);
        s.decision.reason = s.reason;
    };

    const char* request = getenv("SITEAMP_MATH");
    const bool automatic = request == nullptr || request[0] == '\0' || strcmp(request, "auto") == 0;
    if (!automatic && strcmp(request, "scalar") == 0) {
        choose(Path::scalar, false, "SITEAMP_MATH=scalar asks for the C library's own functions");
        return s;
    }
    Path wanted = Path::scalar;
    if (!automatic) {
        if (strcmp(request, "avx2") == 0) {
            wanted = Path::avx2;
        } else if (strcmp(request, "avx512") == 0) {
            wanted = Path::avx512;
        } else {
            choose(Path::scalar, true,
                   "SITEAMP_MATH=%.40s is not one of auto, scalar, avx2, avx512; using the C library's own "
                   "functions",
                   request);
            return s;
        }
    }
    const char* asked = automatic ? "auto" : request;

    const Library lib = detect_library();
    if (!lib.glibc) {
        choose(Path::scalar, !automatic,
               "SITEAMP_MATH=%s: the C library is not glibc, whose algorithms the vector kernels reproduce; "
               "using its own functions",
               asked);
        return s;
    }
    if (!lib.same_algorithms || (automatic && !lib.verified)) {
        choose(Path::scalar, !automatic,
               "SITEAMP_MATH=%s: glibc %d.%d is not a version the vector kernels were verified against; using "
               "its own functions",
               asked, lib.major, lib.minor);
        return s;
    }

    const Cpu cpu = detect_cpu();
    char failed[200] = {};
    auto try_path = [&](Path path) {
        const bool wider_failed = failed[0] != '\0';  // auto: AVX-512 was tried first
        char earlier[sizeof failed + 8] = {};
        if (wider_failed) {
            snprintf(earlier, sizeof earlier, " (%s)", failed);
        }
        if (!self_check(path, failed, sizeof failed)) {
            return false;
        }
        choose(path, false, "SITEAMP_MATH=%s: %s on this CPU, glibc %d.%d%s, self-check passed%s", asked,
               path == Path::avx512 ? "AVX-512" : "AVX2 and FMA", lib.major, lib.minor,
               lib.verified ? "" : " (not a version the kernels were verified against)", earlier);
        return true;
    };
    if (automatic) {
        if (cpu.avx512 && try_path(Path::avx512)) {
            return s;
        }
        if (cpu.avx2_fma && try_path(Path::avx2)) {
            return s;
        }
        if (failed[0] != '\0') {
            choose(Path::scalar, false, "SITEAMP_MATH=auto: %s; using the C library's own functions", failed);
        } else {
            choose(Path::scalar, false,
                   "SITEAMP_MATH=auto: the CPU (or its operating system) lacks AVX2 and FMA; using the C "
                   "library's own functions");
        }
        return s;
    }
    const bool runs = wanted == Path::avx512 ? cpu.avx512 : cpu.avx2_fma;
    if (!runs) {
        choose(Path::scalar, true,
               "SITEAMP_MATH=%s: the CPU (or its operating system) lacks %s; using the C library's own functions",
               asked, wanted == Path::avx512 ? "AVX-512F and DQ" : "AVX2 and FMA");
        return s;
    }
    if (!try_path(wanted)) {
        choose(Path::scalar, true, "SITEAMP_MATH=%s: %s; using the C library's own functions", asked, failed);
    }
    return s;
}

const State& state() noexcept {
    static const State made = decide();
    return made;
}

}  // namespace

const char* path_name(Path path) noexcept {
    switch (path) {
        case Path::avx2:
            return "avx2";
        case Path::avx512:
            return "avx512";
        case Path::scalar:
            break;
    }
    return "scalar";
}

const Decision& decision() noexcept { return state().decision; }

bool can_run(Path path) noexcept {
    static const Cpu cpu = detect_cpu();
    switch (path) {
        case Path::avx2:
            return cpu.avx2_fma;
        case Path::avx512:
            return cpu.avx512;
        case Path::scalar:
            break;
    }
    return true;
}

CheckResult check(Function f, Path path, std::uint64_t count, std::uint64_t seed, bool with_battery) noexcept {
    if (!can_run(path)) {
        return {};
    }
    return compare_kernels(f, *kernels_of(path), count, seed, with_battery);
}

void exp(const double* x, double* out, std::size_t n) noexcept { state().kernels->exp(x, out, n); }
void log(const double* x, double* out, std::size_t n) noexcept { state().kernels->log(x, out, n); }
void pow(const double* x, const double* y, double* out, std::size_t n) noexcept {
    state().kernels->pow(x, y, out, n);
}
void pow(const double* x, double y, double* out, std::size_t n) noexcept { state().kernels->pow_y(x, y, out, n); }
void pow(double x, const double* y, double* out, std::size_t n) noexcept { state().kernels->pow_x(x, y, out, n); }

}  // namespace siteamp::math
