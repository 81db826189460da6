#pragma once
// The registry of loaded vendors: vendor name (compared byte for byte) to its shared Drive. Any thread
// may call any operation. A Drive lives on after its removal for as long as other holders keep it.

#include <cstddef>
#include <filesystem>
#include <memory>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "vekta/drive.hpp"
#include "vekta/errors.hpp"

namespace vekta {

class DriveManager {
public:
    DriveManager() = default;
    DriveManager(const DriveManager&) = delete;
    DriveManager& operator=(const DriveManager&) = delete;

    // Inserts the pair unless the name is taken: then InvalidParameter "Vendor '{}' already loaded" and
    // the registered entry stays. Of two threads registering one name, exactly one succeeds.
    UkeyResult<void> register_drive(std::string vendor_name, std::shared_ptr<Drive> drive);
    // A new holder of the vendor's Drive, or VendorNotFound carrying the name asked for.
    UkeyResult<std::shared_ptr<Drive>> get_drive(std::string_view vendor_name) const;
    // The registered names, in the map's own order.
    std::vector<std::string> list_vendors() const;
    // Drops the registry's holder (outside the lock: a release may wait for a listener), or VendorNotFound.
    UkeyResult<void> remove_drive(std::string_view vendor_name);
    bool has_vendor(std::string_view vendor_name) const;
    std::size_t drive_count() const;
    bool is_empty() const;
    void clear();

    // Loads every vendor under the library directory `root` but the directories in `left_out`, and
    // registers each; a refused registration is logged ("Failed to register drive for '{}': {}") and its
    // Drive dropped. The names registered, in listing order, or the loader's error with nothing registered.
    UkeyResult<std::vector<std::string>> load_drives_from_dir(const std::filesystem::path& root,
                                                              const std::vector<std::filesystem::path>& left_out = {});

private:
    struct NameHash {
        using is_transparent = void;
        std::size_t operator()(std::string_view name) const noexcept { return std::hash<std::string_view>{}(name); }
    };

    mutable std::shared_mutex m_mutex;
    std::unordered_map<std::string, std::shared_ptr<Drive>, NameHash, std::equal_to<>> m_drives;
};

// "vekta v0.1.0"
std::string library_version();

}  // namespace vekta
