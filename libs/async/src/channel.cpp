#include "async/channel.hpp"

#include <boost/asio/io_context.hpp>

namespace talv::async {

boost::asio::any_io_executor channel_executor() {
    // Deliberately never destroyed: channel ends may be released during static destruction or by
    // detached threads after the runtime is gone, and each needs its context's service alive.
    static auto* const context = new boost::asio::io_context(1);
    return context->get_executor();
}

}  // namespace talv::async
