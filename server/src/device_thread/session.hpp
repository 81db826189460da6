#pragma once
// A token's session, owned by its device thread: the device handle, every application and
// container opened on it, and the names the thread chose at set-up. Nothing else touches it, so
// it needs no lock; handlers get it for the length of one operation.

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <unordered_map>

#include "vekta/skf_abi.h"

namespace talv::server::device_thread {

// (application name, container name), compared byte for byte.
struct ContainerKey {
    std::string app_name;
    std::string container_name;
    bool operator==(const ContainerKey&) const = default;
};

struct ContainerKeyHash {
    std::size_t operator()(const ContainerKey& key) const noexcept {
        const std::size_t app = std::hash<std::string>{}(key.app_name);
        return app ^ (std::hash<std::string>{}(key.container_name) + 0x9e3779b97f4a7c15ULL + (app << 6) + (app >> 2));
    }
};

struct DeviceSession {
    std::optional<DEVHANDLE> device_handle;  // taken out (and disconnected) by the clean-up
    std::string device_name;
    std::string vendor;
    std::string current_app;                       // empty until set-up opened one; never changed after
    std::optional<std::string> current_container;  // the set-up's container, or the one made for gen_keypair
    // Every handle here came from this thread and is still open; the maps only grow.
    std::unordered_map<std::string, HAPPLICATION> opened_apps;
    std::unordered_map<ContainerKey, HCONTAINER, ContainerKeyHash> opened_containers;
};

}  // namespace talv::server::device_thread
