#include <string>
#include <variant>

#include <gtest/gtest.h>

#include "services/ws_client/messages.hpp"

namespace {

using namespace talv::services::ws_client;

enum class Kind { Nothing, Response, Event };

Kind kind_of(const std::optional<WsIncoming>& read) {
    if (!read) return Kind::Nothing;
    return std::holds_alternative<WsResponse>(*read) ? Kind::Response : Kind::Event;
}

TEST(ParseWsMessage, TellsFramesApart) {
    struct Case {
        const char* name;
        std::string text;
        Kind expected;
    };
    const Case cases[] = {
        {"removal event", R"({"event":"device_removed","device_name":"D","vendor":"v"})", Kind::Event},
        {"null vendor", R"({"event":"device_removed","device_name":"D","vendor":null})", Kind::Event},
        {"numeric vendor", R"({"event":"device_removed","device_name":"D","vendor":1})", Kind::Nothing},
        {"event key wins over id and op", R"({"event":"x","id":"1","op":"o","ok":true})", Kind::Nothing},
        {"null event name", R"({"event":null,"device_name":"D"})", Kind::Nothing},
        {"plain response", R"({"id":"1","op":"o","ok":true})", Kind::Response},
        {"no ok", R"({"id":"1","op":"o"})", Kind::Nothing},
        {"numeric ok", R"({"id":"1","op":"o","ok":1})", Kind::Nothing},
        {"numeric id", R"({"id":1,"op":"o","ok":true})", Kind::Nothing},
        {"ok twice", R"({"id":"1","op":"o","ok":true,"ok":false})", Kind::Nothing},
        {"extra nested key", R"({"id":"1","op":"o","ok":true,"x":[[1,{"a":[]}]]})", Kind::Response},
        {"only id", R"({"id":"1"})", Kind::Nothing},
        {"empty object", "{}", Kind::Nothing},
        {"array", R"([1,2])", Kind::Nothing},
        {"bare string", R"("text")", Kind::Nothing},
        {"trailing white space", "{\"id\":\"1\",\"op\":\"o\",\"ok\":true}  \n", Kind::Response},
        {"trailing character", R"({"id":"1","op":"o","ok":true}x)", Kind::Nothing},
        {"error without message", R"({"id":"1","op":"o","ok":false,"error":{"code":"C"}})", Kind::Nothing},
        {"positional error", R"({"id":"1","op":"o","ok":false,"error":["C","m",null]})", Kind::Response},
        {"short positional error", R"({"id":"1","op":"o","ok":false,"error":["C","m"]})", Kind::Nothing},
        {"not JSON", "not json", Kind::Nothing},
        {"empty text", "  ", Kind::Nothing},
        {"127 levels", R"({"id":"1","op":"o","ok":true,"data":)" + std::string(126, '[') + std::string(126, ']') + "}",
         Kind::Response},
        {"128 levels", R"({"id":"1","op":"o","ok":true,"data":)" + std::string(127, '[') + std::string(127, ']') + "}",
         Kind::Nothing},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(kind_of(parse_ws_message(c.text)), c.expected);
    }
}

TEST(ParseWsMessage, KeepsFieldsAsReceived) {
    auto event = std::get<WsEvent>(*parse_ws_message(R"({"event":"device_removed","device_name":"D","vendor":null})"));
    EXPECT_EQ(event.event, "device_removed");
    EXPECT_EQ(event.device_name, "D");
    EXPECT_FALSE(event.vendor || event.app_name || event.container_name || event.reason);

    auto refused = std::get<WsResponse>(*parse_ws_message(
        R"({"id":"7","op":"verify_pin","ok":false,"error":{"code":"PIN_INCORRECT","message":"PIN 不正确","details":{"remaining_retries":5}}})"));
    ASSERT_TRUE(refused.error);
    EXPECT_EQ(refused.error->code, "PIN_INCORRECT");
    EXPECT_EQ(*refused.error->details, nlohmann::json({{"remaining_retries", 5}}));

    auto null_data = std::get<WsResponse>(*parse_ws_message(R"({"id":"1","op":"o","ok":true,"data":null})"));
    EXPECT_FALSE(null_data.data);
    auto false_data = std::get<WsResponse>(*parse_ws_message(R"({"id":"1","op":"o","ok":true,"data":false})"));
    EXPECT_EQ(false_data.data, nlohmann::json(false));

    // The sidecar's fixed fallback when it cannot write a response.
    auto fallback = std::get<WsResponse>(*parse_ws_message(
        R"({"id":"unknown","op":"unknown","ok":false,"error":{"code":"INTERNAL_ERROR","message":"响应序列化失败"}})"));
    EXPECT_EQ(fallback.id, "unknown");
    EXPECT_FALSE(fallback.error->details);
}

}  // namespace
