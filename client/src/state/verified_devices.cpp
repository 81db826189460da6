/*
 * Keeps a flat list of device and origin pairs behind one mutex. Lookups and inserts turn away
 * scopes that keep nothing, then match both parts; the erasing calls ignore the origin.
 */
#include "state/verified_devices.hpp"

#include <algorithm>

namespace talv::state {

// Compares origins alone: the client's PIN test has none, just like the local programs, so callers
// must check keeps() first or the two would match.
bool VerifiedDevices::holds(const DeviceKey& key, PinScope scope) const {
    return std::any_of(m_keys.begin(), m_keys.end(), [&](const Verified& verified) {
        return verified.key == key && verified.origin == scope.origin();
    });
}

bool VerifiedDevices::contains(const DeviceKey& key, PinScope scope) const {
    if (!scope.keeps()) return false;
    std::lock_guard lock(m_mutex);
    return holds(key, scope);
}

void VerifiedDevices::insert(const DeviceKey& key, PinScope scope) {
    if (!scope.keeps()) return;
    std::lock_guard lock(m_mutex);
    if (holds(key, scope)) return;
    const auto origin = scope.origin();
    // The scope only views the request's text, so the row needs its own copy.
    m_keys.push_back(Verified{key, origin ? std::optional<std::string>(*origin) : std::nullopt});
}

bool VerifiedDevices::erase(const DeviceKey& key) {
    std::lock_guard lock(m_mutex);
    return std::erase_if(m_keys, [&](const Verified& verified) { return verified.key == key; }) > 0;
}

bool VerifiedDevices::erase_device(std::string_view device_name) {
    std::lock_guard lock(m_mutex);
    return std::erase_if(m_keys, [&](const Verified& verified) { return verified.key.device_name == device_name; }) > 0;
}

bool VerifiedDevices::clear() {
    std::lock_guard lock(m_mutex);
    const bool any = !m_keys.empty();
    m_keys.clear();
    return any;
}

}  // namespace talv::state
