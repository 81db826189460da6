/*
 * Checks the small helpers behind the device operations directly, without a dispatcher or a
 * device: reading parameters from JSON, wiping PIN values, building error replies and decoding a
 * device information record. The parameter helpers report absent and unusable values alike as
 * missing, which leaves the reply to the caller. The record tests share a builder that lays out
 * raw bytes at fixed offsets, so they pin the layout as well as the text conversion.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "device_ops/device_info.hpp"
#include "device_ops/guards.hpp"
#include "device_ops/params.hpp"
#include "protocol/serialize.hpp"

namespace {

using nlohmann::json;
namespace ops = talv::server::device_ops;

// The JSON type decides, not the numeric value: 16 is accepted but 16.0 is a float and is not.
// Integers above 32 bits lose their high part, so 2^32 + 7 gives 7 and the largest 64-bit value
// gives 0xFFFFFFFF.
TEST(Params, NumbersCountAsNonNegativeIntegersCutTo32Bits) {
    struct Case {
        json value;
        std::optional<std::uint32_t> expected;
    };
    const Case kCases[] = {
        {0, 0u},
        {16, 16u},
        {4294967295u, 4294967295u},
        {std::uint64_t{4294967296u} + 7, 7u},
        {std::uint64_t{0xFFFFFFFFFFFFFFFFu}, 0xFFFFFFFFu},
        {-5, std::nullopt},
        {1.5, std::nullopt},
        {16.0, std::nullopt},
        {"16", std::nullopt},
        {true, std::nullopt},
        {nullptr, std::nullopt},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.value.dump());
        EXPECT_EQ(ops::u32_param(json{{"size", c.value}}, "size"), c.expected);
    }
    EXPECT_EQ(ops::u32_param(json::object(), "size"), std::nullopt);
    // Parameters that are not an object read as missing instead of throwing.
    EXPECT_EQ(ops::u32_param(json::array({1}), "size"), std::nullopt);
}

// text_param answers with a pointer that is null for a missing value, so a caller must test it
// before dereferencing.
TEST(Params, TextsAndPinsAreMissingWhenEmptyOrNotStrings) {
    for (const json& value : {json(""), json(5), json(nullptr), json::array({"a"})}) {
        EXPECT_EQ(ops::text_param(json{{"file_name", value}}, "file_name"), nullptr) << value.dump();
        EXPECT_FALSE(ops::pin_param(json{{"pin", value}}, "pin")) << value.dump();
    }
    EXPECT_EQ(*ops::text_param(json{{"file_name", "a b"}}, "file_name"), "a b");
    EXPECT_EQ(ops::pin_param(json{{"pin", "123456"}}, "pin")->view(), "123456");
    EXPECT_EQ(ops::text_param(nullptr, "file_name"), nullptr);
}

TEST(Params, WipeEmptiesEveryPinValueInPlace) {
    json params{{"pin", "111111"}, {"old_pin", "2"}, {"new_pin", "3"}, {"admin_pin", "4"}, {"new_user_pin", "5"},
                {"nested", {{"pin", "6"}}}, {"vendor", "v"}};
    // Taken before the wipe, to tell emptying the existing string from putting a new one in its
    // place.
    const char* buffer = params["pin"].get_ref<const std::string&>().data();
    ops::wipe_pin_params(params);
    // Wiping covers the five PIN keys at the top level; the nested "pin" keeps its "6", and the
    // keys themselves stay with empty values.
    EXPECT_EQ(params, (json{{"pin", ""}, {"old_pin", ""}, {"new_pin", ""}, {"admin_pin", ""}, {"new_user_pin", ""},
                            {"nested", {{"pin", "6"}}}, {"vendor", "v"}}));
    EXPECT_EQ(params["pin"].get_ref<const std::string&>().data(), buffer);  // the same storage, overwritten
    json not_object = json::array({"pin"});
    ops::wipe_pin_params(not_object);
    EXPECT_EQ(not_object, json::array({"pin"}));
}

// Two different situations share CONTAINER_NOT_OPEN: no container chosen yet, and a named
// container that is not open in its application. The message separates them.
TEST(Guards, TheirReplies) {
    using talv::server::protocol::serialize_ws_response;
    const auto text = [](const talv::server::protocol::WsResponse& response) { return serialize_ws_response(response).value(); };
    EXPECT_EQ(text(ops::missing_param_error("1", "read_file", "size")),
              R"({"id":"1","op":"read_file","ok":false,"error":{"code":"PROTO_MISSING_PARAM","message":"缺少参数: size"}})");
    EXPECT_EQ(text(ops::container_not_chosen_error("1", "sign")),
              R"({"id":"1","op":"sign","ok":false,"error":{"code":"CONTAINER_NOT_OPEN","message":"请先调 open_container"}})");
    EXPECT_EQ(text(ops::no_container_error("1", "sign", "APP")),
              R"({"id":"1","op":"sign","ok":false,"error":{"code":"CONTAINER_NOT_FOUND","message":"应用 APP 无容器，请先调用 create_container 创建容器","details":{"app_name":"APP"}}})");
    EXPECT_EQ(text(ops::application_not_open_error("1", "read_file", "A2")),
              R"({"id":"1","op":"read_file","ok":false,"error":{"code":"APPLICATION_NOT_OPEN","message":"应用 A2 未打开"}})");
    EXPECT_EQ(text(ops::container_not_open_error("1", "sign", "c", "A2")),
              R"({"id":"1","op":"sign","ok":false,"error":{"code":"CONTAINER_NOT_OPEN","message":"容器 c 在应用 A2 下未打开"}})");
}

// A DEVINFO record with the given text fields and numbers.
std::vector<std::uint8_t> devinfo(std::string_view manufacturer, std::string_view label, std::uint8_t major = 1, std::uint8_t minor = 0) {
    // Starts from zeros, so a text shorter than its field ends at a zero byte and fields left
    // unset decode as empty. Lengths are not checked: a manufacturer over 64 bytes would run into
    // the issuer field.
    std::vector<std::uint8_t> raw(ops::kDevInfoSize, 0);
    raw[0] = major;
    raw[1] = minor;
    std::copy(manufacturer.begin(), manufacturer.end(), raw.begin() + 2);
    std::copy(label.begin(), label.end(), raw.begin() + 130);
    raw[194] = 3, raw[195] = 4, raw[196] = 5, raw[197] = 6;
    // Numbers are stored with the lowest byte first, so 00 00 01 00 is 0x00010000.
    raw[214] = 0x00, raw[215] = 0x00, raw[216] = 0x01, raw[217] = 0x00;  // 65536
    raw[218] = 0xFF, raw[219] = 0xFF, raw[220] = 0xFF, raw[221] = 0xFF;
    return raw;
}

TEST(DeviceInfo, FieldsOfTheRecord) {
    const std::string full(64, 'M');
    const auto info = ops::parse_device_info(devinfo(full, "Key A  ", 2, 15));
    EXPECT_EQ(info.manufacturer, full);  // no zero byte: all 64 bytes, the issuer after it not read
    EXPECT_EQ(info.label, "Key A  ");    // trailing spaces stay
    // Version parts print as plain decimal numbers, so minor 15 gives "2.15".
    EXPECT_EQ(info.version, "2.15");
    EXPECT_EQ(info.hw_version, "3.4");
    EXPECT_EQ(info.firmware_version, "5.6");
    EXPECT_EQ(info.total_space, 65536u);
    EXPECT_EQ(info.free_space, 0xFFFFFFFFu);

    auto raw = devinfo("\xC9\xEE\xDB\xDA", "");  // GBK text
    const auto gbk = ops::parse_device_info(raw);
    EXPECT_EQ(gbk.label, "");
    // None of the four bytes forms valid UTF-8 with its neighbour, so each becomes one U+FFFD.
    // Without the replacement, nlohmann's dump would by default throw on such text.
    EXPECT_EQ(gbk.manufacturer, "\uFFFD\uFFFD\uFFFD\uFFFD");

    // Issuer and serial number appear as empty strings and are not left out, and the free space
    // stays unsigned.
    EXPECT_EQ(ops::device_info_json(ops::parse_device_info(devinfo("m", "l"))).dump(),
              R"({"firmware_version":"5.6","free_space":4294967295,"hw_version":"3.4","issuer":"","label":"l","manufacturer":"m",)"
              R"("serial_number":"","total_space":65536,"version":"1.0"})");
}

}  // namespace
