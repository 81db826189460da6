#pragma once
// The shared record through which the sidecar link tells the rest of the client what it knows:
// the link status, the USB keys the sidecar reports ready, which UKey user PINs were verified. One
// per process, shared by reference.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "async/notices.hpp"
#include "state/device_key.hpp"
#include "state/verified_devices.hpp"

namespace talv::services::ws_client {

using DeviceKey = state::DeviceKey;

// `DeviceKey { vendor: "…", device_name: "…" }`, the form log lines use.
std::string debug_string(const DeviceKey& key);

struct UkeyDeviceState {
    std::vector<DeviceKey> ready_devices;       // in the sidecar's order
    std::optional<DeviceKey> selected_device;   // the token the GUI's PIN test works on
    bool inserted = false;                      // the last stored list was non-empty
};

enum class ConnectionState : std::uint8_t { Connected = 0, Connecting = 1, Disconnected = 2, SidecarDown = 3 };

struct LinkStatus {
    ConnectionState connection_state = ConnectionState::Connecting;
    std::optional<std::uint64_t> retry_in_secs;
    std::optional<std::string> status_message;
};

// A value behind a reader-writer lock with a version that every write bumps. Readers take copies;
// nothing awaits while holding the lock. Whoever waits for a change subscribes to its change notice,
// told after every write, instead of looking again and again.
template <class T>
class Watched {
public:
    T read() const {
        std::shared_lock lock(m_mutex);
        return m_value;
    }
    std::uint64_t version() const {
        std::shared_lock lock(m_mutex);
        return m_version;
    }
    void replace(T value) {
        {
            std::unique_lock lock(m_mutex);
            m_value = std::move(value);
            ++m_version;
        }
        m_changes.notify();
    }
    template <class F>
    void modify(F&& edit) {
        {
            std::unique_lock lock(m_mutex);
            edit(m_value);
            ++m_version;
        }
        m_changes.notify();
    }
    // Runs `notice` on the writing thread after every write from now on, until the handle goes.
    [[nodiscard]] async::Notices::Handle on_change(std::function<void()> notice) {
        return m_changes.subscribe(std::move(notice));
    }

private:
    mutable std::shared_mutex m_mutex;
    T m_value{};
    std::uint64_t m_version = 0;
    async::Notices m_changes;
};

struct LinkState {
    Watched<LinkStatus> link_status;
    Watched<UkeyDeviceState> device_state;
    // Set by the UKey PIN guard once the sidecar accepted the PIN for a key, in the scope it was
    // typed for; cleared for a key whose token no longer holds the login, for a device removed, and
    // for every key when the sidecar connection is lost or renewed and by the GUI's PIN test.
    state::VerifiedDevices ukey_pin_verified;
};

// Connecting with no retry and no message, no devices, no verified keys. Cannot fail.
std::shared_ptr<LinkState> new_link_state();

void set_link_status(LinkState& link, LinkStatus status);
LinkStatus read_link_status(const LinkState& link);

// Replaces the ready list and `inserted`; keeps the selection when the new list holds an equal
// key, else selects the first entry; `inserted` false clears the selection.
void store_device_list(LinkState& link, std::vector<DeviceKey> devices, bool inserted);
// Drops the entry of that vendor and device name (and the selection when it is that key): two
// vendors' keys may share a name. Without a vendor (an event that names none) every entry of that
// name goes. `inserted` turns false only when nothing is left.
void remove_device_from_state(LinkState& link, std::string_view device_name,
                              std::optional<std::string_view> vendor = std::nullopt);
// A copy of the device state taken under the read lock.
UkeyDeviceState read_device_state(const LinkState& link);
// One entry of a get_connected_devices answer: a key only for an object whose `state` is exactly
// "ready" and whose `vendor` and `device_name` are strings.
std::optional<DeviceKey> keep_ready_device(const nlohmann::json& entry);

}  // namespace talv::services::ws_client
