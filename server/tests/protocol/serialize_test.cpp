/*
 * Pins the exact text written for responses and events, and the fields the response constructors
 * fill in. Values go through make_success_response or make_error_response and then a serialize
 * function, which yields either the text or an error. Comparing strings rather than parsed JSON
 * makes key order, escapes and left-out keys part of the check. The context update is the
 * exception: it travels on the response object for the server's own use and must not show in the
 * text.
 */
#include <gtest/gtest.h>

#include <string>

#include "protocol/response.hpp"
#include "protocol/serialize.hpp"

namespace {

using nlohmann::json;
using talv::server::protocol::ContextUpdate;
using talv::server::protocol::error_detail;
using talv::server::protocol::make_error_response;
using talv::server::protocol::make_success_response;
using talv::server::protocol::make_success_response_with_update;
using talv::server::protocol::NameUpdate;
using talv::server::protocol::serialize_ws_event;
using talv::server::protocol::serialize_ws_response;
using talv::server::protocol::WsErrorDetail;
using talv::server::protocol::WsEvent;

TEST(Writers, ResponsesByteForByte) {
    // The keys go in out of order on purpose. The envelope keeps its fixed order of id, op, ok,
    // data, while the object inside data comes out sorted, nested levels included.
    json built_b_first = json::object();
    built_b_first["vendor"] = "v";
    built_b_first["state"] = "ready";
    built_b_first["device_name"] = "d";
    built_b_first["nested"] = {{"z", 1}, {"a", json::array({json{{"y", true}, {"b", nullptr}}})}};
    struct Case {
        std::string_view name;
        talv::server::protocol::WsResponse response;
        std::string_view text;
    };
    const Case kCases[] = {
        {"value object in key order", make_success_response("1", "get_connected_devices", built_b_first),
         R"({"id":"1","op":"get_connected_devices","ok":true,"data":{"device_name":"d","nested":{"a":[{"b":null,"y":true}],"z":1},"state":"ready","vendor":"v"}})"},
        {"null data keeps its key", make_success_response("", "x", nullptr), R"({"id":"","op":"x","ok":true,"data":null})"},
        {"error without details", make_error_response("unknown", "unknown", error_detail("PROTO_INVALID_OP", "缺少操作类型")),
         R"({"id":"unknown","op":"unknown","ok":false,"error":{"code":"PROTO_INVALID_OP","message":"缺少操作类型"}})"},
        {"error with details",
         make_error_response("7", "verify_pin", WsErrorDetail{"PIN_INCORRECT", "PIN 错误", json{{"skf_code", "0x0a000024"}, {"remaining_retries", 3}}}),
         R"({"id":"7","op":"verify_pin","ok":false,"error":{"code":"PIN_INCORRECT","message":"PIN 错误","details":{"remaining_retries":3,"skf_code":"0x0a000024"}}})"},
        {"escapes", make_success_response("q\"b\\\b\f\n\r\t\x01\x1f/中\x7f", "o", json{{"k\x1e", "\x1f/"}}),
         "{\"id\":\"q\\\"b\\\\\\b\\f\\n\\r\\t\\u0001\\u001f/中\x7f\",\"op\":\"o\",\"ok\":true,\"data\":{\"k\\u001e\":\"\\u001f/\"}}"},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(std::string(c.name));
        auto text = serialize_ws_response(c.response);
        ASSERT_TRUE(text.has_value()) << text.error();
        EXPECT_EQ(*text, c.text);
    }
}

TEST(Writers, EventsWriteOnlyTheKeysThatAreSet) {
    // The initialisers are positional: event, device name, vendor, application, container, reason.
    // An unset optional must drop its key rather than write null.
    WsEvent removed{"device_removed", "D", "V", std::nullopt, std::nullopt, std::nullopt};
    EXPECT_EQ(serialize_ws_event(removed).value(), R"({"event":"device_removed","device_name":"D","vendor":"V"})");
    WsEvent inserted{"device_inserted", "D", "V", "APP", "CON", "why"};
    EXPECT_EQ(serialize_ws_event(inserted).value(),
              R"({"event":"device_inserted","device_name":"D","vendor":"V","app_name":"APP","container_name":"CON","reason":"why"})");
    WsEvent bare{"device_inserted_failed", "D", std::nullopt, std::nullopt, std::nullopt, "设备无应用"};
    EXPECT_EQ(serialize_ws_event(bare).value(), R"({"event":"device_inserted_failed","device_name":"D","reason":"设备无应用"})");
}

TEST(Writers, TextsThatAreNotUtf8FailTheWriter) {
    WsEvent event{"device_inserted", "\xff\xfe", std::nullopt, std::nullopt, std::nullopt, std::nullopt};
    EXPECT_FALSE(serialize_ws_event(event).has_value());
    // 0xc3 opens a two-byte sequence that never gets its second byte. It sits inside data, so
    // nested values must be checked as well.
    EXPECT_FALSE(serialize_ws_response(make_success_response("1", "x", json{{"name", "\xc3"}})).has_value());
    // These three bytes are the surrogate U+D800 in UTF-8 form, which the standard forbids
    // although the bit pattern looks well formed.
    EXPECT_FALSE(serialize_ws_response(make_error_response("1", "x", error_detail("E", "\xed\xa0\x80"))).has_value());
}

TEST(Constructors, KeepTheInvariants) {
    auto success = make_success_response("1", "get_vendors", json{{"vendors", json::array()}});
    // Data and error exclude each other, and ok says which of them is present. A plain success
    // carries no context update.
    EXPECT_TRUE(success.ok && success.data && !success.error && !success.context_update);
    auto failure = make_error_response("1", "sign", error_detail("PIN_NOT_VERIFIED", "PIN 未验证"));
    EXPECT_TRUE(!failure.ok && !failure.data && failure.error && !failure.context_update);
    // One name is set and the other cleared, so the comparison below covers both kinds of change
    // in one update.
    const ContextUpdate update{NameUpdate::set("APP"), NameUpdate::clear()};
    auto opened = make_success_response_with_update("2", "open_application", json::object(), update);
    EXPECT_TRUE(opened.ok && opened.data && !opened.error);
    EXPECT_EQ(opened.context_update, update);
    // The update never reaches the wire.
    EXPECT_EQ(serialize_ws_response(opened).value(), R"({"id":"2","op":"open_application","ok":true,"data":{}})");
}

}  // namespace
