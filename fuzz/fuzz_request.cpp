// Sidecar request reader: any frame gives a request or an error detail, never a crash; a request it
// reads has a non-empty op, and its answer can always be written.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "protocol/parse.hpp"
#include "protocol/serialize.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace talv::server::protocol;
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    auto request = parse_request(text);
    if (!request) {
        if (request.error().code.empty() || request.error().message.empty()) std::abort();
        return 0;
    }
    if (request->op.empty()) std::abort();
    const WsResponse echo{request->id, request->op, true, request->params, std::nullopt, std::nullopt};
    if (!serialize_ws_response(echo)) std::abort();
    return 0;
}
