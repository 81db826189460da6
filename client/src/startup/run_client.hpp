#pragma once
// The whole life of the client program on its main thread: start-up in a fixed order, the GUI
// until the user quits, then the shutdown in a fixed order. Every path returns normally, with the
// program's exit code: 0, but 1 when the start is refused (another user's program holds the API
// port, the data folder is not private) or a background task ended the client for an error (an
// address of the API that could not be bound).

#include <cstdint>
#include <filesystem>
#include <optional>

#include "startup/hooks.hpp"

namespace talv::startup {

inline constexpr std::uint16_t kApiPort = 10580;

int run_client(const ClientHooks& hooks);

// The sidecar folder: "server" in the first place of `search` where an entry of that name exists,
// of whatever kind; none when neither has one.
std::optional<std::filesystem::path> locate_sidecar_dir(const SidecarSearch& search);
// Beside this executable, then the folder it was built in.
SidecarSearch default_sidecar_search();

// Sets the toolkit's software-rendering variable unless it is present (even empty).
void choose_software_renderer();

}  // namespace talv::startup
