#pragma once
// The device registry ("路由表"): one entry per token the device manager serves, keyed by
// (vendor, device name). The manager inserts entries and raises their stop flags, each device
// thread records how its session stands and removes its entry at the end, the dispatcher copies
// entries out to route requests. Any thread may call any operation; no lock is held after a call
// returns, and nothing here fails.

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "device_thread/command.hpp"
#include "device_thread/session_record.hpp"

namespace talv::server::device_manager {

// A token on both sides of the protocol: vendor and device name, compared byte for byte.
struct DeviceKey {
    std::string vendor;
    std::string device_name;
    bool operator==(const DeviceKey&) const = default;
};

struct DeviceKeyHash {
    std::size_t operator()(const DeviceKey& key) const noexcept;
};

enum class DeviceState { Connecting, Ready, Failed };

// "connecting", "ready", "failed"
std::string_view device_state_text(DeviceState state);

// Shared by an entry and its device thread; raised to ask the thread to end.
using StopFlag = device_thread::StopFlag;

struct DeviceEntry {
    device_thread::CommandSender command_sender;
    std::string device_name;
    std::string vendor;
    std::optional<std::string> app_name;
    std::optional<std::string> container_name;
    std::optional<std::string> error;
    StopFlag stop_flag;
    std::uint64_t spawn_seq = 0;
    DeviceState state = DeviceState::Connecting;
};

// What the dispatcher needs to reach a device: a new sender on the entry's channel and its state.
struct DeviceRoute {
    device_thread::CommandSender command_sender;
    std::string device_name;
    std::string vendor;
    std::optional<std::string> app_name;
    std::optional<std::string> container_name;
    std::optional<std::string> error;
    DeviceState state = DeviceState::Connecting;
};

// What the listing shows of an entry.
struct DeviceSnapshot {
    std::string device_name;
    std::string vendor;
    std::optional<std::string> app_name;
    std::optional<std::string> container_name;
    std::optional<std::string> error;
    std::uint64_t spawn_seq = 0;
    DeviceState state = DeviceState::Connecting;
};

class DeviceRegistry {
public:
    DeviceRegistry() = default;
    DeviceRegistry(const DeviceRegistry&) = delete;
    DeviceRegistry& operator=(const DeviceRegistry&) = delete;

private:
    struct Shard {
        mutable std::shared_mutex mutex;
        std::unordered_map<DeviceKey, DeviceEntry, DeviceKeyHash> entries;
    };
    static constexpr std::size_t kShards = 16;

    Shard& shard_of(const DeviceKey& key);
    const Shard& shard_of(const DeviceKey& key) const;
    // Runs `change` on the key's entry, under its shard's write lock, when the entry carries `own_stop_flag`.
    void update_own(const DeviceKey& key, const StopFlag& own_stop_flag,
                    const std::function<void(DeviceEntry&)>& change);

    std::array<Shard, kShards> m_shards;
    std::atomic<std::uint64_t> m_next_seq{0};

    friend void registry_insert_entry(DeviceRegistry&, DeviceEntry);
    friend std::optional<DeviceRoute> registry_lookup_entry(const DeviceRegistry&, std::string_view, std::string_view);
    friend void registry_set_ready(DeviceRegistry&, std::string_view, std::string_view, DeviceState,
                                   std::optional<std::string>, std::optional<std::string>, const StopFlag&);
    friend void registry_set_failed(DeviceRegistry&, std::string_view, std::string_view, DeviceState, std::string,
                                    const StopFlag&);
    friend void registry_stop_entry(DeviceRegistry&, std::string_view, std::string_view);
    friend void registry_remove_entry(DeviceRegistry&, std::string_view, std::string_view, const StopFlag&);
    friend void registry_remove_matching(DeviceRegistry&, std::string_view, const std::unordered_set<std::string>&);
    friend std::vector<std::pair<std::string, DeviceState>> registry_vendor_states(const DeviceRegistry&,
                                                                                   std::string_view);
    friend std::vector<DeviceSnapshot> registry_snapshot(const DeviceRegistry&);
};

// Gives the entry the next spawn sequence number (1 to 100; the 101st insertion resets every other
// entry to 0 and starts again at 1) and stores it, replacing and releasing an entry of the same key
// without raising its stop flag. Called by the device manager only.
void registry_insert_entry(DeviceRegistry& registry, DeviceEntry entry);

std::optional<DeviceRoute> registry_lookup_entry(const DeviceRegistry& registry, std::string_view vendor,
                                                 std::string_view device_name);

// The device thread's own updates: each acts only on the entry that carries `own_stop_flag`, so a
// thread still cleaning up never touches the entry of a successor started for the same key.
// set_ready replaces app_name and container_name (absent empties) and leaves error alone;
// set_failed sets error and leaves the names alone.
void registry_set_ready(DeviceRegistry& registry, std::string_view vendor, std::string_view device_name,
                        DeviceState state, std::optional<std::string> app_name,
                        std::optional<std::string> container_name, const StopFlag& own_stop_flag);
void registry_set_failed(DeviceRegistry& registry, std::string_view vendor, std::string_view device_name,
                         DeviceState state, std::string error, const StopFlag& own_stop_flag);
void registry_remove_entry(DeviceRegistry& registry, std::string_view vendor, std::string_view device_name,
                           const StopFlag& own_stop_flag);

// The device thread's session record over its entry (the one that carries `own_stop_flag`): ready
// and failed as registry_set_ready and registry_set_failed with their states, remove as
// registry_remove_entry.
std::shared_ptr<device_thread::SessionRecord> registry_record(std::shared_ptr<DeviceRegistry> registry, std::string vendor,
                                                              std::string device_name, StopFlag own_stop_flag);

// Raises the entry's stop flag; the entry stays until its thread removes it.
void registry_stop_entry(DeviceRegistry& registry, std::string_view vendor, std::string_view device_name);

// Removes every `failed` entry of the vendor whose device is not in `present` (all of them when
// `present` is empty).
void registry_remove_matching(DeviceRegistry& registry, std::string_view vendor,
                              const std::unordered_set<std::string>& present);

// (device name, state) of each entry of the vendor, in the map's order.
std::vector<std::pair<std::string, DeviceState>> registry_vendor_states(const DeviceRegistry& registry,
                                                                        std::string_view vendor);

// One copy per entry, in the map's order; shard by shard, so not one atomic picture.
std::vector<DeviceSnapshot> registry_snapshot(const DeviceRegistry& registry);

// The listing object of get_connected_devices: app_name, container_name, device_name, error, state,
// vendor, absent texts as null.
nlohmann::json device_entry_to_json(const DeviceSnapshot& snapshot);

}  // namespace talv::server::device_manager
