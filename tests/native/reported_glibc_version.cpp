// A C library that reports another version, preloaded (LD_PRELOAD) into a
// test interpreter: gnu_get_libc_version() answers SITEAMP_TEST_GLIBC_VERSION
// (the real answer where it is unset), so the tests can show the math
// dispatch's decision for releases this machine does not have. Only the
// reported version changes: exp, log and pow, and the self-check against
// them, stay the real library's.
#include <dlfcn.h>

#include <cstdlib>

extern "C" __attribute__((visibility("default"))) const char* gnu_get_libc_version() {
    if (const char* version = std::getenv("SITEAMP_TEST_GLIBC_VERSION")) {
        return version;
    }
    using Reported = const char* (*)();
    auto real = reinterpret_cast<Reported>(dlsym(RTLD_NEXT, "gnu_get_libc_version"));
    return real != nullptr ? real() : "";
}
