#include <gtest/gtest.h>

#include <string>

#include "protocol/parse.hpp"

namespace {

using talv::server::protocol::parse_request;

// Nesting counted from the request object itself.
std::string nested_request(int depth) {
    std::string params;
    for (int i = 1; i < depth; ++i) params += "[";
    for (int i = 1; i < depth; ++i) params += "]";
    return R"({"id":"1","op":"x","params":)" + (depth > 1 ? params : std::string("null")) + "}";
}

TEST(ParseRequest, NestingLimit) {
    auto deepest = parse_request(nested_request(127));
    ASSERT_TRUE(deepest.has_value()) << deepest.error().message;
    auto deeper = parse_request(nested_request(128));
    ASSERT_FALSE(deeper.has_value());
    EXPECT_EQ(deeper.error().code, "PROTO_MALFORMED_REQUEST");
    EXPECT_TRUE(deeper.error().message.starts_with("无法解析请求: recursion limit exceeded")) << deeper.error().message;
}

TEST(ParseRequest, ShapeAndEmptyOp) {
    auto read = parse_request(" {\"op\":\"get_vendors\",\"id\":\"\\u4e2d\"}\n");
    ASSERT_TRUE(read.has_value());
    EXPECT_EQ(read->id, "中");
    EXPECT_EQ(read->op, "get_vendors");
    EXPECT_TRUE(read->params.is_null());
    auto empty_op = parse_request(R"({"id":"1","op":""})");
    ASSERT_FALSE(empty_op.has_value());
    EXPECT_EQ(empty_op.error().code, "PROTO_INVALID_OP");
    EXPECT_EQ(empty_op.error().message, "缺少操作类型");
    // A lone surrogate never becomes a kept text.
    EXPECT_FALSE(parse_request(R"({"id":"\ud800","op":"x"})").has_value());
    EXPECT_EQ(parse_request("").error().code, "PROTO_MALFORMED_REQUEST");
}

}  // namespace
