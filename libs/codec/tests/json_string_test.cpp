#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "codec/json_string.hpp"

namespace {

using codec::NotUtf8;

// The writer's text, or nothing when it refused.
std::optional<std::string> json_text(std::string_view text, NotUtf8 not_utf8) {
    std::string out;
    codec::WipingText wiping(out);
    if (!codec::append_json_string(wiping, text, not_utf8)) return std::nullopt;
    return out;
}

// The JSON library's own text of the string, or nothing where it refuses.
std::optional<std::string> dump_text(const std::string& text, NotUtf8 not_utf8) {
    const nlohmann::json value = text;
    if (not_utf8 == NotUtf8::Replace) return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    try {
        return value.dump();
    } catch (const nlohmann::json::type_error&) {
        return std::nullopt;
    }
}

// Byte for byte the library's dump, refusing or replacing what is not UTF-8: escapes, every kind of
// bad sequence, then every short text of bytes near UTF-8's edges.
TEST(JsonString, IsTheLibrarysOwnText) {
    std::string controls;
    for (char c = 0; c < 0x20; ++c) controls += c;
    const std::string cases[] = {
        "", "plain", controls + "\x7f\"\\/", "é中𝄞", "\x80", "\xC0\x80", "\xC3\x28", "\xE0\x80\x80", "\xED\xA0\x80",
        "\xF0\x80\x80\x80", "\xF4\x90\x80\x80", "\xF5", "\xFF", "a\xE4\xB8", "\xF0\x9D\x84", "\xE4\xB8x\xE4",
    };
    for (const auto not_utf8 : {NotUtf8::Refuse, NotUtf8::Replace}) {
        SCOPED_TRACE(not_utf8 == NotUtf8::Refuse ? "refusing" : "replacing");
        for (const auto& text : cases) {
            SCOPED_TRACE(nlohmann::json(text).dump(-1, ' ', true, nlohmann::json::error_handler_t::replace));
            EXPECT_EQ(json_text(text, not_utf8), dump_text(text, not_utf8));
        }
        // Every text of up to four bytes drawn from those around UTF-8's edges and the escapes:
        // each lead with a second byte inside and outside its range, so near misses come in all kinds.
        const unsigned char alphabet[] = {0x20, 0x22, 0x5C, 0x7F, 0x80, 0x90, 0xBF, 0xC2, 0xE0, 0xED, 0xF0, 0xF4, 0xFF};
        std::vector<std::string> texts = {""};
        for (std::size_t from = 0; texts.back().size() < 4;) {
            const std::size_t to = texts.size();
            for (std::size_t i = from; i < to; ++i) {
                for (const auto byte : alphabet) texts.push_back(texts[i] + static_cast<char>(byte));
            }
            from = to;
        }
        for (const auto& text : texts) ASSERT_EQ(json_text(text, not_utf8), dump_text(text, not_utf8)) << text.size();
    }
}

// A refused text leaves what was written before it, and says where its first fault lies.
TEST(JsonString, ARefusedTextLeavesTheTextAsItWas) {
    const struct {
        const char* name;
        std::string text;
        std::size_t valid_up_to;
        std::optional<std::size_t> error_len;
    } cases[] = {
        {"a bad byte", "ab\xFF" "cd", 2, 1},
        {"a surrogate", "a\xED\xA0\x80", 1, 1},
        {"cut off at the end", "ab\xE4\xB8", 2, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::string out = "{\"k\":";
        codec::WipingText wiping(out);
        const auto refused = codec::append_json_string(wiping, c.text, NotUtf8::Refuse);
        ASSERT_FALSE(refused);
        EXPECT_EQ(refused.error().valid_up_to, c.valid_up_to);
        EXPECT_EQ(refused.error().error_len, c.error_len);
        EXPECT_EQ(out, "{\"k\":");
        ASSERT_TRUE(codec::append_json_string(wiping, "v", NotUtf8::Refuse));
        EXPECT_EQ(out, "{\"k\":\"v\"");
    }
}

}  // namespace
