/*
 * Stores the device entries in hash-selected shards, each behind its own reader-writer lock, and
 * implements the operations on them. An operation on one device builds its key, locks that key's
 * shard and works there; scans visit the shards one after the other, holding one lock at a time.
 * Updates coming from a device thread pass through RegistryRecord and take effect only while the
 * entry still carries that thread's stop flag. Results are copies, so a caller keeps no reference
 * into a map. Entries leaving a map are destroyed after the shard's lock is released.
 */
#include "device_manager/registry.hpp"

#include <functional>
#include <mutex>

namespace talv::server::device_manager {
namespace {

constexpr std::uint64_t kSequenceLimit = 100;

// The map is keyed by owning strings and has no lookup by view, so each lookup builds a full key.
DeviceKey key_of(std::string_view vendor, std::string_view device_name) {
    return DeviceKey{std::string(vendor), std::string(device_name)};
}

nlohmann::json text_or_null(const std::optional<std::string>& text) {
    return text ? nlohmann::json(*text) : nlohmann::json(nullptr);
}

}  // namespace

// The shifted vendor hash makes the order of the two parts count: with a plain XOR, ("a", "b") and
// ("b", "a") would collide, and a key with two equal parts would hash to 0.
std::size_t DeviceKeyHash::operator()(const DeviceKey& key) const noexcept {
    const std::size_t vendor = std::hash<std::string>{}(key.vendor);
    return vendor ^ (std::hash<std::string>{}(key.device_name) + 0x9e3779b97f4a7c15ULL + (vendor << 6) + (vendor >> 2));
}

std::string_view device_state_text(DeviceState state) {
    switch (state) {
        case DeviceState::Connecting: return "connecting";
        case DeviceState::Ready: return "ready";
        case DeviceState::Failed: return "failed";
    }
    // Reached only by a value outside the three enumerators, which a cast can produce.
    return "failed";
}

// The same key gives the same shard on every call, so that one lock covers everything about a
// device; a hash of 35, for example, lands in shard 35 % 16 = 3.
DeviceRegistry::Shard& DeviceRegistry::shard_of(const DeviceKey& key) {
    return m_shards[DeviceKeyHash{}(key) % kShards];
}

const DeviceRegistry::Shard& DeviceRegistry::shard_of(const DeviceKey& key) const {
    return m_shards[DeviceKeyHash{}(key) % kShards];
}

void registry_insert_entry(DeviceRegistry& registry, DeviceEntry entry) {
    const std::uint64_t before = registry.m_next_seq.fetch_add(1);
    // `before` counts the insertions since the last reset: 0 gives number 1 and 99 gives 100. At
    // 100 the other branch runs and stores 1, so the insertion after it reads 1 and gets 2. The
    // increment and that store are separate steps, which is why the numbering relies on a single
    // inserting thread.
    if (before < kSequenceLimit) {
        entry.spawn_seq = before + 1;
    } else {
        // Entries present at the reset share 0 and sort after every newer one.
        for (auto& shard : registry.m_shards) {
            std::unique_lock lock(shard.mutex);
            for (auto& [key, existing] : shard.entries) existing.spawn_seq = 0;
        }
        registry.m_next_seq.store(1);
        entry.spawn_seq = 1;
    }
    // The key is built while `entry` still owns its strings, and the shard is chosen before the
    // key is moved into the map.
    auto key = key_of(entry.vendor, entry.device_name);
    auto& shard = registry.shard_of(key);
    std::optional<DeviceEntry> replaced;
    {
        std::unique_lock lock(shard.mutex);
        // try_emplace leaves its arguments unmoved when the key already exists, so `entry` is
        // still whole for the assignment below.
        auto [it, inserted] = shard.entries.try_emplace(std::move(key), std::move(entry));
        if (!inserted) {
            replaced.emplace(std::move(it->second));
            it->second = std::move(entry);
        }
    }
    // `replaced` goes here, outside the lock: its sender may be the channel's last.
}

// Copies the route out under the read lock. The state may change as soon as the call returns, and
// failed entries are returned too, with their error, so the caller has to look at `state`.
std::optional<DeviceRoute> registry_lookup_entry(const DeviceRegistry& registry, std::string_view vendor,
                                                 std::string_view device_name) {
    const auto key = key_of(vendor, device_name);
    const auto& shard = registry.shard_of(key);
    std::shared_lock lock(shard.mutex);
    const auto it = shard.entries.find(key);
    if (it == shard.entries.end()) return std::nullopt;
    const DeviceEntry& entry = it->second;
    return DeviceRoute{entry.command_sender, entry.device_name,    entry.vendor, entry.app_name,
                       entry.container_name, entry.error,          entry.state};
}

// Ownership is decided by the identity of the shared flag, not by whether it is raised. If a
// thread holding flag A was replaced by one holding flag B, a late update from A finds B in the
// entry and does nothing. `change` runs with the shard locked and must not call back into the
// registry, as the mutex is not recursive.
void DeviceRegistry::update_own(const DeviceKey& key, const StopFlag& own_stop_flag,
                                const std::function<void(DeviceEntry&)>& change) {
    auto& shard = shard_of(key);
    std::unique_lock lock(shard.mutex);
    const auto it = shard.entries.find(key);
    if (it != shard.entries.end() && it->second.stop_flag == own_stop_flag) change(it->second);
}

void registry_set_ready(DeviceRegistry& registry, std::string_view vendor, std::string_view device_name,
                        DeviceState state, std::optional<std::string> app_name,
                        std::optional<std::string> container_name, const StopFlag& own_stop_flag) {
    // Moving from the by-reference captures works because update_own calls the function at most
    // once and before it returns.
    registry.update_own(key_of(vendor, device_name), own_stop_flag, [&](DeviceEntry& entry) {
        entry.state = state;
        entry.app_name = std::move(app_name);
        entry.container_name = std::move(container_name);
    });
}

void registry_set_failed(DeviceRegistry& registry, std::string_view vendor, std::string_view device_name,
                         DeviceState state, std::string error, const StopFlag& own_stop_flag) {
    registry.update_own(key_of(vendor, device_name), own_stop_flag, [&](DeviceEntry& entry) {
        entry.state = state;
        entry.error = std::move(error);
    });
}

// The read lock is enough: the map and the pointer stay as they are and only the atomic changes.
// Raising a flag twice has no further effect, so repeated reconciliations may stop the same entry
// again.
void registry_stop_entry(DeviceRegistry& registry, std::string_view vendor, std::string_view device_name) {
    const auto key = key_of(vendor, device_name);
    const auto& shard = registry.shard_of(key);
    std::shared_lock lock(shard.mutex);
    const auto it = shard.entries.find(key);
    if (it != shard.entries.end() && it->second.stop_flag) it->second.stop_flag->exchange(true);
}

void registry_remove_entry(DeviceRegistry& registry, std::string_view vendor, std::string_view device_name,
                           const StopFlag& own_stop_flag) {
    const auto key = key_of(vendor, device_name);
    auto& shard = registry.shard_of(key);
    // Lives outside the locked scope, so the entry with its command sender is destroyed only after
    // the unlock.
    std::optional<DeviceEntry> removed;
    {
        std::unique_lock lock(shard.mutex);
        const auto it = shard.entries.find(key);
        if (it == shard.entries.end() || it->second.stop_flag != own_stop_flag) return;
        removed.emplace(std::move(it->second));
        shard.entries.erase(it);
    }
}

namespace {

// Binds one device thread to its entry: it remembers the key and the stop flag, so the thread
// needs to know neither the registry nor the states. The shared pointer keeps the registry alive
// for as long as the record exists.
class RegistryRecord final : public device_thread::SessionRecord {
public:
    RegistryRecord(std::shared_ptr<DeviceRegistry> registry, std::string vendor, std::string device_name, StopFlag own_stop_flag)
        : m_registry(std::move(registry)), m_vendor(std::move(vendor)), m_device_name(std::move(device_name)),
          m_own_stop_flag(std::move(own_stop_flag)) {}

    void set_ready(const std::string& app_name, const std::optional<std::string>& container_name) override {
        registry_set_ready(*m_registry, m_vendor, m_device_name, DeviceState::Ready, app_name, container_name, m_own_stop_flag);
    }
    void set_failed(const std::string& error) override {
        registry_set_failed(*m_registry, m_vendor, m_device_name, DeviceState::Failed, error, m_own_stop_flag);
    }
    void remove() override { registry_remove_entry(*m_registry, m_vendor, m_device_name, m_own_stop_flag); }

private:
    std::shared_ptr<DeviceRegistry> m_registry;
    std::string m_vendor;
    std::string m_device_name;
    StopFlag m_own_stop_flag;
};

}  // namespace

std::shared_ptr<device_thread::SessionRecord> registry_record(std::shared_ptr<DeviceRegistry> registry, std::string vendor,
                                                              std::string device_name, StopFlag own_stop_flag) {
    return std::make_shared<RegistryRecord>(std::move(registry), std::move(vendor), std::move(device_name),
                                            std::move(own_stop_flag));
}

void registry_remove_matching(DeviceRegistry& registry, std::string_view vendor,
                              const std::unordered_set<std::string>& present) {
    // Keys are collected under read locks first and erased afterwards, since a shared lock does
    // not permit changing the map being walked.
    std::vector<DeviceKey> matching;
    for (const auto& shard : registry.m_shards) {
        std::shared_lock lock(shard.mutex);
        for (const auto& [key, entry] : shard.entries) {
            if (entry.vendor == vendor && entry.state == DeviceState::Failed && !present.contains(entry.device_name)) {
                matching.push_back(key);
            }
        }
    }
    for (const auto& key : matching) {
        auto& shard = registry.shard_of(key);
        // Declared before `lock`, so it is destroyed after it and the entry is released outside
        // the lock.
        std::optional<DeviceEntry> removed;
        std::unique_lock lock(shard.mutex);
        const auto it = shard.entries.find(key);
        // The device's own thread may have removed the entry between the two passes.
        if (it == shard.entries.end()) continue;
        removed.emplace(std::move(it->second));
        shard.entries.erase(it);
    }
}

// The vendor alone does not determine a shard, so all of them are scanned.
std::vector<std::pair<std::string, DeviceState>> registry_vendor_states(const DeviceRegistry& registry,
                                                                        std::string_view vendor) {
    std::vector<std::pair<std::string, DeviceState>> states;
    for (const auto& shard : registry.m_shards) {
        std::shared_lock lock(shard.mutex);
        for (const auto& [key, entry] : shard.entries) {
            if (entry.vendor == vendor) states.emplace_back(entry.device_name, entry.state);
        }
    }
    return states;
}

// The sender and the stop flag are left out, so a snapshot that is kept for long does not hold a
// device's channel open.
std::vector<DeviceSnapshot> registry_snapshot(const DeviceRegistry& registry) {
    std::vector<DeviceSnapshot> snapshots;
    for (const auto& shard : registry.m_shards) {
        std::shared_lock lock(shard.mutex);
        for (const auto& [key, entry] : shard.entries) {
            snapshots.push_back(DeviceSnapshot{entry.device_name, entry.vendor, entry.app_name, entry.container_name,
                                               entry.error, entry.spawn_seq, entry.state});
        }
    }
    return snapshots;
}

// spawn_seq is not part of the object; a caller that wants that order must sort the snapshots
// before converting them.
nlohmann::json device_entry_to_json(const DeviceSnapshot& snapshot) {
    return nlohmann::json{
        {"app_name", text_or_null(snapshot.app_name)},
        {"container_name", text_or_null(snapshot.container_name)},
        {"device_name", snapshot.device_name},
        {"error", text_or_null(snapshot.error)},
        {"state", device_state_text(snapshot.state)},
        {"vendor", snapshot.vendor},
    };
}

}  // namespace talv::server::device_manager
