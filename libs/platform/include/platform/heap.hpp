#pragma once
// Memory that goes back to the system once it is freed. The C heap keeps what a thread freed in
// that thread's arena for the next allocation, and large blocks it took from its arenas stay
// there: a server whose threads take turns at large requests grows to the sum of their largest.

#include <cstddef>
#include <limits>
#include <new>

namespace platform {

// Has the C heap keep a few arenas for all threads and give every block of 256 KiB or more its own
// mapping (freed, it is unmapped), instead of raising that bound after each such block is freed.
// Called once at start, before the threads that allocate.
void tune_heap();

// Gives the free pages of the C heap back to the system; at most once in 100 ms, the calls between
// do nothing. For after a large piece of work has let go of its memory.
void give_back_free_heap();

// Pages of their own for blocks of `kPageBlockBytes` or more; smaller ones from the heap.
inline constexpr std::size_t kPageBlockBytes = 128 * 1024;
void* map_pages(std::size_t bytes);              // throws std::bad_alloc when none can be had
void unmap_pages(void* block, std::size_t bytes);  // `bytes` as given to map_pages

// An allocator for a buffer that may grow large (a request's bytes): a large block is mapped for it
// alone and unmapped when it is freed, whatever the heap does with the blocks around it.
template <typename T>
struct PageAllocator {
    using value_type = T;

    PageAllocator() noexcept = default;
    template <typename U>
    PageAllocator(const PageAllocator<U>&) noexcept {}

    T* allocate(std::size_t n) {
        if (n > std::numeric_limits<std::size_t>::max() / sizeof(T)) throw std::bad_alloc();
        const std::size_t bytes = n * sizeof(T);
        if (bytes >= kPageBlockBytes) return static_cast<T*>(map_pages(bytes));
        return static_cast<T*>(::operator new(bytes));
    }
    void deallocate(T* block, std::size_t n) noexcept {
        const std::size_t bytes = n * sizeof(T);
        if (bytes >= kPageBlockBytes) {
            unmap_pages(block, bytes);
        } else {
            ::operator delete(block);
        }
    }

    template <typename U>
    bool operator==(const PageAllocator<U>&) const noexcept {
        return true;
    }
};

}  // namespace platform
