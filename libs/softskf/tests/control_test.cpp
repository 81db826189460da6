// The control interface: states, device information, failure and delay knobs, the call log and the
// answer-size protocol of softskf_control.

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "fixture.hpp"

// Drives a loaded copy of the token library from two sides, JSON commands and the SKF exports, and
// checks that what goes in on one side shows on the other. The token tests each hold their own
// TokenCopy and give it a state before any other command, because loading a state also drops the
// failure knobs. Sizes are asked for first with a null buffer, and the answer counts the
// terminating NULs. The last test needs no token: it compares record sizes returned by this
// function, built as C, with those C++ sees.
extern "C" std::size_t skf_abi_c_record_size(int which);

namespace {

using namespace softskf::testing;

// The SKF entries take names and PINs as non-const pointers. Nothing may write through the result,
// since it points at a literal, so it suits input parameters and not output buffers.
char* text(const char* value) { return const_cast<char*>(value); }

TEST(Control, RefusesBadStatesAndKeepsTheOldOne) {
    TokenCopy copy;
    copy.load_state(standard_state());
    // `error` is matched as a substring, so a row can give the full path of the offending key or
    // just the end of the message.
    struct Case {
        std::string_view name;
        Json state;
        std::string_view error;
    };
    const Json app = {{"name", "A"}};
    // The limit rows sit one past the edge: 65 bytes against 64, 33 against 32, 4 remaining tries
    // against a maximum of 3.
    const Case kCases[] = {
        {"unknown key", {{"devices", {{{"name", "D"}, {"colour", "red"}}}}}, "state.devices[0].colour: unknown key"},
        {"duplicate device", {{"devices", {{{"name", "D"}}, {{"name", "D"}}}}}, "state.devices[1]: duplicate name"},
        {"name over 64 bytes", {{"devices", {{{"name", std::string(65, 'd')}}}}}, "longer than 64 bytes"},
        {"file name over 32 bytes",
         {{"devices", {{{"name", "D"}, {"applications", {{{"name", "A"}, {"files", {{{"name", std::string(33, 'f')}}}}}}}}}}},
         "longer than 32 bytes"},
        {"bad hex name", {{"devices", {{{"name_hex", "4G"}}}}}, "state.devices[0].name_hex: not hexadecimal"},
        {"retries above the maximum",
         {{"devices", {{{"name", "D"}, {"applications", {{{"name", "A"}, {"user", {{"max_retries", 3}, {"remaining", 4}}}}}}}}}},
         "remaining: above max_retries"},
        {"raw device information of the wrong size", {{"devices", {{{"name", "D"}, {"info_hex", "00"}}}}},
         "info_hex: must be 294 bytes"},
        {"a signing key that is not a scalar",
         {{"devices", {{{"name", "D"}, {"applications", {{{"name", "A"}, {"containers", {{{"name", "c"}, {"sm2_sign_key", "00"}}}}}}}}}}},
         "sm2_sign_key: not an SM2 private scalar"},
        {"not an object", Json::array(), "state: must be an object"},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(std::string(c.name));
        const Json answer = copy.control({{"cmd", "load_state"}, {"state", c.state}});
        // A fatal check, because the next line reads the error member and needs it to exist.
        ASSERT_TRUE(answer.contains("error")) << answer.dump();
        EXPECT_NE(answer["error"].get<std::string>().find(c.error), std::string::npos) << answer["error"];
    }
    ULONG size = 0;
    // SKF_FALSE lists devices whether or not they are present, so both names count: 6 + 6 bytes
    // with their NULs, plus the closing NUL, is 13. A refused state that had been half applied
    // would change this.
    EXPECT_EQ(SKF_FN(copy, SKF_EnumDev)(SKF_FALSE, nullptr, &size), SAR_OK);
    EXPECT_EQ(size, 13u);  // still "Key A", "Key B"

    // In turn: an unknown command, a device the state does not have, an export that does not
    // exist, and a command that is not an object.
    for (const Json& command : {Json{{"cmd", "nope"}}, Json{{"cmd", "insert"}, {"device", "Key Z"}},
                                Json{{"cmd", "fail"}, {"export", "SKF_Nothing"}, {"code", 1}}, Json::array()}) {
        EXPECT_TRUE(copy.control(command).contains("error")) << command.dump();
    }
}

TEST(Control, DeviceInformationFromFieldsOrRawBytes) {
    TokenCopy copy;
    // Two hex digits per byte, 588 in all; a string of any other length would be refused, as the
    // "00" row of the test above shows.
    std::string raw(294 * 2, '0');
    raw.replace(0, 4, "020F");  // version 2.15
    copy.load_state({{"devices",
                      {{{"name", "fields"},
                        {"info", {{"label_hex", "4c4142454cff"}, {"total_space", 4096}, {"hw_version", {3, 1}}}}},
                       {{"name", "raw"}, {"info_hex", raw}}}}});
    // A failed expectation does not leave the lambda, so after a refused call the caller sees the
    // zeroed record and its own checks fail as well.
    auto info_of = [&](const char* name) {
        DEVHANDLE device = nullptr;
        EXPECT_EQ(SKF_FN(copy, SKF_ConnectDev)(text(name), &device), SAR_OK);
        DEVINFO info{};
        EXPECT_EQ(SKF_FN(copy, SKF_GetDevInfo)(device, &info), SAR_OK);
        return info;
    };
    const DEVINFO fields = info_of("fields");
    // The length is given so that exactly six bytes are compared, including 0xff, which is not
    // valid UTF-8 and so has to be written in hex in the state.
    EXPECT_EQ(std::string(fields.Label, 6), "LABEL\xff");
    EXPECT_EQ(ULONG(fields.TotalSpace), 4096u);  // a value copy: packed members are unaligned
    EXPECT_EQ(fields.HWVersion.major, 3);
    // Version, manufacturer and algorithms were left out of "info", so these are the defaults that
    // fill the gaps.
    EXPECT_EQ(fields.Version.major, 1);
    EXPECT_STREQ(fields.Manufacturer, "softskf");
    EXPECT_EQ(ULONG(fields.AlgAsymCap) & SGD_SM2_1, SGD_SM2_1);
    const DEVINFO bytes = info_of("raw");
    EXPECT_EQ(bytes.Version.major, 2);
    EXPECT_EQ(bytes.Version.minor, 15);
    // Raw bytes replace the whole record: zeros stay zeros and no default is mixed in.
    EXPECT_EQ(ULONG(bytes.AlgSymCap), 0u);
}

TEST(Control, InitialStateBesideTheLibrary) {
    TokenCopy copy("full", "softskf", standard_state());
    ULONG size = 0;
    EXPECT_EQ(SKF_FN(copy, SKF_EnumDev)(SKF_TRUE, nullptr, &size), SAR_OK);
    // SKF_TRUE counts present devices: "Key A" with its NUL and the closing NUL make 7, so "Key B"
    // is known but not inserted.
    EXPECT_EQ(size, 7u);
}

TEST(Control, FailKnobSkipsThenFailsCountedCalls) {
    TokenCopy copy;
    copy.load_state(standard_state());
    // With skip 1 and count 2 the four calls below go through, fail, fail and go through. The code
    // may be a hex string, as here, or a number, as further down.
    copy.expect_ok({{"cmd", "fail"}, {"export", "SKF_EnumDev"}, {"code", "0x0A000023"}, {"skip", 1}, {"count", 2}});
    auto enum_dev = [&] {
        ULONG size = 0;
        return SKF_FN(copy, SKF_EnumDev)(SKF_TRUE, nullptr, &size);
    };
    EXPECT_EQ(enum_dev(), SAR_OK);
    EXPECT_EQ(enum_dev(), SAR_DEVICE_REMOVED);
    EXPECT_EQ(enum_dev(), SAR_DEVICE_REMOVED);
    EXPECT_EQ(enum_dev(), SAR_OK);

    // A count of -1 does not run out, and a count of 0 lifts the knob without needing a code.
    copy.expect_ok({{"cmd", "fail"}, {"export", "SKF_EnumDev"}, {"code", 0x0A000001}, {"count", -1}});
    for (int i = 0; i < 3; ++i) EXPECT_EQ(enum_dev(), SAR_FAIL);
    copy.expect_ok({{"cmd", "fail"}, {"export", "SKF_EnumDev"}, {"count", 0}});
    EXPECT_EQ(enum_dev(), SAR_OK);

    // A new state clears the knobs.
    copy.expect_ok({{"cmd", "fail"}, {"export", "SKF_EnumDev"}, {"code", 1}, {"count", -1}});
    // The knob armed above has no end, so the success that follows can come from nothing but the
    // load.
    copy.load_state(standard_state());
    EXPECT_EQ(enum_dev(), SAR_OK);
}

TEST(Control, SlowKnobDelaysTheExport) {
    TokenCopy copy;
    copy.load_state(standard_state());
    copy.expect_ok({{"cmd", "slow"}, {"export", "SKF_EnumDev"}, {"ms", 120}});
    const auto start = std::chrono::steady_clock::now();
    ULONG size = 0;
    EXPECT_EQ(SKF_FN(copy, SKF_EnumDev)(SKF_TRUE, nullptr, &size), SAR_OK);
    // Just a lower bound is checked, on a clock that cannot be set back; a busy machine may take
    // longer without failing the test.
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(120));
}

TEST(Control, CallLogNamesTheCallsButNoPins) {
    TokenCopy copy;
    copy.load_state(standard_state());
    // Opening the session makes the first two logged calls, SKF_ConnectDev and
    // SKF_OpenApplication.
    Session s = open_session(copy);
    ULONG retries = 0;
    EXPECT_EQ(SKF_FN(copy, SKF_VerifyPIN)(s.application, SKF_USER_TYPE, text(kUserPin), &retries), SAR_OK);
    EXPECT_EQ(SKF_FN(copy, SKF_ChangePIN)(s.application, SKF_USER_TYPE, text(kUserPin), text("second-pin"), &retries),
              SAR_OK);
    // A failing call has to be logged too, with its result, and the wrong PIN must stay out of the
    // log just like the right ones.
    EXPECT_EQ(SKF_FN(copy, SKF_UnblockPIN)(s.application, text("wrong-admin"), text("third-pin"), &retries),
              SAR_PIN_INCORRECT);

    // The answer still carries the entries that "clear" removes; the last line of the test finds
    // the log empty.
    const Json log = copy.expect_ok({{"cmd", "call_log"}, {"clear", true}});
    const Json& calls = log["calls"];
    ASSERT_EQ(calls.size(), 5u);
    const char* kExports[] = {"SKF_ConnectDev", "SKF_OpenApplication", "SKF_VerifyPIN", "SKF_ChangePIN",
                              "SKF_UnblockPIN"};
    for (std::size_t i = 0; i < calls.size(); ++i) EXPECT_EQ(calls[i]["export"], kExports[i]);
    EXPECT_EQ(calls[0]["names"], Json::array({"Key A"}));
    // Handles are logged in parameter order, outputs included: the application handle is second
    // where it is opened and first where it is used.
    EXPECT_EQ(calls[2]["handles"][0], calls[1]["handles"][1]);
    EXPECT_EQ(calls[2]["flags"], Json::array({SKF_USER_TYPE}));
    EXPECT_EQ(calls[4]["result"], SAR_PIN_INCORRECT);
    // Less or equal, as both calls can fall in the same millisecond.
    EXPECT_LE(calls[0]["ms"].get<std::int64_t>(), calls[4]["ms"].get<std::int64_t>());
    // Searching the whole dump catches a PIN in whichever field it might turn up.
    const std::string dumped = log.dump();
    for (const char* secret : {kUserPin, "second-pin", "wrong-admin", "third-pin"}) {
        EXPECT_EQ(dumped.find(secret), std::string::npos) << secret;
    }
    EXPECT_TRUE(copy.expect_ok({{"cmd", "call_log"}})["calls"].empty());
}

// The call file keeps what the ring keeps, line by line as the calls return: a size query and the
// read after it, each with its output noted; an empty path stops it, and one that cannot be opened
// is refused.
TEST(Control, CallFileWritesEachCallAsItReturns) {
    TokenCopy copy;
    copy.load_state(standard_state());
    const auto file = copy.library().parent_path() / "calls.jsonl";
    copy.expect_ok({{"cmd", "call_file"}, {"path", file.string()}});
    ULONG size = 0;
    EXPECT_EQ(SKF_FN(copy, SKF_EnumDev)(SKF_TRUE, nullptr, &size), SAR_OK);
    std::vector<char> names(size);
    EXPECT_EQ(SKF_FN(copy, SKF_EnumDev)(SKF_TRUE, names.data(), &size), SAR_OK);
    DEVHANDLE device = nullptr;
    EXPECT_EQ(SKF_FN(copy, SKF_ConnectDev)(text("Key A"), &device), SAR_OK);

    std::vector<Json> lines;
    // The file is read before call_file is switched off, so the lines must have arrived as the
    // calls returned and not at closing.
    std::ifstream in(file);
    for (std::string line; std::getline(in, line);) lines.push_back(Json::parse(line));
    // Two enumerations and one connect; the control commands themselves leave no line.
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(lines, copy.expect_ok({{"cmd", "call_log"}})["calls"].get<std::vector<Json>>());
    EXPECT_EQ(lines[0]["null_output"], true);
    EXPECT_EQ(lines[1]["null_output"], false);
    EXPECT_FALSE(lines[2].contains("null_output")) << "SKF_ConnectDev has no sized output";
    EXPECT_LE(lines[0]["started_ms"].get<std::int64_t>(), lines[0]["ms"].get<std::int64_t>());

    copy.expect_ok({{"cmd", "call_file"}, {"path", ""}});
    EXPECT_EQ(SKF_FN(copy, SKF_DisConnectDev)(device), SAR_OK);
    // Reading to the end left the stream in a failed state. Without clear() the next getline would
    // fail whatever the file holds, and the check would prove nothing.
    in.clear();
    std::string after;
    EXPECT_FALSE(std::getline(in, after)) << after;
    // The parent directory does not exist, so opening fails and the system's message is passed on.
    const auto refused = copy.control({{"cmd", "call_file"}, {"path", (file.parent_path() / "missing" / "calls").string()}});
    EXPECT_EQ(refused.value("error", ""), "command.path: No such file or directory") << refused.dump();
}

TEST(Control, ShortBufferGetsTheSizeAndTheKeptAnswer) {
    TokenCopy copy;
    copy.load_state(standard_state());
    auto control = SKF_FN(copy, softskf_control);
    const char* command = R"({"cmd":"push_event","kind":1,"name":"Key A"})";
    char small[4];
    std::uint32_t size = sizeof small;
    EXPECT_EQ(control(command, small, &size), SOFTSKF_CONTROL_SHORT_BUFFER);
    // The answer has 11 characters, and the size asked for includes the NUL: 12.
    EXPECT_EQ(size, std::strlen(R"({"ok":true})") + 1);
    char answer[64];
    size = sizeof answer;
    EXPECT_EQ(control(command, answer, &size), SOFTSKF_CONTROL_OK);
    EXPECT_STREQ(answer, R"({"ok":true})");
    // On success the size leaves the NUL out, 11 here, unlike the 12 reported for the short
    // buffer.
    EXPECT_EQ(size, std::strlen(answer));
    // The retry handed over the kept answer: one event was queued, not two.
    EXPECT_EQ(copy.expect_ok({{"cmd", "status"}})["queued_events"], 1);
    EXPECT_EQ(control(nullptr, answer, &size), SOFTSKF_CONTROL_BAD_ARGUMENT);
    EXPECT_EQ(control(command, answer, nullptr), SOFTSKF_CONTROL_BAD_ARGUMENT);
}

// The index follows the order of the table on the C side. The fixed numbers fit together: the
// cipher blob starts at 208 and takes 165 bytes, which gives 373 for the enveloped key. Being
// literals, they also catch a change that shifts both languages alike.
TEST(Abi, CAndCppAgreeOnTheRecords) {
    EXPECT_EQ(skf_abi_c_record_size(0), sizeof(DEVINFO));
    EXPECT_EQ(skf_abi_c_record_size(1), 373u);
    EXPECT_EQ(skf_abi_c_record_size(2), 165u);
    EXPECT_EQ(skf_abi_c_record_size(3), 208u);
    EXPECT_EQ(skf_abi_c_record_size(4), 44u);
}

}  // namespace
