#pragma once
// The USB keys whose user PIN the sidecar accepted on the current connection, each with the scope
// it was typed for. Kept per device: the sidecar forgets a verification when its key is removed or
// the connection ends, and a token may end its login by itself. Any thread may call it.

#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "state/device_key.hpp"
#include "state/pin_scope.hpp"

namespace talv::state {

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
    bool holds(const DeviceKey& key, PinScope scope) const;  // under the lock

    mutable std::mutex m_mutex;
    std::vector<Verified> m_keys;
};

}  // namespace talv::state
