#pragma once
// What the client says to the person at the desk outside its log (which nobody reads when the
// client was started from the desktop or at login): a window's title and its text.

#include <cstddef>
#include <string>
#include <utility>

#include "async/channel.hpp"

namespace talv::utils {

struct UserNotice {
    std::string title;
    std::string text;
};

// Notices for the running GUI, sent from any thread; start-up hands the receiving end to the GUI,
// which shows each one.
inline constexpr std::size_t kNoticeChannelCapacity = 4;
using NoticeSender = async::ChannelSender<UserNotice>;
using NoticeReceiver = async::ChannelReceiver<UserNotice>;
inline std::pair<NoticeSender, NoticeReceiver> make_notice_channel() {
    return async::make_bounded_channel<UserNotice>(kNoticeChannelCapacity);
}

}  // namespace talv::utils
