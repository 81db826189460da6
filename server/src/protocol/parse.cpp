#include "protocol/parse.hpp"

#include <vector>

namespace talv::server::protocol {
namespace {

constexpr std::size_t kMaxDepth = 127;  // the request object counts as the first level

// The nesting depth of `value`, counted without recursion.
std::size_t depth_of(const nlohmann::json& value) {
    std::size_t deepest = 0;
    std::vector<std::pair<const nlohmann::json*, std::size_t>> pending{{&value, 1}};
    while (!pending.empty()) {
        const auto [node, depth] = pending.back();
        pending.pop_back();
        if (!node->is_structured()) continue;
        deepest = std::max(deepest, depth);
        for (const auto& child : *node) pending.emplace_back(&child, depth + 1);
    }
    return deepest;
}

}  // namespace

// Stand-in until the shared record reader lands: the shape and the limits, without the exact
// fault texts and without the positional form.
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
    if (depth_of(value) > kMaxDepth) return malformed("recursion limit exceeded");
    if (!value.is_object() || !value.contains("id") || !value["id"].is_string() || !value.contains("op") ||
        !value["op"].is_string()) {
        return malformed("not a request");
    }
    WsRequest request{value["id"].get<std::string>(), value["op"].get<std::string>(),
                      value.contains("params") ? std::move(value["params"]) : nlohmann::json()};
    if (request.op.empty()) return tl::unexpected(WsErrorDetail{"PROTO_INVALID_OP", "缺少操作类型", std::nullopt});
    return request;
}

}  // namespace talv::server::protocol
