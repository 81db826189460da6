#include "vekta/loader.hpp"

#include <algorithm>
#include <optional>
#include <string_view>
#include <system_error>

#include <fmt/format.h>

#include "codec/utf8.hpp"
#include "core/log.hpp"
#include "core/text.hpp"

namespace vekta {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kFixedName = "skf.so";
constexpr std::string_view kStem = "skf";
constexpr std::string_view kExtension = "so";

// Asked of the file system after following links; an entry it cannot answer for is neither.
bool is_dir(const fs::path& path) {
    std::error_code ec;
    return fs::is_directory(path, ec);
}

bool is_file(const fs::path& path) {
    std::error_code ec;
    return fs::is_regular_file(path, ec);
}

UkeyError not_a_directory(const fs::path& path) {
    return UkeyError::library_load("Not a directory: " + core::display_path(path));
}

// The text after the last dot of a file name; a name whose only dot is its first character has none.
std::optional<std::string_view> extension_of(std::string_view name) {
    const auto dot = name.rfind('.');
    if (dot == std::string_view::npos || dot == 0) return std::nullopt;
    return name.substr(dot + 1);
}

// Whether the name, lower-cased, starts with "skf". Only S, K, F and the Kelvin sign (U+212A) lower-case
// into those letters, and no character lower-cases into several that could start with them, so the
// first three characters decide.
bool starts_with_stem(std::string_view name) {
    std::size_t at = 0;
    for (const char wanted : kStem) {
        if (at >= name.size()) return false;
        const char c = name[at];
        if (c == wanted || c == wanted - 'a' + 'A') {
            ++at;
        } else if (wanted == 'k' && name.substr(at).starts_with("\xE2\x84\xAA")) {
            at += 3;
        } else {
            return false;
        }
    }
    return true;
}

// Whether a listed entry is a candidate of the search: a file, its name UTF-8, its extension "so" in any
// letter case, and (with `need_stem`) its name starting with "skf".
bool is_candidate(const fs::path& path, bool need_stem) {
    if (!is_file(path)) return false;
    const std::string name = path.filename().native();
    if (codec::check_utf8(name)) return false;
    const auto extension = extension_of(name);
    if (!extension || !core::equals_ascii_lowercase(*extension, kExtension)) return false;
    return !need_stem || starts_with_stem(name);
}

// The first entry of a fresh listing that is a candidate; an unlistable directory or an unreadable
// entry is passed over silently.
std::optional<fs::path> first_candidate(const fs::path& dir, bool need_stem) {
    std::error_code ec;
    fs::directory_iterator it(dir, ec);
    if (ec) return std::nullopt;
    for (; it != fs::directory_iterator(); it.increment(ec)) {
        if (is_candidate(it->path(), need_stem)) return it->path();
    }
    return std::nullopt;
}

// The vendor's name: the path's last component (a trailing separator or "." does not count as one).
std::optional<std::string> vendor_name_of(const fs::path& dir) {
    std::optional<fs::path> last;
    for (const auto& part : dir) {
        if (part.empty() || part == ".") continue;
        last = part;
    }
    if (!last || *last == ".." || *last == dir.root_directory()) return std::nullopt;
    const std::string name = last->native();
    if (codec::check_utf8(name)) return std::nullopt;
    return name;
}

}  // namespace

UkeyResult<std::vector<fs::path>> list_vendor_dirs(const fs::path& dir) {
    std::error_code ec;
    fs::directory_iterator it(dir, ec);
    if (ec) return tl::unexpected(UkeyError::io(ec));
    std::vector<fs::path> dirs;
    // A failed step leaves the iterator at its end with the error set; what was gathered is dropped.
    for (; it != fs::directory_iterator(); it.increment(ec)) {
        if (is_dir(it->path())) dirs.push_back(it->path());
    }
    if (ec) return tl::unexpected(UkeyError::io(ec));
    return dirs;
}

UkeyResult<LibraryHandle> find_and_load_skf_library(const fs::path& dir) {
    std::vector<std::string> failures;
    auto try_load = [&](const fs::path& path, std::string_view shown_as) -> std::optional<LibraryHandle> {
        auto library = load_library(path);
        if (library) return std::move(*library);
        failures.push_back(fmt::format("{}: {}", shown_as, library.error().display()));
        return std::nullopt;
    };

    const auto fixed = dir / kFixedName;
    std::error_code ec;
    if (fs::exists(fixed, ec)) {
        if (auto library = try_load(fixed, kFixedName)) return std::move(*library);
    }
    // A file that failed in an earlier step is tried again when a later step picks it.
    for (const bool need_stem : {true, false}) {
        if (auto candidate = first_candidate(dir, need_stem)) {
            if (auto library = try_load(*candidate, core::display_path(candidate->filename()))) {
                return std::move(*library);
            }
        }
    }

    const std::string detail =
        failures.empty()
            ? "No matching library file found. Expected: skf.so, skf*, or any *.so file."
            : "Found candidate library file(s) but failed to load: " + fmt::format("{}", fmt::join(failures, "; "));
    return tl::unexpected(
        UkeyError::library_load(fmt::format("No SKF library loaded from {}. {}", core::display_path(dir), detail)));
}

UkeyResult<std::shared_ptr<Drive>> load_drive_from_library(std::string vendor_name, const fs::path& path) {
    auto library = load_library(path);
    if (!library) return tl::unexpected(std::move(library.error()));
    return Drive::create(std::move(vendor_name), std::move(*library));
}

UkeyResult<LoadedDrive> load_drive_from_dir(const fs::path& dir) {
    if (!is_dir(dir)) return tl::unexpected(not_a_directory(dir));
    auto vendor_name = vendor_name_of(dir);
    if (!vendor_name) return tl::unexpected(UkeyError::invalid_parameter("Invalid vendor directory path"));
    auto library = find_and_load_skf_library(dir);
    if (!library) return tl::unexpected(std::move(library.error()));
    auto drive = Drive::create(*vendor_name, std::move(*library));
    if (!drive) return tl::unexpected(std::move(drive.error()));
    return LoadedDrive{std::move(*vendor_name), std::move(*drive)};
}

UkeyResult<std::vector<LoadedDrive>> load_drives_from_root(const fs::path& root, const std::vector<fs::path>& left_out) {
    if (!is_dir(root)) return tl::unexpected(not_a_directory(root));
    auto dirs = list_vendor_dirs(root);
    if (!dirs) return tl::unexpected(std::move(dirs.error()));
    std::vector<LoadedDrive> drives;
    for (const auto& dir : *dirs) {
        const bool passed_over = std::any_of(left_out.begin(), left_out.end(), [&](const fs::path& other) {
            std::error_code ec;
            return fs::equivalent(dir, other, ec);
        });
        if (passed_over) continue;
        auto loaded = load_drive_from_dir(dir);
        if (!loaded) {
            core::drive_loader_log().warn("Failed to load drive from dir '{}': {}", core::display_path(dir),
                                          loaded.error().display());
            continue;
        }
        drives.push_back(std::move(*loaded));
    }
    return drives;
}

UkeyResult<std::vector<LoadedDrive>> load_drives(const DriveSource& source) {
    return std::visit(
        [](const auto& form) -> UkeyResult<std::vector<LoadedDrive>> {
            using Form = std::decay_t<decltype(form)>;
            if constexpr (std::is_same_v<Form, DriveSource::RootDir>) {
                return load_drives_from_root(form.path, form.left_out);
            } else if constexpr (std::is_same_v<Form, DriveSource::VendorDir>) {
                auto loaded = load_drive_from_dir(form.path);
                if (!loaded) return tl::unexpected(std::move(loaded.error()));
                return std::vector<LoadedDrive>{std::move(*loaded)};
            } else {
                auto drive = load_drive_from_library(form.vendor_name, form.path);
                if (!drive) return tl::unexpected(std::move(drive.error()));
                return std::vector<LoadedDrive>{LoadedDrive{form.vendor_name, std::move(*drive)}};
            }
        },
        source.form);
}

}  // namespace vekta
