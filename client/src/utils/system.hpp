#pragma once
// The machine's unique identifier: the systemd/D-Bus machine ID, behind a source tests can replace.

#include <functional>
#include <string>

#include <tl/expected.hpp>

namespace talv::utils {

// Gives the identifier text, or a description of why it cannot be read.
using MachineIdSource = std::function<tl::expected<std::string, std::string>()>;

// /etc/machine-id, else /var/lib/dbus/machine-id: the first line of the file, which must not be empty.
MachineIdSource system_machine_id_source();

// The identifier; failure: "获取机器UID失败: {}" (also logged as an error).
tl::expected<std::string, std::string> machine_uid(const MachineIdSource& source = system_machine_id_source());

}  // namespace talv::utils
