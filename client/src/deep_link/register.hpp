#pragma once
// Registers the client, for the current user, as the handler of talv:// links: a desktop entry
// under $XDG_DATA_HOME/applications naming the scheme, and the scheme's default in
// $XDG_CONFIG_HOME/mimeapps.list. A link then starts the client with the link as its argument.

#include <filesystem>
#include <string>
#include <string_view>

#include <tl/expected.hpp>

namespace talv::deep_link {

inline constexpr std::string_view kDesktopFileName = "talv-client.desktop";
inline constexpr std::string_view kSchemeMimeType = "x-scheme-handler/talv";

// The Exec= value for `executable`: the path quoted and escaped by the Desktop Entry rules, so no
// character in it can change the command, then the link's field code.
std::string exec_line(std::string_view executable);

// The whole desktop entry for `executable`.
std::string desktop_entry(std::string_view executable);

// `existing` (the current mimeapps.list, maybe empty) with the scheme's default set to our entry
// under [Default Applications]; every other line kept as it was.
std::string with_scheme_default(std::string_view existing);

// Writes both files (each through a temporary file and a rename, into folders made owner-only; a
// file that is a symbolic link of this user is written at the link's target, with its mode kept
// but never writable by group or others). The error carries the errno.
struct RegisterError {
    int code;
    std::string what;
};
tl::expected<void, RegisterError> write_registration(const std::filesystem::path& data_home,
                                                     const std::filesystem::path& config_home,
                                                     std::string_view executable);

// Registers for the running executable and logs the outcome (target talv_client::deep_link);
// never fails from the caller's view.
void register_url_scheme();

}  // namespace talv::deep_link
