#pragma once
// Loading one vendor library and looking its exports up by name.

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <tl/expected.hpp>

#include "platform/dynamic_library.hpp"
#include "vekta/errors.hpp"

namespace vekta {

// The shared handle of one loaded vendor library: the library stays loaded while a holder exists, and
// addresses looked up through it are valid only that long.
using LibraryHandle = std::shared_ptr<const platform::DynamicLibrary>;

// Loads the library file at `path`. Errors (LibraryLoad): "Library not found: {path}" when the path's
// metadata cannot be read, "Failed to load library: {loader's text}" when the loader refuses it.
UkeyResult<LibraryHandle> load_library(const std::filesystem::path& path);

// Where the table builders find exports: a library's own lookup, or a wrapper around it that sees every
// name asked for (tests). A lookup never calls the function and changes nothing.
class SymbolSource {
public:
    using Lookup = std::function<tl::expected<void*, std::string>(const char* name)>;

    SymbolSource(const LibraryHandle& library);  // NOLINT: a library is the usual source
    explicit SymbolSource(Lookup lookup) : m_lookup(std::move(lookup)) {}

    // The export's address, or the loader's text for a failed lookup.
    tl::expected<void*, std::string> lookup(const char* name) const { return m_lookup(name); }

private:
    Lookup m_lookup;
};

// A required export: its address, or SymbolNotFound "Failed to load symbol '{name}': {loader's text}".
UkeyResult<void*> load_symbol(const SymbolSource& source, std::string_view name);

// An optional export: its address, or nothing on any failure (never an error, never a log line).
std::optional<void*> load_optional_symbol(const SymbolSource& source, std::string_view name);

// True when the extension (without its dot), lower-cased, is "dll", "so" or "dylib".
bool is_library_extension(std::string_view extension);

}  // namespace vekta
