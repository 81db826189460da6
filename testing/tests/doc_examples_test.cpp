/*
 * Checks the helpers that hold documented examples against real traffic: comparing JSON answers
 * with placeholders, pairing fenced requests with answers, and turning a request template into
 * wire text. The tests share no state and feed literal strings to the helpers, so they need no
 * server or document on disk. Rejections are tested as closely as matches, down to key order, line
 * endings and letter case.
 */
#include <gtest/gtest.h>

#include "testing/doc_examples.hpp"

namespace {

namespace docs = talv::test::docs;

// A matcher that let a wrong answer through would make every document test pass.
TEST(DocExamples, AnswersMatchOnlyWhatTheDocumentSays) {
    struct Case {
        const char* name;
        const char* doc;
        const char* actual;
        bool matches;
    };
    // Each placeholder has a near miss beside its match: "aGk" has three characters where padded
    // Base64 needs a multiple of four. In the PEM rows the doubled backslashes leave JSON escapes,
    // which become real CR and LF only once parsed.
    const Case cases[] = {
        {"equal", R"({"a":1,"b":"x"})", R"({"a":1,"b":"x"})", true},
        {"another value", R"({"a":"x"})", R"({"a":"y"})", false},
        {"keys in another order", R"({"a":1,"b":2})", R"({"b":2,"a":1})", false},
        {"a key more", R"({"a":1})", R"({"a":1,"b":2})", false},
        {"another type", R"({"a":"1"})", R"({"a":1})", false},
        {"null for text", R"({"a":"x"})", R"({"a":null})", false},
        {"a longer array", R"([1])", R"([1,2])", false},
        {"Base64", R"({"k":"<base64: a key>"})", R"({"k":"MFkwEwYH"})", true},
        {"not Base64", R"({"k":"<base64>"})", R"({"k":"MFkw EwYH"})", false},
        {"Base64 without its padding", R"({"k":"<base64>"})", R"({"k":"aGk"})", false},
        {"PEM", R"({"p":"<PEM PUBLIC KEY>"})", "{\"p\":\"-----BEGIN PUBLIC KEY-----\\r\\nMFkw\\r\\n-----END PUBLIC KEY-----\\r\\n\"}", true},
        {"PEM of another label", R"({"p":"<PEM PUBLIC KEY>"})", "{\"p\":\"-----BEGIN CERTIFICATE-----\\r\\nMFkw\\r\\n-----END CERTIFICATE-----\\r\\n\"}", false},
        {"PEM with LF lines", R"({"p":"<PEM PUBLIC KEY>"})", "{\"p\":\"-----BEGIN PUBLIC KEY-----\\nMFkw\\n-----END PUBLIC KEY-----\\n\"}", false},
        {"text around a placeholder", R"({"m":"WS 请求失败: <text>"})", R"({"m":"WS 请求失败: 超时"})", true},
        {"other text around it", R"({"m":"WS 请求失败: <text>"})", R"({"m":"解析失败: 超时"})", false},
        {"a bare integer", R"({"t":<integer>})", R"({"t":1718000000})", true},
        {"a string for a bare integer", R"({"t":<integer>})", R"({"t":"1718000000"})", false},
        {"angle brackets that are no placeholder", R"({"m":"<b>"})", R"({"m":"<b>"})", true},
        {"hex", R"({"s":"<hex>"})", R"({"s":"5EC0DE42"})", true},
        {"lower-case hex", R"({"s":"<hex>"})", R"({"s":"5ec0de42"})", false},
        {"time", R"({"t":"<time>"})", R"({"t":"2025-01-31T08:00:00.000Z"})", true},
        {"local time", R"({"t":"<time>"})", R"({"t":"2025-01-31 08:00:00"})", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The documented side needs its own parser because a bare <integer> is not valid JSON; the
        // actual answer must parse as strict JSON.
        const auto faults = docs::compare_json(docs::parse_doc_json(c.doc), docs::Json::parse(c.actual));
        EXPECT_EQ(faults.empty(), c.matches) << docs::Json(faults).dump();
    }
}

TEST(DocExamples, ExamplesPairWithTheirAnswersAndStraysAreNamed) {
    const auto blocks = docs::fenced_blocks(
        "# T\n```http id=one\nGET / HTTP/1.1\n```\ntext\n```json\n{}\n```\n```json\n{\"stray\":1}\n```\n"
        "```toml id=two\n[a]\n```\n```text\nlayout\n```\n");
    const auto found = docs::examples_of(blocks, {"http", "json", "toml"});
    ASSERT_EQ(found.examples.size(), 2u);
    EXPECT_EQ(*found.examples[0].request.id(), "one");
    ASSERT_TRUE(found.examples[0].answer);
    EXPECT_EQ(found.examples[0].answer->text, "{}\n");
    EXPECT_FALSE(found.examples[1].answer);
    EXPECT_EQ(found.strays, std::vector<std::string>{"line 9: ```json"});
}

// An unknown placeholder is reported by name and filled with nothing, while <3 bytes> becomes
// "aaa" without an entry in the map. The body's final newline is dropped, so Content-Length is 26,
// not 27.
TEST(DocExamples, RequestsGoOnTheWireWithTheirPlaceholdersFilled) {
    std::vector<std::string> unknown;
    const auto text = docs::fill_request("POST /x HTTP/1.1\nHost: h\n\n{\"c\":\"<cert>\",\"p\":\"<3 bytes>\",\"q\":\"<other>\"}\n",
                                         {{"cert", "C"}}, unknown);
    EXPECT_EQ(unknown, std::vector<std::string>{"other"});
    EXPECT_EQ(docs::wire_request(text, true),
              "POST /x HTTP/1.1\r\nHost: h\r\nContent-Length: 26\r\nConnection: close\r\n\r\n{\"c\":\"C\",\"p\":\"aaa\",\"q\":\"\"}");
}

}  // namespace
