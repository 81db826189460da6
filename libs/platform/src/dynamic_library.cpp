#include "platform/dynamic_library.hpp"

#include <dlfcn.h>
#include <link.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdint>
#include <mutex>
#include <utility>

namespace platform {
namespace {

// dlerror's message for the call that just failed, after `what`; it is per thread in glibc.
std::string loader_error(std::string_view what) {
    if (const char* message = ::dlerror()) return std::string(what) + " failed: " + message;
    return std::string(what) + " failed, but system did not report the error";
}

// The libraries a crash report can name, read by a signal handler: a slot is changed only under
// the writers' mutex with its sequence odd, and a reader keeps what it read only when the sequence
// was even and unchanged around its reads. More libraries than slots go unnamed.
constexpr std::size_t kSlots = 64;
constexpr std::size_t kPathCapacity = 4096;

struct Slot {
    std::atomic<std::uint32_t> sequence{0};
    std::atomic<bool> used{false};
    std::atomic<long> opening_thread{0};  // while dlopen runs
    std::atomic<std::uintptr_t> begin{0};
    std::atomic<std::uintptr_t> end{0};
    char path[kPathCapacity];
};

std::array<Slot, kSlots> g_slots;
std::mutex g_slots_mutex;

long current_thread() { return static_cast<long>(::syscall(SYS_gettid)); }

// Runs `change` on the slot between the two steps of its sequence.
template <typename Change>
void change_slot(Slot& slot, Change change) {
    slot.sequence.fetch_add(1);
    change(slot);
    slot.sequence.fetch_add(1);
}

int begin_open(const std::filesystem::path& path) {
    const std::string& text = path.native();
    if (text.size() >= kPathCapacity) return -1;
    std::lock_guard lock(g_slots_mutex);
    for (std::size_t i = 0; i < kSlots; ++i) {
        if (g_slots[i].used.load()) continue;
        change_slot(g_slots[i], [&](Slot& slot) {
            std::copy(text.begin(), text.end(), slot.path);
            slot.path[text.size()] = '\0';
            slot.begin.store(0);
            slot.end.store(0);
            slot.opening_thread.store(current_thread());
            slot.used.store(true);
        });
        return static_cast<int>(i);
    }
    return -1;
}

// The span of the object's loadable segments, found by its load bias.
std::pair<std::uintptr_t, std::uintptr_t> mapping_of(void* handle) {
    link_map* map = nullptr;
    if (::dlinfo(handle, RTLD_DI_LINKMAP, &map) != 0 || map == nullptr) return {0, 0};
    struct Search {
        std::uintptr_t bias;
        std::uintptr_t begin = UINTPTR_MAX;
        std::uintptr_t end = 0;
    } search{static_cast<std::uintptr_t>(map->l_addr)};
    ::dl_iterate_phdr(
        [](dl_phdr_info* info, std::size_t, void* data) {
            auto& found = *static_cast<Search*>(data);
            if (info->dlpi_addr != found.bias) return 0;
            for (int i = 0; i < info->dlpi_phnum; ++i) {
                const auto& header = info->dlpi_phdr[i];
                if (header.p_type != PT_LOAD) continue;
                found.begin = std::min<std::uintptr_t>(found.begin, info->dlpi_addr + header.p_vaddr);
                found.end = std::max<std::uintptr_t>(found.end, info->dlpi_addr + header.p_vaddr + header.p_memsz);
            }
            return 1;
        },
        &search);
    if (search.end == 0) return {0, 0};
    return {search.begin, search.end};
}

void finish_open(int index, void* handle) {
    if (index < 0) return;
    const auto [begin, end] = mapping_of(handle);
    std::lock_guard lock(g_slots_mutex);
    change_slot(g_slots[static_cast<std::size_t>(index)], [&](Slot& slot) {
        slot.begin.store(begin);
        slot.end.store(end);
        slot.opening_thread.store(0);
    });
}

void release_slot(int index) {
    if (index < 0) return;
    std::lock_guard lock(g_slots_mutex);
    change_slot(g_slots[static_cast<std::size_t>(index)], [](Slot& slot) {
        slot.used.store(false);
        slot.opening_thread.store(0);
        slot.begin.store(0);
        slot.end.store(0);
    });
}

// The path of the first slot that `matches`, read as the writers' sequence allows.
template <typename Matches>
bool find_slot(char* out, std::size_t capacity, Matches matches) noexcept {
    if (out == nullptr || capacity == 0) return false;
    for (auto& slot : g_slots) {
        const std::uint32_t before = slot.sequence.load();
        if ((before & 1U) != 0 || !slot.used.load() || !matches(slot)) continue;
        std::size_t n = 0;
        while (n + 1 < capacity && n < kPathCapacity && slot.path[n] != '\0') {
            out[n] = slot.path[n];
            ++n;
        }
        out[n] = '\0';
        if (slot.sequence.load() == before) return true;
    }
    return false;
}

}  // namespace

DynamicLibrary::DynamicLibrary(void* handle, std::filesystem::path path, int slot) noexcept
    : m_handle(handle), m_path(std::move(path)), m_slot(slot) {}

tl::expected<DynamicLibrary, std::string> DynamicLibrary::open(const std::filesystem::path& path) {
    // Known before dlopen runs the library's start-up code, which may be what crashes.
    const int slot = begin_open(path);
    ::dlerror();
    void* handle = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!handle) {
        auto error = loader_error("dlopen");
        release_slot(slot);
        return tl::unexpected(std::move(error));
    }
    finish_open(slot, handle);
    return DynamicLibrary(handle, path, slot);
}

DynamicLibrary::DynamicLibrary(DynamicLibrary&& other) noexcept
    : m_handle(std::exchange(other.m_handle, nullptr)), m_path(std::move(other.m_path)), m_slot(std::exchange(other.m_slot, -1)) {}

DynamicLibrary& DynamicLibrary::operator=(DynamicLibrary&& other) noexcept {
    if (this != &other) {
        if (m_handle) ::dlclose(m_handle);
        release_slot(m_slot);
        m_handle = std::exchange(other.m_handle, nullptr);
        m_path = std::move(other.m_path);
        m_slot = std::exchange(other.m_slot, -1);
    }
    return *this;
}

DynamicLibrary::~DynamicLibrary() {
    if (m_handle) ::dlclose(m_handle);
    // After the unload: the library's own clean-up may be what crashes.
    release_slot(m_slot);
}

tl::expected<void*, std::string> DynamicLibrary::symbol(const char* name) const {
    // An export whose address is 0 counts as missing: nothing could be called through it.
    ::dlerror();
    void* address = ::dlsym(m_handle, name);
    if (!address) return tl::unexpected(loader_error("dlsym"));
    return address;
}

bool library_path_at(const void* address, char* out, std::size_t capacity) noexcept {
    const auto at = reinterpret_cast<std::uintptr_t>(address);
    return find_slot(out, capacity, [at](const Slot& slot) { return at >= slot.begin.load() && at < slot.end.load(); });
}

bool library_being_opened(char* out, std::size_t capacity) noexcept {
    const long self = current_thread();
    return find_slot(out, capacity, [self](const Slot& slot) { return slot.opening_thread.load() == self; });
}

}  // namespace platform
