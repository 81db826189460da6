/*
 * Picks a container by first match, so the order of the tests is the rule: a command with
 * application "A" and no container gives NotChosen even while the session has a current container.
 */
#include "device_thread/container_target.hpp"

namespace talv::server::device_thread {

ContainerTarget resolve_container_target(const std::optional<std::string>& command_app,
                                         const std::optional<std::string>& command_container,
                                         const DeviceSession& session) {
    if (command_container) return ContainerTarget::named(*command_container);
    if (command_app) return ContainerTarget::not_chosen();
    if (session.current_container) return ContainerTarget::named(*session.current_container);
    return ContainerTarget::missing();
}

}  // namespace talv::server::device_thread
