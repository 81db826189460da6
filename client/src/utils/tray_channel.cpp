#include "utils/tray_channel.hpp"

namespace talv::utils {

std::pair<TraySender, TrayReceiver> make_tray_channel() {
    return make_bounded_channel<TrayEvent>(kTrayChannelCapacity);
}

}  // namespace talv::utils
