#pragma once
// The tray as start-up sees it: started with the tray event channel's sender, stopped by Exit.

#include <memory>
#include <string>

#include <tl/expected.hpp>

#include "startup/hooks.hpp"

namespace talv::tray {

tl::expected<std::unique_ptr<startup::TrayProxy>, std::string> start_tray_for_client(utils::TraySender sender);

// Start-up's seams filled with the tray thread and the Qt GUI.
startup::ClientHooks desktop_hooks();

}  // namespace talv::tray
