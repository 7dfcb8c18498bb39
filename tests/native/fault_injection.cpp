// Failures on demand for the fault tests, preloaded (LD_PRELOAD) into a test
// interpreter so that its definitions come before the C and C++ libraries':
//  - the locks of mutexes taken by the module's own code fail (as a broken
//    mutex would, and std::mutex then throws std::system_error);
//  - every operator new of one thread fails (std::bad_alloc);
//  - a stand-in borrow registry refuses every borrow with a Python
//    exception and, if asked to, makes the allocations of the refusing
//    thread fail from then on.
#include <Python.h>
#include <dlfcn.h>
#include <pthread.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <new>

#include "borrow_registry.h"

#define EXPORT extern "C" __attribute__((visibility("default")))

namespace {

std::atomic<int> locks_to_pass{0};
std::atomic<int> locks_to_fail{0};
thread_local bool allocations_fail = false;
std::atomic<bool> refusal_fails_allocations{false};

using LockFunction = int (*)(pthread_mutex_t*);
std::atomic<LockFunction> next_lock{nullptr};

bool in_module(void* code) {
    Dl_info info;
    return dladdr(code, &info) != 0 && info.dli_fname != nullptr && std::strstr(info.dli_fname, "/_utils.") != nullptr;
}

// Whether this lock, taken by the module, is one to fail.
bool fail_this_lock(void* caller) {
    if (locks_to_fail.load(std::memory_order_relaxed) <= 0 || !in_module(caller)) {
        return false;
    }
    if (locks_to_pass.load(std::memory_order_relaxed) > 0) {
        locks_to_pass.fetch_sub(1, std::memory_order_relaxed);
        return false;
    }
    locks_to_fail.fetch_sub(1, std::memory_order_relaxed);
    return true;
}

int refusing_acquire(void*, PyObject*, int, SharedBorrowKey*) {
    PyErr_SetString(PyExc_RuntimeError,
                    "the stand-in registry refuses every borrow, with a message too long to be stored in place");
    if (refusal_fails_allocations.load()) {
        allocations_fail = true;
    }
    return SHARED_BORROW_ERROR;
}

void refusing_release(void*, const SharedBorrowKey*) {}

}  // namespace

EXPORT int pthread_mutex_lock(pthread_mutex_t* mutex) {
    if (fail_this_lock(__builtin_return_address(0))) {
        return EINVAL;
    }
    LockFunction next = next_lock.load(std::memory_order_relaxed);
    if (next == nullptr) {
        next = reinterpret_cast<LockFunction>(dlsym(RTLD_NEXT, "pthread_mutex_lock"));
        next_lock.store(next, std::memory_order_relaxed);
    }
    return next(mutex);
}

__attribute__((visibility("default"))) void* operator new(std::size_t size) {
    if (allocations_fail) {
        throw std::bad_alloc();
    }
    if (void* block = std::malloc(size == 0 ? 1 : size)) {
        return block;
    }
    throw std::bad_alloc();
}

// The module's next `count` lock calls fail, after `passing` have succeeded.
EXPORT void fail_module_locks(int passing, int count) {
    locks_to_pass.store(passing);
    locks_to_fail.store(count);
}

// Every operator new of the calling thread fails until this is called with 0.
EXPORT void fail_allocations(int on) {
    allocations_fail = on != 0;
}

EXPORT void refusal_fails_allocations_from_then_on(int on) {
    refusal_fails_allocations.store(on != 0);
}

extern "C" {
__attribute__((visibility("default"))) SharedBorrowRegistry refusing_registry = {
    SHARED_BORROW_REGISTRY_VERSION,
    nullptr,
    &refusing_acquire,
    &refusing_release,
};
}
