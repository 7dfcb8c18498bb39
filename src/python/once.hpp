// A process-wide value set once, at first need, and never torn down.
//
// A thread that finds the value unset detaches from the interpreter before it
// waits for the lock, so a set-up that imports modules or stops the world can
// never deadlock against a waiting thread; the thread that runs the set-up
// re-attaches first. A set-up that fails (throws) leaves the value unset and
// the next caller, in any thread, tries again.
#pragma once

#include <Python.h>

#include <atomic>
#include <mutex>
#include <utility>

namespace siteamp {

// The calling thread detached from the interpreter until reattach() or the
// end of the scope, whichever comes first.
class Detached {
public:
    Detached() noexcept : state_(PyEval_SaveThread()) {}
    Detached(const Detached&) = delete;
    Detached& operator=(const Detached&) = delete;
    ~Detached() { reattach(); }

    void reattach() noexcept {
        if (state_ != nullptr) {
            PyEval_RestoreThread(std::exchange(state_, nullptr));
        }
    }

private:
    PyThreadState* state_;
};

template <class T>
class OnceCell {
public:
    // The stored value, made by `make()` (run attached, under the lock) if
    // this is the first successful call.
    template <class Make>
    T get_or_init(Make&& make) {
        if (ready_.load(std::memory_order_acquire)) {
            return value_;
        }
        Detached detached;
        std::unique_lock lock(mutex_);  // a lock that fails re-attaches on its way out
        if (ready_.load(std::memory_order_relaxed)) {
            lock.unlock();
            detached.reattach();
            return value_;
        }
        detached.reattach();
        value_ = make();  // on a throw the lock is released and the value stays unset
        ready_.store(true, std::memory_order_release);
        return value_;
    }

    // The value if it has been set, without waiting.
    const T* peek() const noexcept {
        return ready_.load(std::memory_order_acquire) ? &value_ : nullptr;
    }

private:
    std::atomic<bool> ready_{false};
    std::mutex mutex_;
    T value_{};
};

}  // namespace siteamp
