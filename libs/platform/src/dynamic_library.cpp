#include "platform/dynamic_library.hpp"

#include <dlfcn.h>

#include <utility>

namespace platform {
namespace {

// dlerror's message for the call that just failed, after `what`; it is per thread in glibc.
std::string loader_error(std::string_view what) {
    if (const char* message = ::dlerror()) return std::string(what) + " failed: " + message;
    return std::string(what) + " failed, but system did not report the error";
}

}  // namespace

DynamicLibrary::DynamicLibrary(void* handle, std::filesystem::path path) noexcept
    : m_handle(handle), m_path(std::move(path)) {}

tl::expected<DynamicLibrary, std::string> DynamicLibrary::open(const std::filesystem::path& path) {
    ::dlerror();
    void* handle = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!handle) return tl::unexpected(loader_error("dlopen"));
    return DynamicLibrary(handle, path);
}

DynamicLibrary::DynamicLibrary(DynamicLibrary&& other) noexcept
    : m_handle(std::exchange(other.m_handle, nullptr)), m_path(std::move(other.m_path)) {}

DynamicLibrary& DynamicLibrary::operator=(DynamicLibrary&& other) noexcept {
    if (this != &other) {
        if (m_handle) ::dlclose(m_handle);
        m_handle = std::exchange(other.m_handle, nullptr);
        m_path = std::move(other.m_path);
    }
    return *this;
}

DynamicLibrary::~DynamicLibrary() {
    if (m_handle) ::dlclose(m_handle);
}

tl::expected<void*, std::string> DynamicLibrary::symbol(const char* name) const {
    // An export whose address is 0 counts as missing: nothing could be called through it.
    ::dlerror();
    void* address = ::dlsym(m_handle, name);
    if (!address) return tl::unexpected(loader_error("dlsym"));
    return address;
}

}  // namespace platform
