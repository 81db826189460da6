/*
 * Pins down how HTTP requests are read into typed records, from JSON bodies as well as query
 * strings, and which status and message a bad one gets. Tables feed raw text through extract_json
 * or extract_query, and error_response turns a failure into the status a client would see. In the
 * body tables a status of 0 stands for a record that was read. The expected messages are compared
 * to the letter, down to line and column, so a change of wording or of the position reported
 * breaks them.
 */
#include <gtest/gtest.h>

#include <functional>

#include "api_server/extract.hpp"

namespace talv::api_server {
namespace {

// The content type is a parameter with a JSON default, so that body tests get past the header
// check and fail on the body alone.
HttpRequest json_post(std::string body, std::string content_type = "application/json") {
    auto request = make_request("POST", "/x");
    request.headers.emplace_back("content-type", std::move(content_type));
    request.body = std::move(body);
    return request;
}

// status and message of a refusal, or 0 and "" when the record was read
template <typename T>
std::pair<int, std::string> refusal(const HttpRequest& request) {
    // No HTTP status is 0, so a record that was read cannot be mistaken for a refusal.
    auto result = extract_json<T>(request);
    if (result) return {0, ""};
    return {error_response(result.error()).status, result.error().message};
}

struct BodyCase {
    std::string_view name;
    // Holds one instance of refusal<T>, which lets rows for different record types share a table.
    std::function<std::pair<int, std::string>(const HttpRequest&)> read;
    std::string body;
    // 422 when the JSON is well formed but does not fit the record, 400 when it is not valid JSON,
    // 0 when it is read.
    int status;
    std::string_view message;  // exact message; empty when the body is read
};

// The two prefixes go with the two statuses: this one with 422, the next with 400. The rows below
// therefore list just the tail of each message.
const std::string kData = "请求参数解析失败: JSON body does not fit the request record: ";
const std::string kSyntax = "请求参数解析失败: request body is not valid JSON: ";

TEST(RequestRecords, BodyRejectionTable) {
    // Columns count from 1. A missing field is reported at the closing brace, so {} gives column
    // 2; a repeated key at the start of its second use; a type fault at the start of the value.
    // Input that is cut off is reported one past its end: 10 characters give column 11. An array
    // fills the fields in order, and one element too many is a syntax fault at the comma. Nesting
    // is limited inside ignored values too: the first bracket is at column 6, so column 134 is the
    // 129th.
    const BodyCase cases[] = {
        {"empty object names the first missing key", refusal<GenKeyRequest>, "{}", 422,
         "missing field `name` at line 1 column 2"},
        {"repeated key even with equal values", refusal<GenKeyRequest>, R"({"name":"a","name":"a","alg":"sm2"})", 422,
         "duplicate field `name` at line 1 column 13"},
        {"unknown nested value ignored", refusal<GenKeyRequest>,
         R"({"x":{"a":[1,null,{"b":[]}],"c":null},"name":"a","alg":"sm2"})", 0, ""},
        {"unknown malformed value", refusal<GenKeyRequest>, R"({"x":[1,},"name":"a","alg":"sm2"})", 400,
         "expected value at line 1 column 9"},
        {"null encoding is not given", refusal<GenKeyRequest>, R"({"name":"a","alg":"b","encoding":null})", 0, ""},
        {"null name is a type fault", refusal<GenKeyRequest>, R"({"name":null,"alg":"b"})", 422,
         "name: invalid type: null, expected a string at line 1 column 9"},
        {"number as text", refusal<GenKeyRequest>, R"({"name":5,"alg":"b"})", 422,
         "name: invalid type: integer `5`, expected a string at line 1 column 9"},
        {"sign without fmt", refusal<SignRequest>, R"({"name":"a","data":"AA=="})", 422,
         "missing field `fmt` at line 1 column 26"},
        {"ukey sign without fmt", refusal<UkeySignRequest>, R"({"device":"d","data":"AA=="})", 422,
         "missing field `fmt` at line 1 column 28"},
        {"signFlag as string", refusal<UkeyDecryptRequest>, R"({"device":"d","data":"x","signFlag":"true"})", 422,
         R"(signFlag: invalid type: string "true", expected a boolean at line 1 column 37)"},
        {"signFlag as null", refusal<UkeyDecryptRequest>, R"({"device":"d","data":"x","signFlag":null})", 422,
         "signFlag: invalid type: null, expected a boolean at line 1 column 37"},
        {"certType 1.0", refusal<UkeyInstallCertRequest>, R"({"device":"d","cert":"c","alg":"a","certType":1.0})", 422,
         "certType: invalid type: floating point `1.0`, expected a signed 64-bit integer at line 1 column 47"},
        {"certType string", refusal<UkeyInstallCertRequest>, R"({"device":"d","cert":"c","alg":"a","certType":"1"})", 422,
         R"(certType: invalid type: string "1", expected a signed 64-bit integer at line 1 column 47)"},
        {"certType beyond 64 bits", refusal<UkeyInstallCertRequest>,
         R"({"device":"d","cert":"c","alg":"a","certType":9223372036854775808})", 422,
         "certType: invalid value: integer `9223372036854775808` is out of range, expected a signed 64-bit integer "
         "at line 1 column 47"},
        {"certType -1 read", refusal<UkeyInstallCertRequest>, R"({"device":"d","cert":"c","alg":"a","certType":-1})", 0, ""},
        {"bare string names the record", refusal<UkeySignRequest>, R"(  "abc")", 422,
         R"(invalid type: string "abc", expected struct UkeySignRequest at line 1 column 3)"},
        {"bare number", refusal<GenKeyRequest>, "12", 422,
         "invalid type: integer `12`, expected struct GenKeyRequest at line 1 column 1"},
        {"positional too short", refusal<GenKeyRequest>, R"(["a","b"])", 422,
         "invalid length 2, expected struct GenKeyRequest with 3 elements at line 1 column 9"},
        {"positional with null", refusal<GenKeyRequest>, R"(["a","b",null])", 0, ""},
        {"positional too long", refusal<GenKeyRequest>, R"(["a","b",null,"d"])", 400,
         "expected `]` after 3 elements at line 1 column 14"},
        {"positional defaults", refusal<UkeyInstallCertRequest>, R"(["d","c","a"])", 0, ""},
        {"positional defaults partly given", refusal<UkeyDecryptRequest>, R"(["d","x",true])", 0, ""},
        {"letter case differs", refusal<GenKeyRequest>, R"({"Name":"a","alg":"b"})", 422,
         "missing field `name` at line 1 column 22"},
        {"cut off object", refusal<SignRequest>, R"({"name":"a","data")", 400,
         "EOF while parsing an object at line 1 column 19"},
        {"cut off string", refusal<SignRequest>, R"({"name":"a)", 400, "EOF while parsing a string at line 1 column 11"},
        {"empty body", refusal<SignRequest>, "", 400, "EOF while parsing a value at line 1 column 1"},
        {"trailing text", refusal<GenKeyRequest>, "{\"name\":\"a\",\"alg\":\"b\"}\n x", 400,
         "trailing characters at line 2 column 2"},
        {"trailing comma", refusal<GenKeyRequest>, R"({"name":"a","alg":"b",})", 400,
         "expected a string at line 1 column 23"},
        {"lone surrogate", refusal<GenKeyRequest>, R"({"name":"\ud800","alg":"b"})", 400,
         "lone leading surrogate in a string at line 1 column 16"},
        {"raw invalid utf-8", refusal<GenKeyRequest>, "{\"name\":\"\xff\",\"alg\":\"b\"}", 400,
         "invalid UTF-8 in a string at line 1 column 10"},
        {"deep unknown value", refusal<GenKeyRequest>, R"({"x":)" + std::string(200, '[') + "}", 400,
         "recursion limit exceeded at line 1 column 134"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto [status, message] = c.read(json_post(std::string(c.body)));
        EXPECT_EQ(status, c.status);
        // A record that was read has no message to compare.
        if (c.status == 0) continue;
        EXPECT_EQ(message, (c.status == 422 ? kData : kSyntax) + std::string(c.message));
    }
}

TEST(RequestRecords, ValuesAreRead) {
    // The keys are out of order and `zz` is unknown; neither may disturb the reading.
    auto install = extract_json<UkeyInstallCertRequest>(json_post(
        R"({"encPriKey":"k","certType":1,"alg":"sm2","cert":"c\u00e9\n","device":"设备","encCert":"e","zz":{}})"));
    ASSERT_TRUE(install);
    EXPECT_EQ(install->device, "设备");
    EXPECT_EQ(install->cert, "c\xC3\xA9\n");
    EXPECT_EQ(install->cert_type, 1);
    EXPECT_EQ(install->enc_cert, "e");
    EXPECT_EQ(install->enc_pri_key, "k");

    auto decrypt = extract_json<UkeyDecryptRequest>(json_post(R"({"device":"d","data":" x "})"));
    ASSERT_TRUE(decrypt);
    // Left out, signFlag reads as false. Given as null it is refused, as the table above shows,
    // whereas a null `encoding` counts as not given.
    EXPECT_FALSE(decrypt->sign_flag);
    // Text is kept as sent, blanks included.
    EXPECT_EQ(decrypt->data, " x ");
    EXPECT_FALSE(decrypt->cipher_encoding);

    // Three elements fill device, cert and alg, and the fields after them stay unset.
    auto positional = extract_json<UkeyInstallCertRequest>(json_post(R"(["d","c","a"])"));
    ASSERT_TRUE(positional);
    EXPECT_FALSE(positional->cert_type);
    EXPECT_FALSE(positional->enc_cert);
}

TEST(RequestRecords, ContentTypeAndSize) {
    struct Case {
        // Nothing here means that the request has no such header at all.
        std::optional<std::string> content_type;
        int status;
    };
    // Letter case and parameters after the semicolon do not matter. The +json suffix counts under
    // application/ but not under text/, and a longer name such as jsonx is no match.
    const Case cases[] = {
        {std::nullopt, 415},
        {"text/plain", 415},
        {"application/jsonx", 415},
        {"application/json", 0},
        {"Application/JSON; charset=utf-8", 0},
        {"application/problem+json", 0},
        {"text/x+json", 415},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.content_type.value_or("(none)"));
        auto request = make_request("POST", "/soft/sign");
        if (c.content_type) request.headers.emplace_back("content-type", *c.content_type);
        // A body that fits SignRequest, so a refusal can come from the header alone.
        request.body = R"({"name":"a","data":"b","fmt":"c"})";
        EXPECT_EQ(refusal<SignRequest>(request).first, c.status);
    }
    auto request = json_post("{}");
    EXPECT_TRUE(refusal<SignRequest>(request).second.starts_with("请求参数解析失败: "));
    // The body is still the short {}, which would be refused for its missing field; the flag must
    // take precedence and give 413.
    request.body_too_large = true;
    EXPECT_EQ(refusal<SignRequest>(request).first, 413);
}

TEST(RequestRecords, QueryTable) {
    struct Case {
        std::string_view query;
        std::string_view failure;  // empty: read
        std::string_view name;
        std::optional<std::string_view> alg;
    };
    // A key without a value reads as empty, with or without the equals sign, and empty pairs
    // between ampersands are skipped. Plus and %20 both give a blank. Keys are decoded before they
    // are compared, so na%6De is `name`, but letter case counts. Broken escapes such as %zz stay
    // as typed. Invalid UTF-8 becomes U+FFFD, one for %FF and one for the cut off sequence %E7%AE.
    const Case cases[] = {
        {"", "missing field `name`", "", {}},
        {"name=", "", "", {}},
        {"name", "", "", {}},
        {"name=a&name=a", "duplicate field `name`", "", {}},
        {"name=a+b%20c&other=1&&alg=%E7%AE%97", "", "a b c", "算"},
        {"alg=sm2", "missing field `name`", "", {}},
        {"NAME=x", "missing field `name`", "", {}},
        {"name=%zz%4", "", "%zz%4", {}},
        {"na%6De=v", "", "v", {}},
        {"name=%FFa%E7%AE&alg=\xfe", "", "\xEF\xBF\xBD" "a\xEF\xBF\xBD", "\xEF\xBF\xBD"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.query);
        auto result = extract_query<NameQuery>(make_request("GET", "/soft/pubkey?" + std::string(c.query)));
        if (!c.failure.empty()) {
            ASSERT_FALSE(result);
            // A query that does not fit gives 400, unlike a body with a missing field, which gives
            // 422.
            EXPECT_EQ(error_response(result.error()).status, 400);
            EXPECT_EQ(result.error().message,
                      "请求参数解析失败: query string does not fit the request record: " + std::string(c.failure));
            continue;
        }
        ASSERT_TRUE(result) << result.error().message;
        EXPECT_EQ(result->name, c.name);
        // Equal only if both are absent or both hold the same text, so an `alg` that was not sent
        // must not read as empty.
        EXPECT_EQ(result->alg, c.alg ? std::optional<std::string>(*c.alg) : std::nullopt);
    }
    auto device = extract_query<DeviceQuery>(make_request("GET", "/ukey/cert?device=d&signFlag=1"));
    ASSERT_TRUE(device);
    // In a query signFlag stays the text \"1\"; in a JSON body the same name has to be a boolean.
    EXPECT_EQ(device->sign_flag, "1");
    // A target without any query string is refused as well, not read as a record with empty
    // fields.
    EXPECT_FALSE(extract_query<DeleteQuery>(make_request("DELETE", "/soft/delete")));
}

}  // namespace
}  // namespace talv::api_server
