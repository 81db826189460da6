#pragma once
// Where the client keeps its data: the one place that reads the data-directory setting.

#include <filesystem>
#include <string>
#include <vector>

#include <tl/expected.hpp>

namespace talv::utils {

// The identity database file: "data.db" in the folder named by TALV_DATA_DIR when that variable
// is valid UTF-8 and holds more than white space (its value used exactly as given), else in
// "talv-client" under the local application-data folder. Creates no folder, touches no file.
// Error: "无法获取本地数据目录" when the local application-data folder cannot be determined.
tl::expected<std::filesystem::path, std::string> resolve_database_path();

// Refuses what another user could read or replace, as ssh refuses such key files: the database
// file `database` or its folder when owned by a user other than this one or root, or writable by
// group or others. One that does not exist passes (the store makes them owner-only). The error
// names the path and the reason: "<path> 属于其他用户 (uid N)", "<path> 可被组或其他用户写入 (权限 0NNN)".
tl::expected<void, std::string> check_data_private(const std::filesystem::path& database);

// The lock file that lets one client at a time run for the user on this machine: "instance.lock"
// in "talv-client" under the user's runtime folder ($XDG_RUNTIME_DIR) when there is one, else
// under the local application-data folder, beside the logs. A home folder shared by several
// machines (NFS) would otherwise let one machine's client lock out another's. TALV_DATA_DIR does
// not move it: a client with a moved database still contends for the same API port, tray and
// sidecar. Error: "无法获取本地数据目录".
tl::expected<std::filesystem::path, std::string> instance_lock_path();

// Every place a client of this user on this machine may keep its lock, started with or without a
// runtime folder: under $XDG_RUNTIME_DIR (else the system's usual one, /run/user/<uid>), and beside
// the logs. The one instance_lock_path() gives is among them.
std::vector<std::filesystem::path> instance_lock_places();

}  // namespace talv::utils
