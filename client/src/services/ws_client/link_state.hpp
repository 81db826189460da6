#pragma once
// The shared record through which the sidecar link tells the rest of the client what it knows:
// the link status, the USB keys the sidecar reports ready, whether a UKey user PIN was verified,
// and the soft-identity PIN cache that the HTTP API keeps. One per process, shared by reference.

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "codec/secret.hpp"

namespace talv::crypto {
struct Sm2PrivateKey;
}  // namespace talv::crypto

namespace talv::services::ws_client {

// A token on both sides of the protocol: the vendor its library was loaded under and the device
// name that library reports. Equality compares both, byte for byte.
struct DeviceKey {
    std::string vendor;
    std::string device_name;
    friend bool operator==(const DeviceKey&, const DeviceKey&) = default;
};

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
// nothing awaits while holding the lock.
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
        std::unique_lock lock(m_mutex);
        m_value = std::move(value);
        ++m_version;
    }
    template <class F>
    void modify(F&& edit) {
        std::unique_lock lock(m_mutex);
        edit(m_value);
        ++m_version;
    }

private:
    mutable std::shared_mutex m_mutex;
    T m_value{};
    std::uint64_t m_version = 0;
};

// Whose PINs a cached PIN or a verified key are: the Origin header of the requests they were given
// for, exactly as sent, or none for the requests that sent none (programs on this machine). What a
// page's PIN unlocked unlocks nothing for another origin. The opaque origin "null" keeps nothing:
// every one of its requests asks.
struct PinScope {
    std::optional<std::string_view> origin;
    bool keeps_nothing() const { return origin && *origin == "null"; }
};
inline PinScope pin_scope_of(const std::optional<std::string>& origin) {
    return origin ? PinScope{std::string_view(*origin)} : PinScope{};
}

// A soft PIN cache key: the scope's origin and the identity's key (name, U+001F, algorithm name).
struct ScopedPinKey {
    std::optional<std::string> origin;
    std::string identity;
};
// The same key as a lookup holds it, without building a text: name and algorithm apart.
struct ScopedPinKeyView {
    std::optional<std::string_view> origin;
    std::string_view name;
    std::string_view alg;
};
struct ScopedPinKeyHash {
    using is_transparent = void;
    std::size_t operator()(const ScopedPinKey& key) const noexcept;
    std::size_t operator()(const ScopedPinKeyView& key) const noexcept;
};
struct ScopedPinKeyEqual {
    using is_transparent = void;
    bool operator()(const ScopedPinKey& a, const ScopedPinKey& b) const noexcept;
    bool operator()(const ScopedPinKeyView& a, const ScopedPinKey& b) const noexcept;
    bool operator()(const ScopedPinKey& a, const ScopedPinKeyView& b) const noexcept { return (*this)(b, a); }
};
// Whether `key` is the identity (name, alg), whatever its scope.
bool same_identity(const ScopedPinKey& key, std::string_view name, std::string_view alg) noexcept;

template <class T>
using ScopedPinMap = std::unordered_map<ScopedPinKey, T, ScopedPinKeyHash, ScopedPinKeyEqual>;

// Soft PIN cache: one trimmed PIN per scope and identity. No expiry.
// Behind a plain mutex: each operation is one map operation and nothing awaits while holding it
// (state/pin_cache.hpp).
// Beside a PIN, the sealed key it last opened (row id, sealed text) and that key in the clear,
// and for an SM2 key the signing key read from it once it signed.
struct OpenedKey {
    std::string row_id;
    std::string sealed;
    codec::SecretString key;
    std::shared_ptr<const crypto::Sm2PrivateKey> sm2_signing_key;
};
struct PinCache {
    std::mutex mutex;
    ScopedPinMap<codec::SecretString> pins;
    ScopedPinMap<OpenedKey> opened_keys;  // same keys; never without the PIN
};

// The USB keys whose user PIN the sidecar accepted on the current connection, with the scope it
// was typed for. Kept per device: the sidecar forgets a verification when its key is removed or
// the connection ends, and a token may end its login by itself.
class VerifiedDevices {
public:
    bool contains(const DeviceKey& key, PinScope scope) const;
    // Nothing for a scope that keeps nothing.
    void insert(const DeviceKey& key, PinScope scope);
    // The key in every scope; true when it was there.
    bool erase(const DeviceKey& key);
    // Every key of that device name, whatever its vendor and scope; true when any was there.
    bool erase_device(std::string_view device_name);
    // True when any key was there.
    bool clear();

private:
    struct Verified {
        DeviceKey key;
        std::optional<std::string> origin;
    };
    mutable std::mutex m_mutex;
    std::vector<Verified> m_keys;
};

struct LinkState {
    Watched<LinkStatus> link_status;
    Watched<UkeyDeviceState> device_state;
    PinCache pin_cache;
    VerifiedDevices ukey_pin_verified;
};

// Connecting with no retry and no message, no devices, empty cache, flag false. Cannot fail.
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

// Set by the UKey PIN guard once the sidecar accepted the PIN for that key, in the scope it was
// typed for (none: requests without an Origin).
bool is_ukey_pin_verified(const LinkState& link, const DeviceKey& key, PinScope scope = {});
void set_ukey_pin_verified(LinkState& link, const DeviceKey& key, PinScope scope = {});
// One key in every scope (a refusal that says the token no longer holds the login); returns
// whether it was set in any.
bool clear_ukey_pin_verified(LinkState& link, const DeviceKey& key);
// Every key named `device_name` (its device_removed event); returns whether any was set.
bool clear_ukey_pin_verified_for_device(LinkState& link, std::string_view device_name);
// Every key (the sidecar connection lost or renewed, the GUI's PIN test); returns whether any was set.
bool clear_all_ukey_pin_verified(LinkState& link);

}  // namespace talv::services::ws_client
