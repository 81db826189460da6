/*
 * Pins what parse_request makes of a raw text frame: a request with id, op and params, or an error
 * with a code and a message. Refused frames are compared down to the line and column in the
 * message, while accepted ones show what is let through, such as an unknown key or absent params.
 * Both tests build deep nesting with the same helper, which holds the depth limit from either
 * side.
 */
#include <gtest/gtest.h>

#include <string>

#include "protocol/parse.hpp"

namespace {

using talv::server::protocol::parse_request;

// Nesting counted from the request object itself.
std::string nested_request(int depth) {
    // The object is level one, so depth - 1 arrays go inside it: depth 3 gives [[]]. The depth
    // must be at least 1, because the count is converted to an unsigned length.
    return R"({"id":"1","op":"x","params":)" + std::string(depth - 1, '[') + std::string(depth - 1, ']') + "}";
}

TEST(ParseRequest, RefusedFramesCarryTheReadersFaultAndPosition) {
    struct Case {
        std::string_view name, text, code, message;
    };
    // Needs a name of its own, since the table keeps only views of its texts. The prefix is 28
    // characters long and 127 opening brackets follow, so the bracket that reaches level 128
    // stands at column 28 + 127 = 155.
    const std::string too_deep = nested_request(128);
    const Case cases[] = {
        {"only id", R"({"id":"1"})", "PROTO_MALFORMED_REQUEST", "无法解析请求: missing field `op` at line 1 column 10"},
        {"neither key", R"({"params":{}})", "PROTO_MALFORMED_REQUEST",
         "无法解析请求: missing field `id` at line 1 column 13"},
        {"number id", R"({"id":5,"op":"x"})", "PROTO_MALFORMED_REQUEST",
         "无法解析请求: invalid type: integer `5`, expected a string at line 1 column 7"},
        {"op twice", R"({"id":"1","op":"a","op":"b"})", "PROTO_MALFORMED_REQUEST",
         "无法解析请求: duplicate field `op` at line 1 column 20"},
        {"empty frame", "", "PROTO_MALFORMED_REQUEST", "无法解析请求: EOF while parsing a value at line 1 column 1"},
        {"white space", "  \n ", "PROTO_MALFORMED_REQUEST",
         "无法解析请求: EOF while parsing a value at line 2 column 2"},
        {"a letter after", R"({"id":"1","op":"x"} x)", "PROTO_MALFORMED_REQUEST",
         "无法解析请求: trailing characters at line 1 column 21"},
        {"empty array", "[]", "PROTO_MALFORMED_REQUEST",
         "无法解析请求: invalid length 0, expected struct WsRequest with 3 elements at line 1 column 2"},
        {"one element", R"(["1"])", "PROTO_MALFORMED_REQUEST",
         "无法解析请求: invalid length 1, expected struct WsRequest with 3 elements at line 1 column 5"},
        {"four elements", R"(["1","x",{},4])", "PROTO_MALFORMED_REQUEST",
         "无法解析请求: trailing characters at line 1 column 12"},
        {"too deep", too_deep, "PROTO_MALFORMED_REQUEST",
         "无法解析请求: recursion limit exceeded at line 1 column 155"},
        {"empty op", R"({"id":"1","op":""})", "PROTO_INVALID_OP", "缺少操作类型"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto read = parse_request(c.text);
        ASSERT_FALSE(read.has_value());
        EXPECT_EQ(read.error().code, c.code);
        EXPECT_EQ(read.error().message, c.message);
        EXPECT_FALSE(read.error().details.has_value());
    }
    // A lone surrogate never becomes a kept text.
    EXPECT_EQ(parse_request(R"({"id":"\ud800","op":"x"})").error().code, "PROTO_MALFORMED_REQUEST");
}

TEST(ParseRequest, AcceptedForms) {
    auto read = parse_request(" {\"op\":\"get_vendors\",\"x\":[1,{\"y\":2}],\"id\":\"\\u4e2d\"}\r\n");
    ASSERT_TRUE(read.has_value()) << read.error().message;
    EXPECT_EQ(read->id, "中");
    EXPECT_EQ(read->op, "get_vendors");
    EXPECT_TRUE(read->params.is_null());

    // The positional form may stop after op and leaves params null, whereas a single element is
    // refused above.
    read = parse_request(R"(["1","get_vendors"])");
    ASSERT_TRUE(read.has_value()) << read.error().message;
    EXPECT_EQ(read->id, "1");
    EXPECT_TRUE(read->params.is_null());

    // An empty id is accepted, unlike an empty op.
    read = parse_request(R"({"id":"","op":"x","params":{"pin":"1","pin":"2"}})");
    ASSERT_TRUE(read.has_value());
    EXPECT_EQ(read->params, nlohmann::json({{"pin", "2"}}));  // last of a repeated key inside params

    // 126 arrays inside the object reach level 127, the deepest one accepted.
    EXPECT_TRUE(parse_request(nested_request(127)).has_value());
}

}  // namespace
