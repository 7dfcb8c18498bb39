// The once-per-process choice of the path, and the entry points that follow
// it.
#if defined(__x86_64__)
#include <cpuid.h>
#endif
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#if defined(__GLIBC__)
#include <gnu/libc-version.h>
#endif

#include <cstdint>
#include <initializer_list>

#include "math/extensions.hpp"
#include "math/target_extensions.hpp"
#include "math/targets.hpp"
#include "math/verify.hpp"
#include "math/vector_math.hpp"

namespace siteamp::math {

namespace {

// ---- What the CPU and the operating system offer.

// The extensions the CPU has and whose registers its operating system saves,
// one bit per Extension.
struct Cpu {
    std::uint32_t present = 0;

    bool has(Extension e) const noexcept { return (present >> static_cast<unsigned>(e) & 1U) != 0; }
    template <std::size_t N>
    bool has_all(const Extension (&list)[N]) const noexcept {
        for (Extension e : list) {
            if (!has(e)) {
                return false;
            }
        }
        return true;
    }
    // The first extension of `list` the CPU lacks ("" if none).
    template <std::size_t N>
    const char* first_missing(const Extension (&list)[N]) const noexcept {
        for (Extension e : list) {
            if (!has(e)) {
                return extension_name(e);
            }
        }
        return "";
    }
};

#if defined(__x86_64__)
std::uint64_t enabled_register_state() noexcept {
    std::uint32_t low = 0;
    std::uint32_t high = 0;
    __asm__("xgetbv" : "=a"(low), "=d"(high) : "c"(0));
    return (static_cast<std::uint64_t>(high) << 32) | low;
}

Cpu cpuid_answer() noexcept {
    Cpu cpu;
    unsigned a = 0;
    unsigned b = 0;
    unsigned c1 = 0;
    unsigned d = 0;
    if (__get_cpuid(1, &a, &b, &c1, &d) == 0) {
        return cpu;
    }
    // xgetbv exists only where the OS has turned XSAVE on.
    if ((c1 & bit_OSXSAVE) == 0) {
        return cpu;
    }
    const std::uint64_t xcr0 = enabled_register_state();
    const bool ymm_state = (xcr0 & 0x6) == 0x6;    // SSE and AVX state
    const bool zmm_state = (xcr0 & 0xe6) == 0xe6;  // and opmask, ZMM0-15 high, ZMM16-31
    unsigned b7 = 0;
    unsigned c7 = 0;
    if (__get_cpuid_count(7, 0, &a, &b7, &c7, &d) == 0) {
        b7 = 0;
    }
    auto bit = [](unsigned reg, unsigned mask) { return (reg & mask) != 0; };
    for (Extension e : all_extensions) {
        bool has = false;
        switch (e) {
            case Extension::avx:
                has = ymm_state && bit(c1, bit_AVX);
                break;
            case Extension::avx2:
                has = ymm_state && bit(b7, bit_AVX2);
                break;
            case Extension::fma:
                has = ymm_state && bit(c1, bit_FMA);
                break;
            case Extension::f16c:
                has = ymm_state && bit(c1, bit_F16C);
                break;
            case Extension::bmi:
                has = bit(b7, bit_BMI);
                break;
            case Extension::bmi2:
                has = bit(b7, bit_BMI2);
                break;
            case Extension::avx512f:
                has = zmm_state && bit(b7, bit_AVX512F);
                break;
            case Extension::avx512dq:
                has = zmm_state && bit(b7, bit_AVX512DQ);
                break;
            case Extension::avx512cd:
                has = zmm_state && bit(b7, bit_AVX512CD);
                break;
            case Extension::avx512bw:
                has = zmm_state && bit(b7, bit_AVX512BW);
                break;
            case Extension::avx512vl:
                has = zmm_state && bit(b7, bit_AVX512VL);
                break;
        }
        if (has) {
            cpu.present |= 1U << static_cast<unsigned>(e);
        }
    }
    return cpu;
}
#else
// Other processors have no vector target yet.
Cpu cpuid_answer() noexcept { return {}; }
#endif

// The CPU's answer, less the extensions named (comma-separated) in
// SITEAMP_TEST_CPU_LACKS: the tests' way to show what happens on a CPU
// without them. It can only take extensions away, so it can never lead to an
// instruction the CPU lacks.
Cpu detect_cpu() noexcept {
    Cpu cpu = cpuid_answer();
    const char* lacks = getenv("SITEAMP_TEST_CPU_LACKS");
    if (lacks == nullptr) {
        return cpu;
    }
    for (Extension e : all_extensions) {
        const char* name = extension_name(e);
        const std::size_t length = strlen(name);
        for (const char* p = lacks; (p = strstr(p, name)) != nullptr; p += length) {
            const bool starts = p == lacks || p[-1] == ',';
            const bool ends = p[length] == '\0' || p[length] == ',';
            if (starts && ends) {
                cpu.present &= ~(1U << static_cast<unsigned>(e));
            }
        }
    }
    return cpu;
}

const Cpu& cpu() noexcept {
    static const Cpu detected = detect_cpu();
    return detected;
}

// ---- The C library.

// The glibc releases whose FMA builds of exp, log and pow the kernels are
// shown to reproduce, as ranges over which the source of the three functions
// and their tables did not change: 2.36 (Debian 12), 2.41 (Debian 13) and
// 2.43 (Debian testing) soaked under each release's own libm, and the
// sources compared (docs/vector-math.md; `./dev glibc-soak` repeats it for
// a next release). Elsewhere the kernels are used only where SITEAMP_MATH
// asks for them; the self-check runs on every release.
struct Version {
    int major;
    int minor;
};
constexpr struct {
    Version first;
    Version last;
} verified_glibc[] = {{{2, 36}, {2, 43}}};

constexpr bool not_after(Version a, Version b) noexcept {
    return a.major < b.major || (a.major == b.major && a.minor <= b.minor);
}

// Since 2.28 glibc's exp, log and pow are the table-driven algorithms the
// kernels follow.
constexpr int first_table_glibc_minor = 28;

struct Library {
    bool glibc = false;
    // The version as the library reports it, and whether it reads MAJOR.MINOR.
    const char* reported = "";
    bool parsed = false;
    int major = 0;
    int minor = 0;
    bool verified = false;
    bool same_algorithms = false;
};

// The leading decimal number of `text` (at most four digits, so no overflow
// and no sign), and where it ends; nullptr where there is none.
const char* read_number(const char* text, int& value) noexcept {
    value = 0;
    const char* p = text;
    while (*p >= '0' && *p <= '9' && p - text < 4) {
        value = value * 10 + (*p - '0');
        ++p;
    }
    const bool ended = *p < '0' || *p > '9';
    return p != text && ended ? p : nullptr;
}

// "MAJOR.MINOR", maybe followed by ".PATCH" or more (a development build's
// "2.36.9000"): anything else is not a version this dispatch can place.
bool parse_version(const char* text, int& major, int& minor) noexcept {
    const char* p = read_number(text, major);
    if (p == nullptr || *p != '.') {
        return false;
    }
    p = read_number(p + 1, minor);
    return p != nullptr && (*p == '\0' || *p == '.');
}

// What the dispatch makes of a glibc reporting `reported` as its version.
Library place_library(const char* reported) noexcept {
    Library lib;
    lib.glibc = true;
    lib.reported = reported;
    lib.parsed = parse_version(reported, lib.major, lib.minor);
    if (!lib.parsed) {
        return lib;
    }
    const Version v{lib.major, lib.minor};
    for (const auto& range : verified_glibc) {
        lib.verified = lib.verified || (not_after(range.first, v) && not_after(v, range.last));
    }
    lib.same_algorithms = lib.major > 2 || (lib.major == 2 && lib.minor >= first_table_glibc_minor);
    return lib;
}

Library detect_library() noexcept {
#if defined(__GLIBC__)
    const char* reported = gnu_get_libc_version();
    return place_library(reported != nullptr ? reported : "");
#else
    return {};
#endif
}

// "2.36-2.43" (every range, comma-separated), for the reason text.
void verified_list(char* text, std::size_t size) noexcept {
    std::size_t used = 0;
    for (const auto& range : verified_glibc) {
        const int n = snprintf(text + used, size - used, "%s%d.%d-%d.%d", used == 0 ? "" : ", ", range.first.major,
                               range.first.minor, range.last.major, range.last.minor);
        if (n < 0 || static_cast<std::size_t>(n) >= size - used) {
            return;
        }
        used += static_cast<std::size_t>(n);
    }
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

SinCosKernel sincos_of(Path path) noexcept {
    switch (path) {
#if defined(__x86_64__)
        case Path::avx2:
            return avx2_sincos;
        case Path::avx512:
            return avx512_sincos;
#endif
        default:
            break;
    }
    return scalar_sincos;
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

const char* target_title(Path path) noexcept { return path == Path::avx512 ? "AVX-512" : "AVX2 and FMA"; }

// The decision and the text of its reason, made in place once per process
// and never copied or moved: Decision::reason points into the object itself.
class State {
public:
    State() noexcept { decide(); }
    State(const State&) = delete;
    State& operator=(const State&) = delete;

    const Decision& decision() const noexcept { return decision_; }
    const Kernels& kernels() const noexcept { return *kernels_; }

private:
    // The reason is printf's `format` with its arguments (checked as such).
    __attribute__((format(printf, 4, 5))) void choose(Path path, bool warn, const char* format, ...) noexcept {
        decision_.path = path;
        decision_.warn = warn;
        kernels_ = kernels_of(path);
        va_list args;
        va_start(args, format);
        vsnprintf(reason_, sizeof reason_, format, args);
        va_end(args);
        decision_.reason = reason_;
    }

    void decide() noexcept;

    Decision decision_{Path::scalar, false, ""};
    const Kernels* kernels_ = &scalar_kernels;
    char reason_[400] = {};
};

bool runs_here(Path path) noexcept {
    switch (path) {
        case Path::avx2:
            return cpu().has_all(compiled_for::avx2);
        case Path::avx512:
            return cpu().has_all(compiled_for::avx512);
        case Path::scalar:
            break;
    }
    return true;
}

const char* first_missing(Path path) noexcept {
    return path == Path::avx512 ? cpu().first_missing(compiled_for::avx512) : cpu().first_missing(compiled_for::avx2);
}

void State::decide() noexcept {
    const char* request = getenv("SITEAMP_MATH");
    const bool automatic = request == nullptr || request[0] == '\0' || strcmp(request, "auto") == 0;
    if (!automatic && strcmp(request, "scalar") == 0) {
        choose(Path::scalar, false, "SITEAMP_MATH=scalar asks for the C library's own functions");
        return;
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
            return;
        }
    }
    const char* asked = automatic ? "auto" : request;

    const Library lib = detect_library();
    if (!lib.glibc) {
        choose(Path::scalar, !automatic,
               "SITEAMP_MATH=%s: the C library is not glibc, whose algorithms the vector kernels reproduce; "
               "using its own functions",
               asked);
        return;
    }
    char verified[80] = {};
    verified_list(verified, sizeof verified);
    if (!lib.parsed) {
        choose(Path::scalar, !automatic,
               "SITEAMP_MATH=%s: glibc reports its version as '%.40s', which is not MAJOR.MINOR, so it cannot be "
               "placed among the releases the vector kernels were verified against (%s); using its own functions",
               asked, lib.reported, verified);
        return;
    }
    if (!lib.same_algorithms || (automatic && !lib.verified)) {
        choose(Path::scalar, !automatic,
               "SITEAMP_MATH=%s: glibc %d.%d is outside the releases the vector kernels were verified against "
               "(%s); using its own functions",
               asked, lib.major, lib.minor, verified);
        return;
    }

    // Tries `path` (which the CPU runs); `note` tells why it and not the
    // path asked for, where they differ.
    char failed[200] = {};
    auto try_path = [&](Path path, bool warn, const char* note) {
        const bool wider_failed = failed[0] != '\0';  // auto: AVX-512 was tried first
        char earlier[sizeof failed + 8] = {};
        if (wider_failed) {
            snprintf(earlier, sizeof earlier, " (%s)", failed);
        }
        if (!self_check(path, failed, sizeof failed)) {
            return false;
        }
        char unverified[120] = {};
        if (!lib.verified) {
            snprintf(unverified, sizeof unverified, " (outside the releases the kernels were verified against, %s)",
                     verified);
        }
        choose(path, warn, "SITEAMP_MATH=%s: %s%s on this CPU, glibc %d.%d%s, self-check passed%s", asked, note,
               target_title(path), lib.major, lib.minor, unverified, earlier);
        return true;
    };
    if (automatic) {
        if (runs_here(Path::avx512) && try_path(Path::avx512, false, "")) {
            return;
        }
        if (runs_here(Path::avx2) && try_path(Path::avx2, false, "")) {
            return;
        }
        if (failed[0] != '\0') {
            choose(Path::scalar, false, "SITEAMP_MATH=auto: %s; using the C library's own functions", failed);
        } else {
            choose(Path::scalar, false,
                   "SITEAMP_MATH=auto: the CPU (or its operating system) lacks %s of the AVX2 target; using the C "
                   "library's own functions",
                   first_missing(Path::avx2));
        }
        return;
    }
    if (runs_here(wanted)) {
        if (!try_path(wanted, false, "")) {
            choose(Path::scalar, true, "SITEAMP_MATH=%s: %s; using the C library's own functions", asked, failed);
        }
        return;
    }
    // The path asked for would stop at an instruction the CPU lacks: the
    // best one it runs instead, with a warning.
    char instead[160] = {};
    snprintf(instead, sizeof instead, "the CPU (or its operating system) lacks %s, which the %s target needs; instead ",
             first_missing(wanted), target_title(wanted));
    if (wanted == Path::avx512 && runs_here(Path::avx2) && try_path(Path::avx2, true, instead)) {
        return;
    }
    if (failed[0] != '\0') {
        choose(Path::scalar, true, "SITEAMP_MATH=%s: %s%s; using the C library's own functions", asked, instead,
               failed);
    } else {
        choose(Path::scalar, true,
               "SITEAMP_MATH=%s: the CPU (or its operating system) lacks %s, which the %s target needs; using the "
               "C library's own functions",
               asked, first_missing(wanted), target_title(wanted));
    }
}

const State& state() noexcept {
    static const State made;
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

const Decision& decision() noexcept { return state().decision(); }

bool can_run(Path path) noexcept { return runs_here(path); }

CheckResult check(Function f, Path path, std::uint64_t count, std::uint64_t seed, bool with_battery) noexcept {
    if (!can_run(path)) {
        return {};
    }
    return compare_kernels(f, *kernels_of(path), count, seed, with_battery);
}

bool sincos_on(Path path, const double* x, double* sin_out, double* cos_out, std::size_t n) noexcept {
    if (!can_run(path)) {
        return false;
    }
    sincos_of(path)(x, sin_out, cos_out, n);
    return true;
}

void sincos(const double* x, double* sin_out, double* cos_out, std::size_t n) noexcept {
    sincos_of(state().decision().path)(x, sin_out, cos_out, n);
}

void exp(const double* x, double* out, std::size_t n) noexcept { state().kernels().exp(x, out, n); }
void log(const double* x, double* out, std::size_t n) noexcept { state().kernels().log(x, out, n); }
void pow(const double* x, const double* y, double* out, std::size_t n) noexcept {
    state().kernels().pow(x, y, out, n);
}
void pow(const double* x, double y, double* out, std::size_t n) noexcept { state().kernels().pow_y(x, y, out, n); }
void pow(double x, const double* y, double* out, std::size_t n) noexcept { state().kernels().pow_x(x, y, out, n); }

}  // namespace siteamp::math
