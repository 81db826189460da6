#include "utils/tray_channel.hpp"

#include <mutex>

namespace talv::utils {
namespace {

struct TraySlot {
    std::mutex mutex;
    std::shared_ptr<ParkedTrayReceiver> receiver;
};

TraySlot& slot() {
    static auto* const instance = new TraySlot();
    return *instance;
}

}  // namespace

std::pair<TraySender, TrayReceiver> make_tray_channel() {
    return async::make_bounded_channel<TrayEvent>(kTrayChannelCapacity);
}

void park_tray_receiver(TrayReceiver receiver) {
    auto& s = slot();
    std::lock_guard lock(s.mutex);
    if (!s.receiver) s.receiver = std::make_shared<ParkedTrayReceiver>(std::in_place, std::move(receiver));
}

std::shared_ptr<ParkedTrayReceiver> parked_tray_receiver() {
    auto& s = slot();
    std::lock_guard lock(s.mutex);
    return s.receiver;
}

}  // namespace talv::utils
