#pragma once
// The tray event channel: the tray thread tells the GUI that the user chose Quit (or, one day,
// asked to show the main window). Start-up hands the receiving end to the GUI.

#include <cstddef>
#include <memory>

#include "async/channel.hpp"

namespace talv::utils {

enum class TrayEvent { Quit, Wake };

inline constexpr std::size_t kTrayChannelCapacity = 16;

using TraySender = async::ChannelSender<TrayEvent>;
using TrayReceiver = async::ChannelReceiver<TrayEvent>;

// A new tray event channel of capacity 16.
std::pair<TraySender, TrayReceiver> make_tray_channel();

}  // namespace talv::utils
