/*
 * Keeps the device list, the selection and the link status that the rest of the client reads. Each
 * change of the devices is made in one `modify` call that adjusts list, selection and `inserted`
 * together, so a copy read meanwhile holds either the old set or the new one. The link status is
 * replaced whole. Entries of a sidecar answer become keys through a filter that drops what does
 * not fit instead of failing.
 */
#include "services/ws_client/link_state.hpp"

#include <algorithm>

#include <nlohmann/json.hpp>

namespace talv::services::ws_client {

std::string debug_string(const DeviceKey& key) {
    // Quoted like a debug dump so an empty or odd name stays visible in the log.
    auto quote = [](std::string_view text) {
        std::string out = "\"";
        for (char c : text) {
            if (c == '"' || c == '\\') out += '\\';
            out += c;
        }
        out += '"';
        return out;
    };
    return "DeviceKey { vendor: " + quote(key.vendor) + ", device_name: " + quote(key.device_name) + " }";
}

std::shared_ptr<LinkState> new_link_state() { return std::make_shared<LinkState>(); }

void set_link_status(LinkState& link, LinkStatus status) { link.link_status.replace(std::move(status)); }

LinkStatus read_link_status(const LinkState& link) { return link.link_status.read(); }

void store_device_list(LinkState& link, std::vector<DeviceKey> devices, bool inserted) {
    link.device_state.modify([&](UkeyDeviceState& state) {
        auto previous = std::move(state.selected_device);
        state.ready_devices = std::move(devices);
        state.inserted = inserted;
        // Moving out of an optional leaves it engaged with a moved-from key, so it has to be
        // emptied here; with `inserted` false that is also the final result.
        state.selected_device.reset();
        if (!inserted) return;
        const auto& list = state.ready_devices;
        // Equality is tested against the new list: with B selected, [A, B] keeps B, while [A, C]
        // selects A and an empty list selects nothing.
        if (previous && std::find(list.begin(), list.end(), *previous) != list.end()) {
            state.selected_device = std::move(previous);
        } else if (!list.empty()) {
            state.selected_device = list.front();
        }
    });
}

void remove_device_from_state(LinkState& link, std::string_view device_name, std::optional<std::string_view> vendor) {
    const auto removed = [&](const DeviceKey& key) {
        return key.device_name == device_name && (!vendor || key.vendor == *vendor);
    };
    link.device_state.modify([&](UkeyDeviceState& state) {
        // No remaining entry takes the dropped one's place; the selection stays empty until a
        // later store_device_list picks one.
        if (state.selected_device && removed(*state.selected_device)) state.selected_device.reset();
        std::erase_if(state.ready_devices, removed);
        if (state.ready_devices.empty()) state.inserted = false;
    });
}

UkeyDeviceState read_device_state(const LinkState& link) { return link.device_state.read(); }

std::optional<DeviceKey> keep_ready_device(const nlohmann::json& entry) {
    if (!entry.is_object()) return std::nullopt;
    auto state = entry.find("state");
    // The type test has to come before get_ref, which throws when the value is not a string.
    if (state == entry.end() || !state->is_string() || state->get_ref<const std::string&>() != "ready") {
        return std::nullopt;
    }
    auto vendor = entry.find("vendor");
    if (vendor == entry.end() || !vendor->is_string()) return std::nullopt;
    auto name = entry.find("device_name");
    if (name == entry.end() || !name->is_string()) return std::nullopt;
    return DeviceKey{vendor->get<std::string>(), name->get<std::string>()};
}

}  // namespace talv::services::ws_client
