/*
 * Opens shared libraries and resolves their symbols by name. load_library yields a shared handle,
 * a SymbolSource built from it wraps the handle as a lookup function, and the two symbol loaders
 * differ in whether a failed lookup is an error or an empty result.
 */
#include "vekta/library.hpp"

#include <system_error>

#include "codec/utf8.hpp"
#include "core/text.hpp"

namespace vekta {

using core::equals_ascii_lowercase;

UkeyResult<LibraryHandle> load_library(const std::filesystem::path& path) {
    std::error_code ec;
    const auto status = std::filesystem::status(path, ec);
    if (ec || status.type() == std::filesystem::file_type::not_found) {
        return tl::unexpected(UkeyError::library_load("Library not found: " + core::display_path(path)));
    }
    auto library = platform::DynamicLibrary::open(path);
    if (!library) return tl::unexpected(UkeyError::library_load("Failed to load library: " + library.error()));
    return std::make_shared<const platform::DynamicLibrary>(std::move(*library));
}

// The lambda copies the handle, so the library stays loaded for as long as the lookup exists.
SymbolSource::SymbolSource(const LibraryHandle& library)
    : m_lookup([library](const char* name) { return library->symbol(name); }) {}

UkeyResult<void*> load_symbol(const SymbolSource& source, std::string_view name) {
    // A string_view need not end in NUL, while the lookup takes a C string.
    const std::string terminated(name);
    auto address = source.lookup(terminated.c_str());
    if (!address) {
        return tl::unexpected(
            UkeyError::symbol_not_found("Failed to load symbol '" + codec::utf8_lossy(name) + "': " + address.error()));
    }
    return *address;
}

std::optional<void*> load_optional_symbol(const SymbolSource& source, std::string_view name) {
    const std::string terminated(name);
    auto address = source.lookup(terminated.c_str());
    if (!address) return std::nullopt;
    return *address;
}

// Expects the extension without its dot: "DLL" matches, ".dll" does not.
bool is_library_extension(std::string_view extension) {
    return equals_ascii_lowercase(extension, "dll") || equals_ascii_lowercase(extension, "so") ||
           equals_ascii_lowercase(extension, "dylib");
}

}  // namespace vekta
