#pragma once
// Well-known folders of the current user and of the running program.
// On Windows these come from the known-folder API and GetModuleFileName; here from XDG and /proc.

#include <filesystem>
#include <optional>
#include <string>
#include <system_error>

#include <tl/expected.hpp>

namespace platform {

// The per-user local application-data folder: $XDG_DATA_HOME when it is an absolute path,
// else $HOME/.local/share. Empty when neither can be determined.
std::optional<std::filesystem::path> local_data_dir();

// The per-user configuration folder: $XDG_CONFIG_HOME when absolute, else $HOME/.config.
std::optional<std::filesystem::path> config_dir();

// The user's runtime folder on this machine (local, never shared with another machine, emptied at
// logout): $XDG_RUNTIME_DIR when absolute; none when it is not set.
std::optional<std::filesystem::path> runtime_dir();

// The directory holding the running executable (resolved from /proc/self/exe).
tl::expected<std::filesystem::path, std::error_code> executable_dir();

// The running executable's full path.
tl::expected<std::filesystem::path, std::error_code> executable_path();

// Creates `dir` and any missing parents; every folder this call creates gets mode 0700.
// An existing folder keeps its mode (never widened, never narrowed); a non-directory in the way fails.
tl::expected<void, std::error_code> create_private_dir(const std::filesystem::path& dir);

}  // namespace platform
