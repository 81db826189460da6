// Sidecar configuration reader: any text gives a configuration or one error text, never a crash,
// and the same text always gives the same answer.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "config/config.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    auto first = talv::server::config::parse_app_config(text);
    auto second = talv::server::config::parse_app_config(text);
    if (first.has_value() != second.has_value()) std::abort();
    if (!first) {
        if (first.error().empty() || first.error() != second.error()) std::abort();
        return 0;
    }
    if (first->server.port != second->server.port || first->log.path != second->log.path) std::abort();
    return 0;
}
