// Storage for large arrays. A large block is mapped from the system on its own, aligned to a huge
// page (2 MiB), and advised to use huge pages: a fresh array is then written with one page fault
// per 2 MiB instead of one per 4 KiB (about half the time for 400 MB), and reads at random places
// miss the address translation less often. Smaller blocks come from the heap. Every block starts
// on a 64-byte cache line.
#pragma once

#include <cstddef>
#include <new>
#include <utility>

namespace velk {

// What a block is for decides from which size it is mapped on its own.
enum class BlockUse {
    // Results, made and freed again and again: mapped from 32 MiB on. Below that the heap keeps
    // freed blocks and serves the next ones from them without new page faults, which beats fresh
    // huge pages; from there on the heap maps every block anew anyway.
    result,
    // Stored coefficients, read at random for as long as they are kept: mapped from 8 MiB on,
    // where huge pages cut the address-translation misses of those reads.
    kept,
};

// `bytes` of storage (at least one cache line's worth of address, even for 0), all zero bytes if
// `zeroed` (without touching memory where the system zeroes it). Throws std::bad_alloc when the
// storage cannot be had.
void* allocate_pages(std::size_t bytes, bool zeroed, BlockUse use);

// Gives back a block of allocate_pages, with the same `bytes` and `use`.
void release_pages(void* data, std::size_t bytes, BlockUse use) noexcept;

// One block of allocate_pages, given back at the end of its life.
class PageBlock {
public:
    PageBlock() = default;
    PageBlock(std::size_t bytes, bool zeroed, BlockUse use)
        : data_(allocate_pages(bytes, zeroed, use)), bytes_(bytes), use_(use) {}
    PageBlock(PageBlock&& other) noexcept
        : data_(std::exchange(other.data_, nullptr)), bytes_(std::exchange(other.bytes_, 0)),
          use_(other.use_) {}
    PageBlock& operator=(PageBlock&& other) noexcept {
        if (this != &other) {
            reset();
            data_ = std::exchange(other.data_, nullptr);
            bytes_ = std::exchange(other.bytes_, 0);
            use_ = other.use_;
        }
        return *this;
    }
    ~PageBlock() { reset(); }

    void* data() const { return data_; }
    std::size_t bytes() const { return bytes_; }

private:
    void reset() noexcept {
        if (data_ != nullptr) {
            release_pages(data_, bytes_, use_);
        }
        data_ = nullptr;
        bytes_ = 0;
    }

    void* data_ = nullptr;
    std::size_t bytes_ = 0;
    BlockUse use_ = BlockUse::result;
};

// The allocator of result vectors whose elements are all written after a resize: it leaves them
// uninitialised (a zero-fill first would only add a pass over memory the size of the result) and
// takes their storage from allocate_pages (for `Use`: results, or tables kept and read at random).
template <class T, BlockUse Use = BlockUse::result>
struct PageAllocator {
    using value_type = T;
    template <class U>
    struct rebind {
        using other = PageAllocator<U, Use>;
    };

    PageAllocator() = default;
    template <class U>
    PageAllocator(const PageAllocator<U, Use>&) noexcept {}

    T* allocate(std::size_t n) {
        if (n > static_cast<std::size_t>(-1) / sizeof(T)) {
            throw std::bad_alloc();
        }
        return static_cast<T*>(allocate_pages(n * sizeof(T), false, Use));
    }
    void deallocate(T* data, std::size_t n) noexcept { release_pages(data, n * sizeof(T), Use); }

    template <class U>
    void construct(U* where) noexcept {
        ::new (static_cast<void*>(where)) U;
    }
    template <class U, class... Args>
    void construct(U* where, Args&&... args) {
        ::new (static_cast<void*>(where)) U(std::forward<Args>(args)...);
    }

    template <class U>
    bool operator==(const PageAllocator<U, Use>&) const noexcept {
        return true;
    }
};

} // namespace velk
