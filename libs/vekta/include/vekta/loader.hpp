#pragma once
// Finding each vendor's SKF library under the library directory and building its Drive. The library
// directory holds one sub-directory per vendor, named by the vendor, with the vendor's library inside
// under a name that is not fixed: "skf.so" first, then the first file named "skf*" with the extension
// "so" (letter case ignored), then the first "*.so". The loader keeps no state: loading a directory
// twice loads its libraries twice.

#include <filesystem>
#include <memory>
#include <string>
#include <variant>
#include <vector>

#include "vekta/drive.hpp"
#include "vekta/errors.hpp"
#include "vekta/library.hpp"

namespace vekta {

// What to load.
struct DriveSource {
    struct RootDir {  // a directory of vendor directories
        std::filesystem::path path;
        std::vector<std::filesystem::path> left_out;  // vendor directories passed over (the same file, however spelt)
    };
    struct VendorDir {  // one vendor directory
        std::filesystem::path path;
    };
    struct Library {  // one library file under a name the caller gives (unchecked)
        std::string vendor_name;
        std::filesystem::path path;
    };
    std::variant<RootDir, VendorDir, Library> form;
};

struct LoadedDrive {
    std::string vendor_name;
    std::shared_ptr<Drive> drive;
};

// The drivers of `source`, every Drive in a new holder with its listener stopped. A root scan logs and
// skips each vendor that fails (warning "Failed to load drive from dir '{}': {}"); the other forms
// return their one error unchanged.
UkeyResult<std::vector<LoadedDrive>> load_drives(const DriveSource& source);

// Every vendor under `root` that loads, in the order the directory listing gives them, but those in
// `left_out`. Errors: LibraryLoad "Not a directory: {}", Io when the root cannot be listed.
UkeyResult<std::vector<LoadedDrive>> load_drives_from_root(const std::filesystem::path& root,
                                                           const std::vector<std::filesystem::path>& left_out = {});

// The vendor directory's driver, named by the directory's last component as the file system spells it.
// Errors: LibraryLoad "Not a directory: {}", InvalidParameter "Invalid vendor directory path", the
// library search's LibraryLoad, the binding's SymbolNotFound.
UkeyResult<LoadedDrive> load_drive_from_dir(const std::filesystem::path& dir);

UkeyResult<std::shared_ptr<Drive>> load_drive_from_library(std::string vendor_name, const std::filesystem::path& path);

// The sub-directories of `dir` (links followed) in listing order, or Io.
UkeyResult<std::vector<std::filesystem::path>> list_vendor_dirs(const std::filesystem::path& dir);

// The vendor directory's library, tried as the search order says; every failed candidate's text is
// kept: LibraryLoad "No SKF library loaded from {dir}. {detail}".
UkeyResult<LibraryHandle> find_and_load_skf_library(const std::filesystem::path& dir);

}  // namespace vekta
