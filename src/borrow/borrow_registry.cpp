#include "borrow/registry.hpp"

#include <array>
#include <cstdint>
#include <exception>
#include <mutex>
#include <new>
#include <vector>

#include "python/errors.hpp"
#include "python/once.hpp"
#include "numpy/numpy_api.hpp"

namespace siteamp {

namespace {

// ---- The registry this module publishes when it is the first to need one.

struct Entry {
    void* owner;
    std::uintptr_t begin;
    std::uintptr_t end;
    bool exclusive;
    std::size_t count;  // shared borrows of exactly this range
};

// All borrows held in the process, in flat lists, one per shard of owners:
// borrows of different memory never conflict, so calls on different arrays
// take different locks. Borrows are few and short-lived, so a scan is quick,
// and a list keeps its capacity when entries leave: once warm, taking and
// giving back a borrow allocates nothing.
struct alignas(64) Shard {
    std::mutex mutex;
    std::vector<Entry> entries;
};

struct Registry {
    static constexpr unsigned shard_bits = 6;
    std::array<Shard, std::size_t{1} << shard_bits> shards;

    Shard& of(const void* owner) noexcept {
        // Fibonacci hashing of the address; its low bits are alignment.
        const auto address = reinterpret_cast<std::uintptr_t>(owner) >> 4;
        return shards[static_cast<std::size_t>((std::uint64_t{address} * 0x9E3779B97F4A7C15u) >> (64 - shard_bits))];
    }
};

// The registry is never destroyed. Threads the interpreter does not join
// (the package's kept worker threads, any daemon thread) may still take and
// give back borrows while the process runs its exit-time destructors; a
// destroyed registry would then be used after its end. The union's empty
// destructor leaves the registry alive to the last instruction.
union Immortal {
    Registry value;
    Immortal() : value() {}
    ~Immortal() {}
};

Immortal immortal_registry;
Registry& registry_state = immortal_registry.value;

bool overlaps(const Entry& entry, std::uintptr_t begin, std::uintptr_t end) {
    return begin < end && entry.begin < entry.end && begin < entry.end && entry.begin < end;
}

// The object that finally owns an array's memory, and the bytes its
// elements span.
SharedBorrowKey key_of(PyObject* array, bool exclusive) {
    const numpy::Api api = numpy::numpy_api();
    PyObject* owner = array;
    for (PyObject* base = numpy::fields(owner).base; base != nullptr && api.is_array(base);
         base = numpy::fields(owner).base) {
        owner = base;
    }
    // A base that is not an array owns the memory of the last array.
    if (PyObject* base = numpy::fields(owner).base; base != nullptr) {
        owner = base;
    }

    const numpy::ArrayFields& view = numpy::fields(array);
    auto begin = reinterpret_cast<std::uintptr_t>(view.data);
    auto end = begin;
    bool empty = false;
    // A view whose strides claim more than the address space (as_strided
    // allows it) spans all of it: unsigned arithmetic, checked, so that no
    // product or sum overflows and no such span wraps round to a small one.
    bool unbounded = false;
    for (int axis = 0; axis < view.nd; ++axis) {
        const numpy::npy_intp extent = view.dimensions[axis];
        if (extent == 0) {
            empty = true;
            break;
        }
        const numpy::npy_intp stride = view.strides[axis];
        const std::uintptr_t step = stride < 0 ? std::uintptr_t{0} - static_cast<std::uintptr_t>(stride)
                                               : static_cast<std::uintptr_t>(stride);
        std::uintptr_t reach = 0;
        unbounded = unbounded || __builtin_mul_overflow(step, static_cast<std::uintptr_t>(extent - 1), &reach) ||
                    (stride < 0 ? __builtin_sub_overflow(begin, reach, &begin)
                                : __builtin_add_overflow(end, reach, &end));
    }
    const auto element_bytes = static_cast<std::uintptr_t>(numpy::element_size(view.descr, api.abi_version()));
    if (empty) {
        end = begin;
    } else if (unbounded || __builtin_add_overflow(end, element_bytes, &end)) {
        begin = 0;
        end = UINTPTR_MAX;
    }
    return SharedBorrowKey{owner, begin, end, exclusive ? 1 : 0};
}

int acquire_borrow(Registry& registry, PyObject* array, bool exclusive, SharedBorrowKey& key) {
    const SharedBorrowKey wanted = key_of(array, exclusive);
    Shard& shard = registry.of(wanted.owner);
    std::lock_guard lock(shard.mutex);
    Entry* same = nullptr;
    for (Entry& entry : shard.entries) {
        if (entry.owner != wanted.owner) {
            continue;
        }
        if ((wanted.exclusive || entry.exclusive) && overlaps(entry, wanted.begin, wanted.end)) {
            return SHARED_BORROW_CONFLICT;
        }
        if (!wanted.exclusive && !entry.exclusive && entry.begin == wanted.begin && entry.end == wanted.end) {
            same = &entry;
        }
    }
    if (same != nullptr) {
        ++same->count;
    } else {
        shard.entries.push_back(Entry{wanted.owner, wanted.begin, wanted.end, wanted.exclusive != 0, 1});
    }
    key = wanted;
    return SHARED_BORROW_GRANTED;
}

void release_borrow(Registry& registry, const SharedBorrowKey& key) {
    Shard& shard = registry.of(key.owner);
    std::lock_guard lock(shard.mutex);
    std::vector<Entry>& entries = shard.entries;
    for (Entry& entry : entries) {
        if (entry.owner == key.owner && entry.begin == key.begin && entry.end == key.end &&
            entry.exclusive == (key.exclusive != 0)) {
            if (--entry.count == 0) {
                entry = entries.back();  // order does not matter
                entries.pop_back();
            }
            break;
        }
    }
}

// Sets the Python exception that reports the C++ exception being handled.
void set_error_of_caught_exception(const char* what_failed) noexcept {
    try {
        throw;
    } catch (const std::bad_alloc&) {
        PyErr_NoMemory();
    } catch (const std::exception& failure) {
        PyErr_Format(PyExc_RuntimeError, "%s: %s", what_failed, failure.what());
    } catch (...) {
        PyErr_SetString(PyExc_RuntimeError, what_failed);
    }
}

// The entry points of the C interface, called by other modules: nothing is
// thrown across them. A failure to take a borrow is the interface's failure
// result; a failure to give one back has no result to report it by, so it is
// reported as unraisable, and the borrow stays registered.
int registry_acquire(void* context, PyObject* array, int exclusive, SharedBorrowKey* key) noexcept {
    try {
        return acquire_borrow(*static_cast<Registry*>(context), array, exclusive != 0, *key);
    } catch (...) {
        set_error_of_caught_exception("the borrow registry failed");
        return SHARED_BORROW_ERROR;
    }
}

void registry_release(void* context, const SharedBorrowKey* key) noexcept {
    try {
        release_borrow(*static_cast<Registry*>(context), *key);
    } catch (...) {
        PyObject* pending = PyErr_GetRaisedException();  // the caller's, kept as it was
        set_error_of_caught_exception("the borrow registry could not give back a borrow");
        PyErr_WriteUnraisable(nullptr);
        PyErr_SetRaisedException(pending);
    }
}

SharedBorrowRegistry published_registry = {
    SHARED_BORROW_REGISTRY_VERSION,
    &registry_state,
    &registry_acquire,
    &registry_release,
};

// ---- Finding the registry of the process.

OnceCell<const SharedBorrowRegistry*> process_registry;

const SharedBorrowRegistry* find_or_publish_registry() {
    PyRef multiarray = checked(PyImport_ImportModule(numpy::multiarray_module_name().c_str()));
    PyObject* namespace_dict = PyModule_GetDict(multiarray.get());  // borrowed
    if (namespace_dict == nullptr) {
        throw PythonErrorPending();
    }
    PyRef ours = checked(PyCapsule_New(&published_registry, SHARED_BORROW_REGISTRY_CAPSULE, nullptr));
    PyRef name = checked(PyUnicode_FromString(SHARED_BORROW_REGISTRY_ATTRIBUTE));
    PyObject* found_object = nullptr;
    if (PyDict_SetDefaultRef(namespace_dict, name.get(), ours.get(), &found_object) < 0) {
        throw PythonErrorPending();
    }
    PyRef found = PyRef::steal(found_object);
    if (!PyCapsule_IsValid(found.get(), SHARED_BORROW_REGISTRY_CAPSULE)) {
        PyErr_Format(PyExc_TypeError, "%s.%s is not a borrow registry", numpy::multiarray_module_name().c_str(),
                     SHARED_BORROW_REGISTRY_ATTRIBUTE);
        throw PythonErrorPending();
    }
    auto* registry =
        static_cast<const SharedBorrowRegistry*>(PyCapsule_GetPointer(found.get(), SHARED_BORROW_REGISTRY_CAPSULE));
    if (registry == nullptr) {
        throw PythonErrorPending();
    }
    if (registry->version != SHARED_BORROW_REGISTRY_VERSION) {
        PyErr_Format(PyExc_RuntimeError, "the borrow registry has version %u; this module supports version %u",
                     registry->version, SHARED_BORROW_REGISTRY_VERSION);
        throw PythonErrorPending();
    }
    // The capsule stays published on NumPy's module for the life of the
    // process; keeping our reference too keeps the registry valid even if
    // the attribute is later replaced.
    (void)found.release();
    return registry;
}

const SharedBorrowRegistry* shared_registry() {
    return process_registry.get_or_init([] {
        try {
            return find_or_publish_registry();
        } catch (PythonErrorPending& pending) {
            PyErr_SetRaisedException(pending.take().release());
            throw InternalFault("Internal borrow checking API error: " + describe_current_exception());
        }
    });
}

}  // namespace

SharedBorrow SharedBorrow::acquire(PyObject* array) {
    const SharedBorrowRegistry* registry = shared_registry();
    SharedBorrow borrow;
    switch (registry->acquire(registry->context, array, 0, &borrow.key_)) {
        case SHARED_BORROW_GRANTED:
            borrow.registry_ = registry;
            return borrow;
        case SHARED_BORROW_CONFLICT:
            throw InternalFault("the array is already borrowed for writing");
        default:
            throw InternalFault("Internal borrow checking API error: " + describe_current_exception());
    }
}

}  // namespace siteamp
