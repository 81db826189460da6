/*
 * Feeds JSON texts to read_json_record and read_json_value and compares the values read, or the
 * exact fault text with its line and column. Static shapes give each record its fields and, where
 * needed, its own reading rules. The reader returns one variant per field in the shape's order,
 * and a nested record arrives as a shared RecordValues. Lines and columns count from 1, so editing
 * an input text usually shifts the column its expectation must name.
 */
#include <pthread.h>

#include <array>
#include <functional>
#include <string>

#include <gtest/gtest.h>

#include "codec/json_record.hpp"

namespace {

using namespace codec;
using nlohmann::json;

// The HTTP request records' rules: a fault names its key, an unknown key's value may itself nest
// 128 levels, an over-long positional form asks for the closing bracket.
constexpr ReadRules kHttpRules{129, SkippedValues::Counted, KeyPrefix::Named, ExtraElements::ExpectedClose};
constexpr std::array kGenKeyFields{
    FieldShape{"name", FieldKind::Text, Presence::Required},
    FieldShape{"alg", FieldKind::Text, Presence::Required},
    FieldShape{"encoding", FieldKind::OptionalText, Presence::Optional},
};
const RecordShape kGenKey{"struct GenKeyRequest", "struct GenKeyRequest with 3 elements", kGenKeyFields, kHttpRules};

// A protocol request: 127 levels counted from the record, unknown keys' values not counted.
constexpr ReadRules kRequestRules{127, SkippedValues::Uncounted, KeyPrefix::None, ExtraElements::TrailingCharacters};
// The order here fixes both the index of each returned value and the place of each element in the
// positional form: id is 0, op is 1, params is 2.
constexpr std::array kRequestFields{
    FieldShape{"id", FieldKind::Text, Presence::Required},
    FieldShape{"op", FieldKind::Text, Presence::Required},
    FieldShape{"params", FieldKind::Json, Presence::Defaulted},
};
const RecordShape kRequest{"struct WsRequest", "struct WsRequest with 3 elements", kRequestFields, kRequestRules};

// A response with a nested error record, which may also come in its positional form.
constexpr std::array kErrorFields{
    FieldShape{"code", FieldKind::Text, Presence::Required},
    FieldShape{"message", FieldKind::Text, Presence::Required},
    FieldShape{"details", FieldKind::Json, Presence::Optional},
};
// No rules are given, so this shape and kResponse run with RecordShape's default ones.
const RecordShape kError{"struct WsErrorDetail", "struct WsErrorDetail with 3 elements", kErrorFields};
// An OptionalRecord entry carries a pointer to the shape its value is read against, here kError.
const std::array kResponseFields{
    FieldShape{"id", FieldKind::Text, Presence::Required},
    FieldShape{"ok", FieldKind::Boolean, Presence::Required},
    FieldShape{"error", FieldKind::OptionalRecord, Presence::Optional, &kError},
};
const RecordShape kResponse{"struct WsResponse", "struct WsResponse with 3 elements", kResponseFields};

// Success becomes the marker "(read)", so one string comparison covers both outcomes and a failing
// test shows the fault text.
std::string fault_of(std::string_view text, const RecordShape& shape) {
    auto read = read_json_record(text, shape);
    return read ? std::string("(read)") : read.error().description;
}

// The brackets are balanced: nested(2) gives "[[]]".
std::string nested(std::size_t levels) { return std::string(levels, '[') + std::string(levels, ']'); }

// Runs `work` on a thread whose stack is far too small for one frame per nesting level.
void on_small_stack(std::function<void()> work) {
    // The stack size has to be set through pthread attributes, since std::thread offers no way to
    // choose it.
    pthread_attr_t attr;
    ASSERT_EQ(pthread_attr_init(&attr), 0);
    ASSERT_EQ(pthread_attr_setstacksize(&attr, 512 * 1024), 0);
    pthread_t thread;
    auto run = [](void* arg) -> void* {
        (*static_cast<std::function<void()>*>(arg))();
        return nullptr;
    };
    // The thread gets only the address of `work`. Joining before this function returns keeps that
    // object alive, and makes the results the thread wrote visible to the caller.
    ASSERT_EQ(pthread_create(&thread, &attr, run, &work), 0);
    pthread_join(thread, nullptr);
    pthread_attr_destroy(&attr);
}

TEST(JsonRecord, BombOfOpenBracketsUnderAnUnknownKeyIsAFaultWithoutStackGrowth) {
    // 64u << 20 is 67,108,864 open brackets. Even one byte of stack per level would overrun the
    // 512 KiB thread, so a recursive reader would crash here instead of returning a fault.
    const std::string body = R"({"id":"1","op":"x","junk":)" + std::string(64u << 20, '[');
    std::string http, request;
    on_small_stack([&] {
        http = fault_of(body, kGenKey);
        request = fault_of(body, kRequest);
    });
    // Counted: refused at the 129th bracket of the value; uncounted: read to the end of the text.
    EXPECT_EQ(http, "recursion limit exceeded at line 1 column 155");
    // The end of the text is reported one column past its last character.
    EXPECT_EQ(request, "EOF while parsing a value at line 1 column " + std::to_string(body.size() + 1));
}

TEST(JsonRecord, NestingLimitsCountFromTheRecord) {
    const auto params = [](std::size_t levels) { return R"({"id":"1","op":"x","params":)" + nested(levels) + "}"; };
    // The record is level 1: params may nest 126 more.
    EXPECT_EQ(fault_of(params(126), kRequest), "(read)");
    // The text before the value is 28 characters long, so its 127th bracket, which opens level
    // 128, stands at column 28 + 127 = 155.
    EXPECT_EQ(fault_of(params(127), kRequest), "recursion limit exceeded at line 1 column 155");
    EXPECT_EQ(fault_of(R"(["1","x",)" + nested(126) + "]", kRequest), "(read)");
    // The positional form has the same limit but a prefix of only 9 characters: 9 + 127 = 136.
    EXPECT_EQ(fault_of(R"(["1","x",)" + nested(127) + "]", kRequest), "recursion limit exceeded at line 1 column 136");
    // Unknown keys' values are not counted for the request, but still checked.
    EXPECT_EQ(fault_of(R"({"id":"1","op":"x","junk":)" + nested(1000) + "}", kRequest), "(read)");
    // Skipping a value still parses it: the fault points at the bracket that follows the comma,
    // where an element was due.
    EXPECT_EQ(fault_of(R"({"id":"1","op":"x","junk":[[1,]]})", kRequest), "expected value at line 1 column 31");
    // The HTTP records keep 128 levels inside an unknown key's value.
    EXPECT_EQ(fault_of(R"({"name":"a","alg":"b","x":)" + nested(128) + "}", kGenKey), "(read)");
    // With a prefix of 26 characters, the refused 129th bracket stands at column 155.
    EXPECT_EQ(fault_of(R"({"name":"a","alg":"b","x":)" + nested(129) + "}", kGenKey),
              "recursion limit exceeded at line 1 column 155");
}

TEST(JsonRecord, RepeatedKeysRefusedInTheRecordKeptLastInsideAFreeValue) {
    // The column is that of the repeated key's opening quote, so the fault comes before its value
    // is read.
    EXPECT_EQ(fault_of(R"({"id":"1","op":"a","op":"b"})", kRequest), "duplicate field `op` at line 1 column 20");
    // Inside params the later "k" replaces the earlier one, while the "k" within "n" belongs to
    // another object and stays.
    auto read = read_json_record(R"({"op":"a","id":"1","params":{"k":1,"n":{"k":[]},"k":{"z":true}}})", kRequest);
    ASSERT_TRUE(read) << read.error().description;
    EXPECT_EQ(std::get<json>((*read)[2]), json::parse(R"({"k":{"z":true},"n":{"k":[]}})"));
    // A nested record refuses repeated keys as the outer one does, and the column still counts
    // from the start of the whole text.
    EXPECT_EQ(fault_of(R"({"id":"1","ok":false,"error":{"code":"A","code":"B","message":"m"}})", kResponse),
              "duplicate field `code` at line 1 column 42");
}

TEST(JsonRecord, RequestFaultTexts) {
    struct Case {
        std::string_view name, text, fault;
    };
    const Case cases[] = {
        {"only id", R"({"id":"1"})", "missing field `op` at line 1 column 10"},
        {"neither key names id first", R"({"params":{}})", "missing field `id` at line 1 column 13"},
        {"empty frame", "", "EOF while parsing a value at line 1 column 1"},
        {"white space only", " \r\n\t", "EOF while parsing a value at line 2 column 2"},
        {"a letter after the record", R"({"id":"1","op":"x"} x)", "trailing characters at line 1 column 21"},
        {"empty array", "[]", "invalid length 0, expected struct WsRequest with 3 elements at line 1 column 2"},
        {"one element", R"(["1"])", "invalid length 1, expected struct WsRequest with 3 elements at line 1 column 5"},
        {"a fourth element", R"(["1","x",null,4])", "trailing characters at line 1 column 14"},
        {"number id", R"({"id":5,"op":"x"})", "invalid type: integer `5`, expected a string at line 1 column 7"},
        {"bare string", R"("x")", R"(invalid type: string "x", expected struct WsRequest at line 1 column 1)"},
        {"cut off params", R"({"id":"1","op":"x","params":{"a":)", "EOF while parsing a value at line 1 column 34"},
        {"big number in params", R"({"id":"1","op":"x","params":[1e400]})", "number out of range at line 1 column 30"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto read = read_json_record(c.text, kRequest);
        ASSERT_FALSE(read);
        EXPECT_EQ(read.error().description, c.fault);
    }
}

TEST(JsonRecord, RequestValuesInAnyOrderAndPositionalForm) {
    // Keys come in another order than the shape's, with an unknown one between them, yet the
    // values are found at the shape's indexes. An empty string counts as a given id.
    auto read = read_json_record(R"( {"op":"get_vendors","x":[1,{"y":null}],"id":""} )", kRequest);
    ASSERT_TRUE(read) << read.error().description;
    EXPECT_EQ(std::get<std::string>((*read)[0]), "");
    EXPECT_EQ(std::get<std::string>((*read)[1]), "get_vendors");
    EXPECT_TRUE(std::holds_alternative<std::monostate>((*read)[2]));  // params left out

    // The number u is the largest 64-bit unsigned value, which neither a signed integer nor a
    // double can hold exactly.
    read = read_json_record(R"(["1","sign",{"n":-3,"u":18446744073709551615,"f":0.5,"s":"\u00e9"}])", kRequest);
    ASSERT_TRUE(read) << read.error().description;
    EXPECT_EQ(std::get<std::string>((*read)[0]), "1");
    // This refers into `read`, so it must not be used once `read` is assigned again below.
    const auto& params = std::get<json>((*read)[2]);
    EXPECT_EQ(params["n"].get<std::int64_t>(), -3);
    EXPECT_EQ(params["u"].get<std::uint64_t>(), 18446744073709551615u);
    EXPECT_EQ(params["f"].get<double>(), 0.5);
    EXPECT_EQ(params["s"].get<std::string>(), "\xC3\xA9");
    read = read_json_record(R"({"id":"1","op":"x","params":null})", kRequest);
    ASSERT_TRUE(read);
    EXPECT_TRUE(std::get<json>((*read)[2]).is_null());  // given as null: the record holds JSON null
}

TEST(JsonRecord, NestedRecordInObjectOrPositionalForm) {
    // Three outcomes stay distinguishable: nullptr for a text that was refused, an empty
    // RecordValues when no error record was given, and a filled one otherwise.
    const auto error_of = [](std::string_view text) -> std::shared_ptr<RecordValues> {
        auto read = read_json_record(text, kResponse);
        if (!read) return nullptr;
        auto* error = std::get_if<std::shared_ptr<RecordValues>>(&(*read)[2]);
        return error ? *error : std::make_shared<RecordValues>();
    };
    auto error = error_of(R"({"id":"1","ok":false,"error":{"code":"PIN_INCORRECT","message":"m","details":{"r":5}}})");
    // The size is checked together with the pointer because the lines below index the values
    // directly.
    ASSERT_TRUE(error && error->values.size() == 3);
    EXPECT_EQ(std::get<std::string>(error->values[0]), "PIN_INCORRECT");
    EXPECT_EQ(std::get<json>(error->values[2]), json::parse(R"({"r":5})"));
    error = error_of(R"({"id":"1","ok":false,"error":["C","m",null]})");
    ASSERT_TRUE(error && error->values.size() == 3);
    // An Optional field of kind Json given as null holds a JSON null, unlike the OptionalRecord
    // below, where null means not given.
    EXPECT_TRUE(std::get<json>(error->values[2]).is_null());
    error = error_of(R"({"id":"1","ok":true,"error":null})");
    ASSERT_TRUE(error);
    EXPECT_TRUE(error->values.empty());  // null: not given

    // The positional form needs all three elements, even though details is optional in the object
    // form.
    EXPECT_EQ(fault_of(R"({"id":"1","ok":false,"error":["C","m"]})", kResponse),
              "invalid length 2, expected struct WsErrorDetail with 3 elements at line 1 column 38");
    EXPECT_EQ(fault_of(R"({"id":"1","ok":false,"error":{"code":"C"}})", kResponse),
              "missing field `message` at line 1 column 41");
    EXPECT_EQ(fault_of(R"({"id":"1","ok":1})", kResponse), "invalid type: integer `1`, expected a boolean at line 1 column 16");
    EXPECT_EQ(fault_of(R"({"id":"1","ok":true,"error":"e"})", kResponse),
              R"(invalid type: string "e", expected struct WsErrorDetail at line 1 column 29)");
}

TEST(JsonRecord, AnyValueWithItsOwnLimit) {
    // White space around the value is allowed and does not count towards the 127 levels.
    auto value = read_json_value(" " + nested(127) + "\n");
    ASSERT_TRUE(value) << value.error().description;
    EXPECT_EQ(read_json_value(nested(128)).error().description, "recursion limit exceeded at line 1 column 128");
    // A free value at the top level also keeps the last of repeated keys.
    EXPECT_EQ(*read_json_value(R"({"a":1,"a":[true,"x"]})"), json::parse(R"({"a":[true,"x"]})"));
    EXPECT_EQ(read_json_value("1 2").error().description, "trailing characters at line 1 column 3");
    EXPECT_EQ(read_json_value("").error().description, "EOF while parsing a value at line 1 column 1");
    EXPECT_EQ(read_json_value(R"({"a":1,})").error().description, "expected a string at line 1 column 8");
    // The surrogate escape fills columns 3 to 8; the fault is reported at the closing quote, where
    // a second escape could still have followed.
    EXPECT_EQ(read_json_value(R"(["\ud800"])").error().description, "lone leading surrogate in a string at line 1 column 9");
    // A number too small for a double is read as zero, whereas one too large, such as 1e400 above,
    // is a fault.
    EXPECT_EQ(*read_json_value("-1e-400"), json(-0.0));
}

}  // namespace
