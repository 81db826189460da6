/*
 * Keeps the loaded drives in a map keyed by vendor name, shared between threads under a
 * reader-writer lock. Reads take the lock shared, changes take it exclusively. Drives taken out of
 * the map are released after the lock is dropped, so a slow Drive teardown does not hold up other
 * callers.
 */
#include "vekta/registry.hpp"

#include <mutex>

#include "core/log.hpp"
#include "vekta/loader.hpp"

namespace vekta {

UkeyResult<void> DriveManager::register_drive(std::string vendor_name, std::shared_ptr<Drive> drive) {
    std::unique_lock lock(m_mutex);
    if (m_drives.contains(vendor_name)) {
        // The lock is dropped first so that the message is built without blocking others.
        lock.unlock();
        return tl::unexpected(UkeyError::invalid_parameter(fmt::format("Vendor '{}' already loaded", vendor_name)));
    }
    m_drives.emplace(std::move(vendor_name), std::move(drive));
    return {};
}

UkeyResult<std::shared_ptr<Drive>> DriveManager::get_drive(std::string_view vendor_name) const {
    std::shared_lock lock(m_mutex);
    // The caller gets its own share, so the drive outlives a removal from the map.
    if (auto it = m_drives.find(vendor_name); it != m_drives.end()) return it->second;
    return tl::unexpected(UkeyError::vendor_not_found(std::string(vendor_name)));
}

std::vector<std::string> DriveManager::list_vendors() const {
    std::shared_lock lock(m_mutex);
    std::vector<std::string> names;
    names.reserve(m_drives.size());
    for (const auto& entry : m_drives) names.push_back(entry.first);
    return names;
}

UkeyResult<void> DriveManager::remove_drive(std::string_view vendor_name) {
    std::shared_ptr<Drive> removed;
    {
        std::unique_lock lock(m_mutex);
        auto it = m_drives.find(vendor_name);
        if (it == m_drives.end()) return tl::unexpected(UkeyError::vendor_not_found(std::string(vendor_name)));
        removed = std::move(it->second);
        m_drives.erase(it);
    }
    // Gives up the map's share alone; the drive lives on while other holders remain.
    removed.reset();
    return {};
}

bool DriveManager::has_vendor(std::string_view vendor_name) const {
    std::shared_lock lock(m_mutex);
    return m_drives.find(vendor_name) != m_drives.end();
}

std::size_t DriveManager::drive_count() const {
    std::shared_lock lock(m_mutex);
    return m_drives.size();
}

bool DriveManager::is_empty() const {
    // drive_count takes the lock itself, so it must not be held here.
    return drive_count() == 0;
}

void DriveManager::clear() {
    decltype(m_drives) removed;
    {
        std::unique_lock lock(m_mutex);
        removed.swap(m_drives);
    }
}

// Loads everything before touching the map. A vendor name that is already registered keeps its
// existing drive, the new one is logged and skipped, and the result names just the drives added by
// this call.
UkeyResult<std::vector<std::string>> DriveManager::load_drives_from_dir(const std::filesystem::path& root,
                                                                        const std::vector<std::filesystem::path>& left_out) {
    auto loaded = load_drives(DriveSource{DriveSource::RootDir{root, left_out}});
    if (!loaded) return tl::unexpected(std::move(loaded.error()));
    std::vector<std::string> registered;
    for (auto& [vendor_name, drive] : *loaded) {
        if (auto ok = register_drive(vendor_name, std::move(drive)); !ok) {
            core::manager_log().error("Failed to register drive for '{}': {}", vendor_name, ok.error().display());
            continue;
        }
        registered.push_back(std::move(vendor_name));
    }
    return registered;
}

std::string library_version() {
    return fmt::format("{} v{}", "vekta", "0.1.0");
}

}  // namespace vekta
