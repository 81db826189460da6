#pragma once
// The tray event channel: the tray thread tells the GUI that the user chose Quit (or, one day,
// asked to show the main window). Start-up parks the receiving end here for the GUI.

#include <cstddef>
#include <memory>

#include "async/async_mutex.hpp"
#include "async/channel.hpp"

namespace talv::utils {

enum class TrayEvent { Quit, Wake };

inline constexpr std::size_t kTrayChannelCapacity = 16;

using TraySender = async::ChannelSender<TrayEvent>;
using TrayReceiver = async::ChannelReceiver<TrayEvent>;
using ParkedTrayReceiver = async::Locked<TrayReceiver>;

// A new tray event channel of capacity 16.
std::pair<TraySender, TrayReceiver> make_tray_channel();

// Parks the receiver for the GUI; filled at most once, a second receiver is dropped.
void park_tray_receiver(TrayReceiver receiver);
// The parked receiver behind its asynchronous lock, or null while nothing is parked.
std::shared_ptr<ParkedTrayReceiver> parked_tray_receiver();

}  // namespace talv::utils
