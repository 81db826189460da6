/*
 * Fixes both directions of the text protocol: what parse_ws_message makes of a received frame and
 * what request_frame writes for a request. Reading is checked first as a three-way outcome over a
 * table of frames, then field by field on a few accepted ones. Writing is compared with the JSON
 * library's own dump of the same frame, so the expected text is computed rather than written by
 * hand.
 */
#include <cstdint>
#include <limits>
#include <random>
#include <string>
#include <variant>

#include <gtest/gtest.h>

#include "services/ws_client/messages.hpp"
#include "services/ws_client/request.hpp"

namespace {

using namespace talv::services::ws_client;

enum class Kind { Nothing, Response, Event };

// Whatever is not a WsResponse is reported as an event, so a further alternative in WsIncoming
// would need its own branch here.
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
    // An "event" key settles how a frame is read: with one present, even complete response fields
    // do not rescue it. Types are not converted (1 is no boolean and no id), a repeated key
    // rejects the frame, and unknown keys are ignored. The nesting limit counts the outer object:
    // 1 + 126 arrays make 127 levels and pass, 1 + 127 make 128 and fail.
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
    // A vendor sent as null and the fields left out of the frame both read as empty, so a caller
    // cannot tell the two apart.
    EXPECT_FALSE(event.vendor || event.app_name || event.container_name || event.reason);

    auto refused = std::get<WsResponse>(*parse_ws_message(
        R"({"id":"7","op":"verify_pin","ok":false,"error":{"code":"PIN_INCORRECT","message":"PIN 不正确","details":{"remaining_retries":5}}})"));
    // Stops the test here if there is no error, because the next lines dereference it.
    ASSERT_TRUE(refused.error);
    EXPECT_EQ(refused.error->code, "PIN_INCORRECT");
    EXPECT_EQ(*refused.error->details, nlohmann::json({{"remaining_retries", 5}}));

    auto null_data = std::get<WsResponse>(*parse_ws_message(R"({"id":"1","op":"o","ok":true,"data":null})"));
    // A null "data" reads as no data at all, while false below is kept as a value; a check for
    // presence must not be taken for a check of truth.
    EXPECT_FALSE(null_data.data);
    auto false_data = std::get<WsResponse>(*parse_ws_message(R"({"id":"1","op":"o","ok":true,"data":false})"));
    EXPECT_EQ(false_data.data, nlohmann::json(false));

    // The sidecar's fixed fallback when it cannot write a response.
    auto fallback = std::get<WsResponse>(*parse_ws_message(
        R"({"id":"unknown","op":"unknown","ok":false,"error":{"code":"INTERNAL_ERROR","message":"响应序列化失败"}})"));
    EXPECT_EQ(fallback.id, "unknown");
    // An error object may leave out its details, whereas the positional form in the table above is
    // refused unless all three elements are there.
    EXPECT_FALSE(fallback.error->details);
}

// A request frame is, byte for byte, the JSON library's own compact text of it with what is not
// UTF-8 replaced: escapes, every kind of bad sequence, nesting, numbers; then random bytes.
TEST(RequestFrame, IsTheLibrarysOwnTextOfTheFrame) {
    // Arguments of dump: -1 gives compact text, false leaves valid UTF-8 unescaped, and the
    // replace handler puts U+FFFD where the default one would throw. The library's object sorts
    // its keys, so the writer has to emit nested keys in that order too.
    const auto library_text = [](const std::string& id, const std::string& op, const nlohmann::json& params) {
        return nlohmann::json({{"id", id}, {"op", op}, {"params", params}})
            .dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    };
    std::string controls;
    // Starts at 0, so the string holds an embedded NUL; a writer that treated the text as a C
    // string would stop there.
    for (char c = 0; c < 0x20; ++c) controls += c;
    // A character cut off at the end of a string, such as "a\xE4\xB8", is a case apart from a bad
    // byte in the middle: the writer must replace it with no following byte to look at.
    const struct {
        const char* name;
        nlohmann::json params;
    } cases[] = {
        {"empty", nlohmann::json::object()},
        {"control characters, DEL, quote and backslash", {{"pin", controls + "\x7f\"\\/"}}},
        {"two-, three- and four-byte characters", {{"name", "é中𝄞"}}},
        {"bad sequences",
         nlohmann::json::array({"\x80", "\xC0\x80", "\xC3\x28", "\xE0\x80\x80", "\xED\xA0\x80", "\xF0\x80\x80\x80",
                                "\xF4\x90\x80\x80", "\xF5", "\xFF", "a\xE4\xB8", "\xF0\x9D\x84", "\xE4\xB8x\xE4"})},
        {"a key that needs escapes", {{"k\"\n\xFF", 1}, {"a", nullptr}}},
        {"nesting", {{"b", {{"c", nlohmann::json::array({nlohmann::json::object(), nlohmann::json::array(), {1, {2}}})}}}}},
        {"numbers and literals",
         nlohmann::json::array({0, -1, std::numeric_limits<std::int64_t>::min(), std::numeric_limits<std::uint64_t>::max(), 0.1,
                                -0.0, 1e300, 2.5e-8, true, false, nullptr})},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The id and op carry a control character and an invalid byte as well, so escaping and
        // replacement are checked outside params too.
        EXPECT_EQ(request_frame("i\x01d", "o\xFFp", c.params), library_text("i\x01d", "o\xFFp", c.params));
    }
    // The fixed seed repeats the same inputs on each run with the same standard library, so a
    // reported round can be reproduced.
    std::mt19937 random(20240601);
    std::uniform_int_distribution<int> length(0, 24);
    // Mostly bytes of UTF-8's lead and continuation ranges, so that near misses are common.
    const unsigned char alphabet[] = {0x00, 0x0A, 0x1F, 0x22, 0x41, 0x5C, 0x7F, 0x80, 0x8F, 0x90, 0x9F, 0xA0, 0xBF,
                                      0xC0, 0xC2, 0xDF, 0xE0, 0xE1, 0xED, 0xEF, 0xF0, 0xF3, 0xF4, 0xF5, 0xFF};
    // Both bounds are inclusive, hence the - 1; sizeof equals the number of entries because each
    // is one byte.
    std::uniform_int_distribution<std::size_t> pick(0, sizeof alphabet - 1);
    for (int round = 0; round < 2000; ++round) {
        std::string text;
        // The length is drawn once, in the loop's initialiser, and may be 0, which covers the
        // empty string.
        for (int n = length(random); n > 0; --n) text += static_cast<char>(alphabet[pick(random)]);
        // The text serves as a value and as a key, since both need escaping. The alphabet lacks
        // the letters of "pin", so the two keys cannot collide.
        const nlohmann::json params = {{"pin", text}, {text, text}};
        ASSERT_EQ(request_frame("id", "op", params), library_text("id", "op", params)) << round;
    }
}

}  // namespace
