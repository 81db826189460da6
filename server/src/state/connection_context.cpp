/*
 * Drops remembered PIN verifications from a connection's state, either those of one removed device
 * or all of them along with the current application and container.
 */
#include "state/connection_context.hpp"

namespace talv::server {

void forget_removed_device_pins(std::set<PinVerification>& pin_verified, std::string_view vendor, std::string_view device_name) {
    std::erase_if(pin_verified, [&](const PinVerification& entry) {
        return entry.vendor == vendor && entry.device_name == device_name;
    });
}

void clear_connection_context(ConnectionContext& context) {
    context.pin_verified.clear();
    context.app_name.reset();
    context.container_name.reset();
}

}  // namespace talv::server
