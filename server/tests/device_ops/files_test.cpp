/*
 * Drives the file operations from a request through the dispatcher to a token described in JSON,
 * and checks both the reply and the calls that were logged on the token's side. The log shows what
 * a reply cannot: which offset, size and rights were passed on, and that a refused request made no
 * call. Reading the log also clears it, so the tests empty it before the part they measure. Files
 * belong to an application, and the connection's current application decides which files a request
 * sees.
 */
#include <gtest/gtest.h>

#include <codec/base64.hpp>

#include "token_device.hpp"

namespace {

using namespace talv::server;
using talv::server::test::Json;
using talv::server::test::TokenDevice;
using protocol::WsResponse;

// "APP" holds one file of ten bytes whose content equals its offsets, so a read shows directly
// where it began: offset 3 with size 4 gives "3456". "EMPTY" has no files and serves the tests
// about applications that are not open or have nothing to list.
const Json kKeyA = {
    {"name", "Key A"},
    {"applications", Json::array({
         {{"name", "APP"}, {"files", Json::array({{{"name", "notes"}, {"data", "MDEyMzQ1Njc4OQ=="}}})}},  // "0123456789"
         {{"name", "EMPTY"}},
     })},
};

class FileOps : public ::testing::Test, public talv::server::test::DispatchFixture {
protected:
    WsResponse ask(std::string op, Json extra = Json::object()) { return dispatch(std::move(op), m_key_a.on(std::move(extra))); }
    // The data a read answered, decoded, or its outcome.
    std::string read(Json extra) {
        // Folds success and failure into one string so that a table row needs a single expected
        // value. The string is built from the byte range, so zero bytes inside the data are kept.
        auto reply = ask("read_file", std::move(extra));
        if (!reply.ok) return outcome(reply);
        auto bytes = codec::base64_decode((*reply.data)["data"].get<std::string>());
        return bytes ? std::string(bytes->begin(), bytes->end()) : "not Base64";
    }
    // The calls of `export_name` since the last look, each as its logged lengths and flags.
    std::vector<Json> calls_of(const std::string& export_name) {
        std::vector<Json> found;
        // The whole log is fetched and cleared, whatever export is asked for. Calls to other
        // exports are lost with it, so two exports cannot be examined by two looks in a row.
        const auto log = m_key_a.token().expect_ok({{"cmd", "call_log"}, {"clear", true}});
        for (const auto& call : log["calls"]) {
            if (call["export"] == export_name) found.push_back(Json{{"lengths", call["lengths"]}, {"flags", call["flags"]}});
        }
        return found;
    }

    // Takes m_state from the fixture base, which is constructed before this member and destroyed
    // after it.
    TokenDevice m_key_a{m_state, Json{{"devices", Json::array({kKeyA})}}, "Key A", TokenDevice::session_table()};
};

TEST_F(FileOps, NumbersCountOnlyAsNonNegativeIntegersCutTo32Bits) {
    const Json kNotes{{"file_name", "notes"}};
    struct Case {
        std::string name;
        Json offset, size;  // left out when null
        std::string expected;
        Json logged;  // SKF_ReadFile's offset and size, or null when it must not be called
    };
    const std::string kNoSize = "PROTO_MISSING_PARAM 缺少参数: size";
    // An unusable offset falls back to 0, while an unusable size counts as missing and stops the
    // request. Larger integers keep their low 32 bits: 4294967298 is 2^32 + 2, so the read starts
    // at 2 and gives "234"; 4294967299 becomes size 3. The size limit is inclusive, 16777216
    // passing and 16777217 being refused without a call. A size past the end is handed on as 100,
    // and the reply holds just the two bytes left, "89".
    const Case kCases[] = {
        {"no offset", nullptr, 4, "0123", Json::array({0, 4})},
        {"offset 3", 3, 4, "3456", Json::array({3, 4})},
        {"negative offset", -5, 4, "0123", Json::array({0, 4})},
        {"fractional offset", 1.5, 4, "0123", Json::array({0, 4})},
        {"offset as text", "3", 4, "0123", Json::array({0, 4})},
        {"offset above 32 bits", 4294967298ULL, 3, "234", Json::array({2, 3})},
        {"size above 32 bits", nullptr, 4294967299ULL, "012", Json::array({0, 3})},
        {"size past the end", 8, 100, "89", Json::array({8, 100})},
        {"size at the bound", nullptr, 16777216, "0123456789", Json::array({0, 16777216})},
        {"size over the bound", nullptr, 16777217, "INVALID_PARAMETER 无效参数: size 超过上限 16777216", nullptr},
        {"no size", nullptr, nullptr, kNoSize, nullptr},
        {"size as text", nullptr, "16", kNoSize, nullptr},
        {"negative size", nullptr, -1, kNoSize, nullptr},
        {"fractional size", nullptr, 2.5, kNoSize, nullptr},
    };
    // Called for its clearing alone, so that the first row does not count calls made earlier.
    calls_of("");
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.name);
        Json params = kNotes;
        if (!c.offset.is_null()) params["offset"] = c.offset;
        if (!c.size.is_null()) params["size"] = c.size;
        EXPECT_EQ(read(params), c.expected);
        const auto reads = calls_of("SKF_ReadFile");
        if (c.logged.is_null()) {
            EXPECT_TRUE(reads.empty());
        } else {
            // Must stop the test on failure, because the next line indexes the first element.
            ASSERT_EQ(reads.size(), 1u);
            EXPECT_EQ(reads[0]["lengths"], c.logged);
        }
    }
}

TEST_F(FileOps, RequiredParametersInTheirOrderBeforeAnyCall) {
    struct Case {
        std::string op;
        Json params;
        std::string expected;
    };
    const auto missing = [](const std::string& name) { return "PROTO_MISSING_PARAM 缺少参数: " + name; };
    // create_file asks for file_name, file_size, read_rights and write_rights in that order, and a
    // row names the first one that is absent or unusable even when later ones are fine. Wrong
    // types, negative numbers and empty texts count as missing. Data that is present but not
    // Base64 gets INVALID_PARAMETER instead.
    const Case kCases[] = {
        {"create_file", {}, missing("file_name")},
        {"create_file", {{"file_name", ""}, {"file_size", 8}}, missing("file_name")},
        {"create_file", {{"file_name", "f"}}, missing("file_size")},
        {"create_file", {{"file_name", "f"}, {"file_size", "8"}, {"read_rights", 1}, {"write_rights", 1}}, missing("file_size")},
        {"create_file", {{"file_name", "f"}, {"file_size", 8}}, missing("read_rights")},
        {"create_file", {{"file_name", "f"}, {"file_size", 8}, {"read_rights", -1}}, missing("read_rights")},
        {"create_file", {{"file_name", "f"}, {"file_size", 8}, {"read_rights", 1}}, missing("write_rights")},
        {"write_file", {{"data", "AQI="}}, missing("file_name")},
        {"write_file", {{"file_name", 5}}, missing("file_name")},
        {"write_file", {{"file_name", "notes"}, {"offset", 2}}, missing("data")},
        {"write_file", {{"file_name", "notes"}, {"data", ""}}, missing("data")},
        {"read_file", {{"size", 4}}, missing("file_name")},
        {"delete_file", {{"file_name", ""}}, missing("file_name")},
        {"write_file", {{"file_name", "notes"}, {"data", "not Base64!"}}, "INVALID_PARAMETER 无效参数: data base64 解码失败"},
    };
    calls_of("");
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.op + " " + c.params.dump());
        EXPECT_EQ(outcome(ask(c.op, c.params)), c.expected);
    }
    EXPECT_EQ(m_key_a.calls(), std::vector<std::string>{});

    // An application that neither the connection nor the session opened comes before the parameters.
    m_context.app_name = "EMPTY";
    // The requests carry no file parameters, so the last four would answer with a missing
    // file_name if parameters were checked first. "EMPTY" exists on the token; setting the name on
    // the connection does not open it.
    for (const auto* op : {"enumerate_files", "create_file", "write_file", "read_file", "delete_file"}) {
        EXPECT_EQ(outcome(ask(op)), "APPLICATION_NOT_OPEN 应用 EMPTY 未打开") << op;
    }
    EXPECT_EQ(m_key_a.calls(), std::vector<std::string>{});
}

TEST_F(FileOps, CreateWriteReadDelete) {
    EXPECT_EQ(text(ask("enumerate_files")), R"({"id":"7","op":"enumerate_files","ok":true,"data":{"files":["notes"]}})");
    calls_of("");
    // The rights reach the token as they were given.
    EXPECT_EQ(outcome(ask("create_file", {{"file_name", "new"}, {"file_size", 6}, {"read_rights", 0x10}, {"write_rights", 0xFFFFFFFF}})),
              "ok");
    // The extra parentheses keep the commas inside the braces from splitting the macro's
    // arguments.
    EXPECT_EQ(calls_of("SKF_CreateFile"), std::vector<Json>{(Json{{"lengths", {6}}, {"flags", {0x10, 0xFFFFFFFF}}})});
    EXPECT_EQ(outcome(ask("write_file", {{"file_name", "new"}, {"offset", 2}, {"data", "QUI="}})), "ok");  // "AB"
    // Two bytes written at offset 2 of a six-byte file leave zeros around them. The length is
    // given because a plain literal would end at its first zero.
    EXPECT_EQ(read({{"file_name", "new"}, {"size", 6}}), std::string("\0\0AB\0\0", 6));
    // Offset 5 plus two bytes would end at 7, past the six bytes the file was created with. Token
    // failures show their number as the code and the library's text for it as the message.
    EXPECT_EQ(outcome(ask("write_file", {{"file_name", "new"}, {"offset", 5}, {"data", "QUI="}})),
              "0x0a000010 " + std::string(vekta::skf_error_message(0x0A000010)));
    // The name is already taken, so creating it again fails whatever the size and rights.
    EXPECT_EQ(outcome(ask("create_file", {{"file_name", "new"}, {"file_size", 1}, {"read_rights", 0}, {"write_rights", 0}})),
              "0x0a00002f " + std::string(vekta::skf_error_message(0x0A00002F)));
    EXPECT_EQ(text(ask("enumerate_files")), R"({"id":"7","op":"enumerate_files","ok":true,"data":{"files":["notes","new"]}})");

    EXPECT_EQ(text(ask("delete_file", {{"file_name", "new"}})), R"({"id":"7","op":"delete_file","ok":true,"data":{}})");
    // Reading and deleting a deleted file give the same token error.
    EXPECT_EQ(read({{"file_name", "new"}, {"size", 6}}), "0x0a000031 " + std::string(vekta::skf_error_message(0x0A000031)));
    EXPECT_EQ(outcome(ask("delete_file", {{"file_name", "new"}})), "0x0a000031 " + std::string(vekta::skf_error_message(0x0A000031)));

    // An application without files; the connection's own once it opened it.
    ASSERT_EQ(outcome(ask("open_application", {{"app_name", "EMPTY"}})), "ok");
    EXPECT_EQ(text(ask("enumerate_files")), R"({"id":"7","op":"enumerate_files","ok":true,"data":{"files":[]}})");
    // "notes" belongs to "APP", so it is not found now that the connection has moved to "EMPTY".
    EXPECT_EQ(read({{"file_name", "notes"}, {"size", 4}}), "0x0a000031 " + std::string(vekta::skf_error_message(0x0A000031)));
}

}  // namespace
