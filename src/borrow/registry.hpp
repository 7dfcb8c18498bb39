// Read-only borrows of input arrays through the shared borrow registry.
#pragma once

#include <Python.h>

#include <utility>

#include "borrow/borrow_registry.h"

namespace siteamp {

// One granted shared borrow, given back in the destructor.
class SharedBorrow {
public:
    SharedBorrow() noexcept = default;
    SharedBorrow(const SharedBorrow&) = delete;
    SharedBorrow& operator=(const SharedBorrow&) = delete;
    SharedBorrow(SharedBorrow&& other) noexcept
        : registry_(std::exchange(other.registry_, nullptr)), key_(other.key_) {}
    SharedBorrow& operator=(SharedBorrow&& other) noexcept {
        if (this != &other) {
            release();
            registry_ = std::exchange(other.registry_, nullptr);
            key_ = other.key_;
        }
        return *this;
    }
    ~SharedBorrow() { release(); }

    // Borrows `array` read-only. A writable borrow held elsewhere, or a
    // registry that cannot be had, is an internal fault.
    static SharedBorrow acquire(PyObject* array);

    void release() noexcept {
        if (registry_ != nullptr) {
            registry_->release(registry_->context, &key_);
            registry_ = nullptr;
        }
    }

private:
    const SharedBorrowRegistry* registry_ = nullptr;
    SharedBorrowKey key_{};
};

}  // namespace siteamp
