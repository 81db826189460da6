/*
 * Creates the bounded channel that carries TrayEvent values between its two ends.
 */
#include "utils/tray_channel.hpp"

namespace talv::utils {

std::pair<TraySender, TrayReceiver> make_tray_channel() {
    return async::make_bounded_channel<TrayEvent>(kTrayChannelCapacity);
}

}  // namespace talv::utils
