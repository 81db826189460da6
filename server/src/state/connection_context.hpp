#pragma once
// What one connection keeps between its requests: its current application and container, and the
// tokens and applications whose user PIN it has verified. The connection loop owns it; the
// dispatcher reads it and changes it with each reply.

#include <compare>
#include <optional>
#include <set>
#include <string>
#include <string_view>

namespace talv::server {

struct PinVerification {
    std::string vendor;
    std::string device_name;
    std::string app_name;
    auto operator<=>(const PinVerification&) const = default;
};

// Owned by its connection's task alone.
struct ConnectionContext {
    std::optional<std::string> app_name;
    std::optional<std::string> container_name;
    std::set<PinVerification> pin_verified;
};

// Removes every verification of (vendor, device_name), whatever its application.
void forget_removed_device_pins(std::set<PinVerification>& pin_verified, std::string_view vendor, std::string_view device_name);
void clear_connection_context(ConnectionContext& context);

}  // namespace talv::server
