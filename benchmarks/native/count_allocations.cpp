// Counts the C heap allocations of the process and keeps the return address
// of the latest ones, so that each can be put down to the library that asked
// for it (LD_PRELOAD, benchmark only).
#include <atomic>
#include <cstddef>

extern "C" {
void* __libc_malloc(std::size_t);
void* __libc_calloc(std::size_t, std::size_t);
void* __libc_realloc(void*, std::size_t);
void* __libc_memalign(std::size_t, std::size_t);
}

namespace {
constexpr long kept = 4096;
std::atomic<long> allocations{0};
void* callers[kept];

void count(void* caller) {
    const long k = allocations.fetch_add(1, std::memory_order_relaxed);
    callers[k % kept] = caller;
}
}  // namespace

#define EXPORT extern "C" __attribute__((visibility("default")))
#define CALLER __builtin_return_address(0)

EXPORT long allocation_count() { return allocations.load(); }
EXPORT void* allocation_caller(long k) { return callers[k % kept]; }

EXPORT void* malloc(std::size_t n) {
    count(CALLER);
    return __libc_malloc(n);
}
EXPORT void* calloc(std::size_t k, std::size_t n) {
    count(CALLER);
    return __libc_calloc(k, n);
}
EXPORT void* realloc(void* p, std::size_t n) {
    count(CALLER);
    return __libc_realloc(p, n);
}
EXPORT void* memalign(std::size_t a, std::size_t n) {
    count(CALLER);
    return __libc_memalign(a, n);
}
EXPORT void* aligned_alloc(std::size_t a, std::size_t n) {
    count(CALLER);
    return __libc_memalign(a, n);
}
EXPORT int posix_memalign(void** out, std::size_t a, std::size_t n) {
    count(CALLER);
    void* p = __libc_memalign(a, n);
    if (p == nullptr) {
        return 12;  // ENOMEM
    }
    *out = p;
    return 0;
}
