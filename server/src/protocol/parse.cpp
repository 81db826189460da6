#include "protocol/parse.hpp"

namespace talv::server::protocol {

// Stand-in until the shared record reader lands: the shape without the exact fault texts.
tl::expected<WsRequest, WsErrorDetail> parse_request(std::string_view text) {
    const auto malformed = [](std::string what) {
        return tl::unexpected(WsErrorDetail{"PROTO_MALFORMED_REQUEST", "无法解析请求: " + what, std::nullopt});
    };
    nlohmann::json value;
    try {
        value = nlohmann::json::parse(text);
    } catch (const nlohmann::json::exception& error) {
        return malformed(error.what());
    }
    if (!value.is_object() || !value.contains("id") || !value["id"].is_string() || !value.contains("op") ||
        !value["op"].is_string()) {
        return malformed("not a request");
    }
    WsRequest request{value["id"].get<std::string>(), value["op"].get<std::string>(),
                      value.contains("params") ? value["params"] : nlohmann::json()};
    if (request.op.empty()) return tl::unexpected(WsErrorDetail{"PROTO_INVALID_OP", "缺少操作类型", std::nullopt});
    return request;
}

}  // namespace talv::server::protocol
