#pragma once
// The tray event channel: the tray thread tells the GUI that the user chose Quit (or, one day,
// asked to show the main window). Start-up parks the receiving end here for the GUI.

#include <cstddef>
#include <memory>

#include "utils/async_mutex.hpp"
#include "utils/channel.hpp"

namespace talv::utils {

enum class TrayEvent { Quit, Wake };

inline constexpr std::size_t kTrayChannelCapacity = 16;

using TraySender = ChannelSender<TrayEvent>;
using TrayReceiver = ChannelReceiver<TrayEvent>;
using ParkedTrayReceiver = Locked<TrayReceiver>;

// A new tray event channel of capacity 16.
std::pair<TraySender, TrayReceiver> make_tray_channel();

// Parks the receiver for the GUI; filled at most once, a second receiver is dropped.
void park_tray_receiver(TrayReceiver receiver);
// The parked receiver behind its asynchronous lock, or null while nothing is parked.
std::shared_ptr<ParkedTrayReceiver> parked_tray_receiver();

}  // namespace talv::utils
