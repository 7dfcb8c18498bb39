// Counts the C heap allocations of the process (LD_PRELOAD, benchmark only).
#include <atomic>
#include <cstddef>

extern "C" {
void* __libc_malloc(std::size_t);
void* __libc_calloc(std::size_t, std::size_t);
void* __libc_realloc(void*, std::size_t);
void* __libc_memalign(std::size_t, std::size_t);
}

namespace {
std::atomic<long> allocations{0};
void count() { allocations.fetch_add(1, std::memory_order_relaxed); }
}  // namespace

extern "C" {
__attribute__((visibility("default"))) long allocation_count() { return allocations.load(); }
__attribute__((visibility("default"))) void* malloc(std::size_t n) { count(); return __libc_malloc(n); }
__attribute__((visibility("default"))) void* calloc(std::size_t k, std::size_t n) { count(); return __libc_calloc(k, n); }
__attribute__((visibility("default"))) void* realloc(void* p, std::size_t n) { count(); return __libc_realloc(p, n); }
__attribute__((visibility("default"))) void* memalign(std::size_t a, std::size_t n) { count(); return __libc_memalign(a, n); }
__attribute__((visibility("default"))) void* aligned_alloc(std::size_t a, std::size_t n) { count(); return __libc_memalign(a, n); }
__attribute__((visibility("default"))) int posix_memalign(void** out, std::size_t a, std::size_t n) {
    count();
    void* p = __libc_memalign(a, n);
    if (p == nullptr) {
        return 12;  // ENOMEM
    }
    *out = p;
    return 0;
}
}
