// An owned block of trivially copyable values from the C heap.
//
// Every large allocation of a call goes through here so that a request the
// machine cannot possibly satisfy is refused up front (std::bad_alloc) rather
// than left to the kernel's overcommit policy.
#pragma once

#include <cstddef>
#include <cstdlib>
#include <limits>
#include <new>
#include <span>
#include <type_traits>
#include <utility>

#include <sys/mman.h>
#include <unistd.h>

namespace siteamp {

// Bytes of physical memory; a single block larger than this cannot be backed.
inline std::size_t physical_memory_bytes() noexcept {
    const long pages = ::sysconf(_SC_PHYS_PAGES);
    const long page_size = ::sysconf(_SC_PAGE_SIZE);
    if (pages <= 0 || page_size <= 0) {
        return std::numeric_limits<std::size_t>::max();
    }
    const auto p = static_cast<std::size_t>(pages);
    const auto s = static_cast<std::size_t>(page_size);
    if (p > std::numeric_limits<std::size_t>::max() / s) {
        return std::numeric_limits<std::size_t>::max();
    }
    return p * s;
}

// Blocks up to this size are left to malloc without asking how much
// physical memory there is: every machine that runs this has more.
inline constexpr std::size_t always_backed_bytes = std::size_t{64} << 20;

inline constexpr std::size_t huge_page_bytes = std::size_t{2} << 20;
inline constexpr std::size_t huge_page_block_bytes = std::size_t{8} << 20;

template <class T>
class HeapBuffer {
    static_assert(std::is_trivially_copyable_v<T>);

public:
    HeapBuffer() noexcept = default;
    HeapBuffer(const HeapBuffer&) = delete;
    HeapBuffer& operator=(const HeapBuffer&) = delete;
    HeapBuffer(HeapBuffer&& other) noexcept
        : data_(std::exchange(other.data_, nullptr)), size_(std::exchange(other.size_, 0)) {}
    HeapBuffer& operator=(HeapBuffer&& other) noexcept {
        if (this != &other) {
            reset();
            data_ = std::exchange(other.data_, nullptr);
            size_ = std::exchange(other.size_, 0);
        }
        return *this;
    }
    ~HeapBuffer() { reset(); }

    // Uninitialised storage for `count` values; the caller writes them all.
    static HeapBuffer uninitialised(std::size_t count) { return HeapBuffer(count); }

    T* data() noexcept { return data_; }
    const T* data() const noexcept { return data_; }
    std::size_t size() const noexcept { return size_; }
    std::span<T> span() noexcept { return {data_, size_}; }
    std::span<const T> span() const noexcept { return {data_, size_}; }

    // Hands the block over; it must later be given to std::free.
    T* release() noexcept {
        size_ = 0;
        return std::exchange(data_, nullptr);
    }

private:
    explicit HeapBuffer(std::size_t count) : size_(count) {
        if (count == 0) {
            return;
        }
        if (count > std::numeric_limits<std::size_t>::max() / sizeof(T)) {
            throw std::bad_alloc();
        }
        // Asking the system for its memory size is a system call; only a
        // large block can exceed it.
        if (count * sizeof(T) > always_backed_bytes && count * sizeof(T) > physical_memory_bytes()) {
            throw std::bad_alloc();
        }
        const std::size_t bytes = count * sizeof(T);
        void* block = nullptr;
        if (bytes >= huge_page_block_bytes) {
            block = large_block(bytes);
        } else {
            block = std::malloc(bytes);
        }
        if (block == nullptr) {
            throw std::bad_alloc();
        }
        data_ = static_cast<T*>(block);
    }

    // A large block starts on a huge-page boundary and asks for huge pages,
    // so that touching it for the first time takes one page fault per 2 MiB
    // instead of one per 4 KiB.
    static void* large_block(std::size_t bytes) noexcept {
        void* block = nullptr;
        if (::posix_memalign(&block, huge_page_bytes, bytes) != 0) {
            return nullptr;
        }
#ifdef MADV_HUGEPAGE
        ::madvise(block, bytes, MADV_HUGEPAGE);  // advice only: a refusal changes nothing
#endif
        return block;
    }

    void reset() noexcept {
        std::free(data_);
        data_ = nullptr;
        size_ = 0;
    }

    T* data_ = nullptr;
    std::size_t size_ = 0;
};

}  // namespace siteamp
