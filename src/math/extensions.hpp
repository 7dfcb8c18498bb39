// The instruction-set extensions a vector target may be compiled for. The
// build names them (CMakeLists.txt: one list per target, which gives both
// the target's compiler flags and the generated list the dispatch checks),
// so an extension added to a target's flags is checked on the CPU by
// construction, and one the dispatch cannot check does not compile.
#pragma once

#include <cstdint>

namespace siteamp::math {

enum class Extension : std::uint8_t { avx, avx2, fma, bmi, bmi2, f16c, avx512f, avx512dq, avx512cd, avx512bw, avx512vl };

inline constexpr Extension all_extensions[] = {
    Extension::avx,      Extension::avx2,     Extension::fma,      Extension::bmi,
    Extension::bmi2,     Extension::f16c,     Extension::avx512f,  Extension::avx512dq,
    Extension::avx512cd, Extension::avx512bw, Extension::avx512vl,
};

// The name the compiler's -m flag and CPU manuals use ("avx512dq").
constexpr const char* extension_name(Extension e) noexcept {
    switch (e) {
        case Extension::avx:
            return "avx";
        case Extension::avx2:
            return "avx2";
        case Extension::fma:
            return "fma";
        case Extension::bmi:
            return "bmi";
        case Extension::bmi2:
            return "bmi2";
        case Extension::f16c:
            return "f16c";
        case Extension::avx512f:
            return "avx512f";
        case Extension::avx512dq:
            return "avx512dq";
        case Extension::avx512cd:
            return "avx512cd";
        case Extension::avx512bw:
            return "avx512bw";
        case Extension::avx512vl:
            break;
    }
    return "avx512vl";
}

}  // namespace siteamp::math
