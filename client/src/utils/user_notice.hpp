#pragma once
// What the client says to the person at the desk outside its log (which nobody reads when the
// client was started from the desktop or at login): a window's title and its text.

#include <string>

namespace talv::utils {

struct UserNotice {
    std::string title;
    std::string text;
};

}  // namespace talv::utils
