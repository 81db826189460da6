#include "platform/heap.hpp"

#include <malloc.h>
#include <sys/mman.h>

#include <atomic>
#include <chrono>
#include <cstdint>

namespace platform {
namespace {

constexpr int kArenas = 2;
constexpr int kOwnMappingBytes = 256 * 1024;

}  // namespace

void tune_heap() {
    ::mallopt(M_ARENA_MAX, kArenas);
    // Set, the bound stays where it is: the heap no longer raises it to each large block it frees.
    ::mallopt(M_MMAP_THRESHOLD, kOwnMappingBytes);
}

void give_back_free_heap() {
    static std::atomic<std::int64_t> last{0};
    const auto now =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch()).count();
    auto before = last.load(std::memory_order_relaxed);
    if (now - before < 100 || !last.compare_exchange_strong(before, now, std::memory_order_relaxed)) return;
    ::malloc_trim(0);
}

void* map_pages(std::size_t bytes) {
    void* block = ::mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (block == MAP_FAILED) throw std::bad_alloc();
    return block;
}

void unmap_pages(void* block, std::size_t bytes) {
    if (block != nullptr) ::munmap(block, bytes);
}

}  // namespace platform
