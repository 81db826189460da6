#pragma once
// The request reader: one frame's text to a WsRequest, or the error detail the connection answers
// with (id and op "unknown"). Strict: exactly the keys id, op and params (others skipped), each
// once; the positional form [id, op, params?]; nesting at most 127 levels; lone surrogate escapes
// refused, so every text kept is valid UTF-8.

#include <string_view>

#include <tl/expected.hpp>

#include "protocol/messages.hpp"

namespace talv::server::protocol {

// PROTO_MALFORMED_REQUEST "无法解析请求: {fault} at line L column C", or PROTO_INVALID_OP
// "缺少操作类型" for an empty op.
tl::expected<WsRequest, WsErrorDetail> parse_request(std::string_view text);

}  // namespace talv::server::protocol
