#pragma once
// A loaded shared library. On Windows this is LoadLibraryExW / GetProcAddress / FreeLibrary; here dlopen
// with RTLD_NOW | RTLD_LOCAL (every symbol resolved at load, none made visible to later loads, so two
// vendors' libraries that export the same names stay apart), dlsym and dlclose.
//
// glibc hands out the already loaded object when the same file (or a link to it) is opened again, so two
// DynamicLibrary values over one file share one object and its state; copies of the file do not.

#include <filesystem>
#include <string>

#include <tl/expected.hpp>

namespace platform {

class DynamicLibrary {
public:
    // Loads `path`. The error is the loader's text: "dlopen failed: " and dlerror's message, or
    // "dlopen failed, but system did not report the error".
    static tl::expected<DynamicLibrary, std::string> open(const std::filesystem::path& path);

    DynamicLibrary(DynamicLibrary&& other) noexcept;
    DynamicLibrary& operator=(DynamicLibrary&& other) noexcept;
    DynamicLibrary(const DynamicLibrary&) = delete;
    DynamicLibrary& operator=(const DynamicLibrary&) = delete;
    ~DynamicLibrary();  // unloads (the object goes once no other load of it remains)

    // The address exported under `name` (NUL-terminated). The error is "dlsym failed: " and dlerror's
    // message, or "dlsym failed, but system did not report the error". Changes nothing in the library.
    tl::expected<void*, std::string> symbol(const char* name) const;

    const std::filesystem::path& path() const noexcept { return m_path; }

private:
    DynamicLibrary(void* handle, std::filesystem::path path) noexcept;

    void* m_handle = nullptr;
    std::filesystem::path m_path;
};

}  // namespace platform
