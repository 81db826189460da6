#pragma once
// The container a container-bound operation addresses. The session's own container counts only
// while the requesting connection has not opened an application of its own; once it has, it must
// open a container too.

#include <optional>
#include <string>

#include "device_thread/session.hpp"

namespace talv::server::device_thread {

struct ContainerTarget {
    enum class Kind { Named, NotChosen, Missing };
    Kind kind = Kind::Missing;
    std::string name;  // with Named

    static ContainerTarget named(std::string name) { return {Kind::Named, std::move(name)}; }
    static ContainerTarget not_chosen() { return {Kind::NotChosen, {}}; }
    static ContainerTarget missing() { return {Kind::Missing, {}}; }
    bool operator==(const ContainerTarget&) const = default;
};

// With the command's application: its container when it names one, else NotChosen. Without: the
// command's container, else the session's current one, else Missing.
ContainerTarget resolve_container_target(const std::optional<std::string>& command_app,
                                         const std::optional<std::string>& command_container,
                                         const DeviceSession& session);

}  // namespace talv::server::device_thread
