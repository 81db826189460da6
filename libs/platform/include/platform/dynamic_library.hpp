#pragma once
// A loaded shared library. On Windows this is LoadLibraryExW / GetProcAddress / FreeLibrary; here dlopen
// with RTLD_NOW | RTLD_LOCAL (every symbol resolved at load, none made visible to later loads, so two
// vendors' libraries that export the same names stay apart), dlsym and dlclose.
//
// glibc hands out the already loaded object when the same file (or a link to it) is opened again, so two
// DynamicLibrary values over one file share one object and its state; copies of the file do not.

#include <cstddef>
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
    DynamicLibrary(void* handle, std::filesystem::path path, int slot) noexcept;

    void* m_handle = nullptr;
    std::filesystem::path m_path;
    int m_slot = -1;  // its entry among the libraries a crash report can name
};

// For crash reports, async-signal-safe: the file of a library opened here and not yet unloaded whose
// mapping holds `address`, copied into `out` (cut to `capacity`, NUL-terminated). False when none
// does (an address of the program or of a library loaded otherwise).
bool library_path_at(const void* address, char* out, std::size_t capacity) noexcept;

// The same for the library the calling thread is opening now: a fault in its start-up code comes
// before its mapping is known.
bool library_being_opened(char* out, std::size_t capacity) noexcept;

}  // namespace platform
