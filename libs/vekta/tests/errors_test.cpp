// The device error: its 37 display texts, the SKF return-code table and the code rule.

#include <gtest/gtest.h>

#include <cerrno>

#include "codec/utf8.hpp"
#include "vekta/errors.hpp"

namespace {

using vekta::UkeyError;
using K = vekta::UkeyErrorKind;

// Pins the exact texts and values that vekta's errors give to callers, so a change of wording,
// order or number format fails here. The first tests feed raw 32-bit return codes to the message
// table and to the check that turns a code into a result. The later ones build UkeyError values
// through their factory functions and read them back as display text, debug text, payloads and
// equality. Several tests keep their cases in a table of inputs and expected literals and walk it
// with a loop.
TEST(SkfErrorMessage, TableAndItsEdges) {
    struct Case {
        std::uint32_t code;
        std::string_view text;
    };
    // The last rows probe the edges of the lookup. 0x0A000000 lies just below 0x0A000001 and
    // 0x0A000033 just above 0x0A000032, and both must fall back to 未知错误. 0x0B000001 shares its low
    // 24 bits with 0x0A000001, so it would come out as 失败 if the top byte were ignored.
    constexpr Case kCases[] = {
        {0x00000000, "成功"},
        {0x0A000001, "失败"},
        {0x0A000010, "输入数据长度错误"},
        {0x0A00001C, "证书未发现"},
        {0x0A000020, "缓冲区不足"},
        {0x0A000023, "设备已移除"},
        {0x0A000024, "PIN不正确"},
        {0x0A000025, "PIN被锁死"},
        {0x0A00002D, "用户没有登录"},
        {0x0A000032, "已达到最大可管理容器数"},
        {0x0A000033, "未知错误"},
        {0x0A000000, "未知错误"},
        {0x80000001, "未知错误"},
        {0xFFFFFFFF, "未知错误"},
        {0x0B000001, "未知错误"},
    };
    for (const auto& c : kCases) {
        // A failure prints the code in decimal, so 0x0A000001 shows up as 167772161.
        SCOPED_TRACE(c.code);
        EXPECT_EQ(vekta::skf_error_message(c.code), c.text);
    }
}

// Zero or nonzero alone decides success; the message table only supplies the text, so a code it
// does not list is still an error.
TEST(CheckSkfResult, ZeroIsSuccessAndEveryOtherCodeIsSkf) {
    EXPECT_TRUE(vekta::check_skf_result(0));
    struct Case {
        std::uint32_t code;
        std::string_view display;
    };
    // The code is written as eight lower-case hex digits with leading zeros, which the last row
    // shows: 5 becomes 0x00000005.
    constexpr Case kCases[] = {
        {0x0A000001, "SKF error: code=0x0a000001, message=失败"},
        {0x0A000024, "SKF error: code=0x0a000024, message=PIN不正确"},
        {0xFFFFFFFF, "SKF error: code=0xffffffff, message=未知错误"},
        {0x00000005, "SKF error: code=0x00000005, message=未知错误"},
    };
    for (const auto& c : kCases) {
        auto result = vekta::check_skf_result(c.code);
        // The lines below read error(), which needs a failed result, so a success has to end the
        // test here.
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error().kind(), K::Skf);
        EXPECT_EQ(result.error().skf_code()->code, c.code);
        EXPECT_EQ(result.error().display(), c.display);
        // The fmt formatter has to agree with display(), since callers may log an error either
        // way.
        EXPECT_EQ(fmt::format("{}", result.error()), c.display);
    }
}

TEST(UkeyError, DisplayTextOfEveryVariant) {
    struct Case {
        UkeyError error;
        std::string_view display;
    };
    // Row order matters: the loop below compares each index with the numeric value of the kind, so
    // a new kind needs its row at the same position as in the enum. In the UTF-8 row, 0xB2 is a
    // continuation byte that cannot start a sequence, so one byte is bad at index 2, after "ab".
    // Its literal is split because the hex escape would otherwise take the "A" as another digit.
    const Case cases[] = {
        {UkeyError::skf(0x0A000024), "SKF error: code=0x0a000024, message=PIN不正确"},
        {UkeyError::pin_incorrect(3), "PIN incorrect, remaining retries: 3"},
        {UkeyError::of(K::PinLocked), "PIN locked"},
        {UkeyError::pin_length_invalid(6, 4), "PIN length invalid: expected 6, got 4"},
        {UkeyError::of(K::InvalidDeviceHandle), "Invalid device handle"},
        {UkeyError::of(K::InvalidApplicationHandle), "Invalid application handle"},
        {UkeyError::of(K::InvalidContainerHandle), "Invalid container handle"},
        {UkeyError::of(K::InvalidKeyHandle), "Invalid key handle"},
        {UkeyError::invalid_parameter("x"), "Invalid parameter: x"},
        {UkeyError::of(K::NullPointer), "Null pointer encountered"},
        {UkeyError::library_load("x"), "Library load error: x"},
        {UkeyError::symbol_not_found("x"), "Symbol not found: x"},
        {UkeyError::with_text(K::LibLoading, "x"), "Library loading error: x"},
        {UkeyError::vendor_not_found(""), "Vendor not found: "},
        {UkeyError::with_text(K::ApplicationNotFound, "x"), "Application not found: x"},
        {UkeyError::with_text(K::ContainerNotFound, "x"), "Container not found: x"},
        {UkeyError::with_text(K::DeviceAlreadyConnected, "x"), "Device already connected: x"},
        {UkeyError::with_text(K::DeviceNotConnected, "x"), "Device not connected: x"},
        {UkeyError::with_text(K::ApplicationAlreadyOpen, "x"), "Application already open: x"},
        {UkeyError::with_text(K::ApplicationNotOpen, "x"), "Application not open: x"},
        {UkeyError::with_text(K::ContainerAlreadyOpen, "x"), "Container already open: x"},
        {UkeyError::with_text(K::ContainerNotOpen, "x"), "Container not open: x"},
        {UkeyError::with_text(K::CryptoNotOpen, "x"), "Crypto not open: x"},
        {UkeyError::of(K::DeviceLocked), "Device locked"},
        {UkeyError::with_text(K::SecurityStatusNotSatisfied, "x"), "Security status not satisfied: x"},
        {UkeyError::operation_not_supported("x"), "Operation not supported: x"},
        {UkeyError::with_text(K::ConcurrentAccessConflict, "x"), "Concurrent access conflict on: x"},
        {UkeyError::with_text(K::LockPoisoned, "x"), "Lock poisoned: x"},
        {UkeyError::of(K::ListenerAlreadyStarted), "Listener already started"},
        {UkeyError::of(K::ListenerNotStarted), "Listener not started"},
        {UkeyError::of(K::ListenerThreadPanicked), "Listener thread panicked"},
        {UkeyError::of(K::ConnectionInvalid), "Connection invalid"},
        {UkeyError::io(std::error_code(ENOENT, std::system_category())),
         "IO error: No such file or directory (os error 2)"},
        {UkeyError::utf8(*codec::check_utf8("ab\xB2"
                                            "A")),
         "UTF-8 conversion error: invalid utf-8 sequence of 1 bytes from index 2"},
        {UkeyError::of(K::Timeout), "Operation timeout"},
        {UkeyError::of(K::Cancelled), "Operation cancelled"},
        {UkeyError::with_text(K::Unknown, "x"), "Unknown error: x"},
    };
    // Catches a row dropped from or added to the table; the count has to change together with the
    // enum and the rows.
    ASSERT_EQ(std::size(cases), 37u);
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        SCOPED_TRACE(cases[i].display);
        // Skf must be 0, PinIncorrect 1, and so on up to Unknown at 36. A kind inserted in the
        // middle shifts the later values and fails from that row on.
        EXPECT_EQ(static_cast<std::size_t>(cases[i].error.kind()), i) << "declaration order";
        EXPECT_EQ(cases[i].error.display(), cases[i].display);
    }
}

// A fourth byte that starts a two-byte sequence cut off by the end; and a sequence broken in the middle.
TEST(UkeyError, Utf8TextsCarryTheDecodersResult) {
    // The result of check_utf8 is dereferenced unchecked, so the input here has to be malformed.
    auto cut = UkeyError::utf8(*codec::check_utf8("abc\xC3"));
    EXPECT_EQ(cut.display(), "UTF-8 conversion error: incomplete utf-8 byte sequence from index 3");
    EXPECT_EQ(cut.utf8_error()->valid_up_to, 3u);
    // An absent length is what tells a sequence cut off by the end of input from an invalid one;
    // the display text picks "incomplete" or "invalid" to match.
    EXPECT_FALSE(cut.utf8_error()->error_len);
    // 0xE4 0xB8 begins a three-byte sequence, but "A" is no continuation byte, so the two bytes
    // before it are reported as bad, starting at index 0.
    auto broken =
        UkeyError::utf8(*codec::check_utf8("\xE4\xB8"
                                           "A"));
    EXPECT_EQ(broken.display(), "UTF-8 conversion error: invalid utf-8 sequence of 2 bytes from index 0");
}

TEST(UkeyError, DebugFormIsStructural) {
    struct Case {
        UkeyError error;
        std::string_view debug;
    };
    // The debug form gives the code in decimal, 0x0A000024 being 167772196, and quotes and escapes
    // text. The raw literals hold a backslash followed by n, not a line break, because the newline
    // in the parameter must come out escaped. Kinds without a payload print just their name.
    const Case cases[] = {
        {UkeyError::skf(0x0A000024), R"(Skf { code: 167772196, message: "PIN不正确" })"},
        {UkeyError::pin_incorrect(0), "PinIncorrect(0)"},
        {UkeyError::pin_length_invalid(6, 4), "PinLengthInvalid { expected: 6, actual: 4 }"},
        {UkeyError::of(K::PinLocked), "PinLocked"},
        {UkeyError::invalid_parameter("say \"hi\"\n"), R"(InvalidParameter("say \"hi\"\n"))"},
        {UkeyError::io(std::error_code(ENOENT, std::system_category())),
         R"(Io(Os { code: 2, message: "No such file or directory" }))"},
        {UkeyError::utf8(*codec::check_utf8("\xB2")), "Utf8Error(Utf8Error { valid_up_to: 0, error_len: Some(1) })"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.error.debug(), c.debug);
        // The {:?} format has to give the same text as debug().
        EXPECT_EQ(fmt::format("{:?}", c.error), c.debug);
    }
}

TEST(UkeyError, PayloadsReadBackAndCompare) {
    const auto incorrect = UkeyError::pin_incorrect(5);
    EXPECT_EQ(incorrect.remaining_retries(), 5u);
    // Asking for the payload of another kind gives an empty answer, not a zero that could pass for
    // "no retries left".
    EXPECT_FALSE(UkeyError::of(K::PinLocked).remaining_retries());
    EXPECT_EQ(*UkeyError::vendor_not_found("LongMai").text(), "LongMai");
    EXPECT_EQ(UkeyError::skf(1), UkeyError::skf(1));
    EXPECT_NE(UkeyError::skf(1), UkeyError::skf(2));
    // Both carry the text "a", so this holds only if equality looks at the kind as well as the
    // payload.
    EXPECT_NE(UkeyError::invalid_parameter("a"), UkeyError::with_text(K::Unknown, "a"));
    EXPECT_EQ(UkeyError::utf8(*codec::check_utf8("\xB2")), UkeyError::utf8(*codec::check_utf8("\xB2")));
}

}  // namespace
