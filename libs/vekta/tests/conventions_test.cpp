// The rules every SKF wrapper follows, through the shared helpers.

#include <gtest/gtest.h>

#include <cstring>

#include "skf/conventions.hpp"

namespace {

using namespace vekta;
using namespace vekta::skf;

// Pins down the helpers the SKF wrappers share: splitting name lists, reading in two calls,
// reading into a fixed buffer and making C strings. The list tests feed raw bytes to
// parse_name_list; the read tests pass a callable in place of the vendor function and look at both
// the result and the calls made. ScriptedList plays that part for two-call reads, answering a null
// buffer with a size and any other with content.
codec::Bytes bytes(std::string_view text) {
    return codec::Bytes(text.begin(), text.end());
}

TEST(NameList, ScanRules) {
    struct Case {
        std::string_view what;
        std::string_view buffer;
        std::vector<std::string> names;
    };
    using namespace std::string_view_literals;
    // Each name must end in a zero byte, so "BC" at the end is dropped. One empty name between
    // names is skipped, but the run of three before "X" ends the list and "X" is lost.
    const Case cases[] = {
        {"two names and the empty name", "A\0B\0\0"sv, {"A", "B"}},
        {"no final empty name", "A\0B\0"sv, {"A", "B"}},
        {"only the empty name", "\0\0"sv, {}},
        {"one zero byte", "\0"sv, {}},
        {"zeros after the end change nothing", "AppA\0AppB\0\0\0\0X\0"sv, {"AppA", "AppB"}},
        {"bytes after the last zero are ignored", "A\0BC"sv, {"A"}},
        {"a lone empty name between names is passed over",
         "A\0\0"sv
         "B\0\0"sv,
         {"A", "B"}},
        {"an empty name then a name", "\0B\0\0"sv, {"B"}},
        {"UTF-8 names", "设备一\0\0"sv, {"设备一"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto names = parse_name_list(bytes(c.buffer));
        ASSERT_TRUE(names) << names.error().display();
        EXPECT_EQ(*names, c.names);
    }
}

TEST(NameList, InvalidUtf8FailsTheWholeList) {
    using namespace std::string_view_literals;
    // The valid "AppA" before the fault is not returned, and the index counts from the start of
    // the second name.
    auto names =
        parse_name_list(bytes("AppA\0\xB2"
                              "A\0\0"sv));
    ASSERT_FALSE(names);
    EXPECT_EQ(names.error().kind(), UkeyErrorKind::Utf8Error);
    EXPECT_EQ(names.error().display(), "UTF-8 conversion error: invalid utf-8 sequence of 1 bytes from index 0");
}

// A scripted vendor function for the two-call read: its codes per call, the size it reports and the
// bytes it writes; it keeps what it was given.
struct ScriptedList {
    // A call beyond the end of this list returns SAR_OK, so an empty list means every call
    // succeeds.
    std::vector<ULONG> codes;
    // Reported to the null-buffer call only, and free to differ from the content's length.
    ULONG size = 0;
    std::string content;
    std::vector<std::pair<bool, ULONG>> calls;  // (buffer given, length passed)

    ULONG operator()(BYTE* buffer, ULONG* length) {
        // Recorded before the length is overwritten below, so `calls` holds what the helper passed
        // in.
        calls.emplace_back(buffer != nullptr, *length);
        // This call is already in `calls`, so call n reads codes[n - 1].
        const ULONG code = codes.size() >= calls.size() ? codes[calls.size() - 1] : SAR_OK;
        if (!buffer) {
            *length = size;
        } else {
            // The copy never exceeds the length given, and bytes past the content keep what the
            // helper put there.
            std::memcpy(buffer, content.data(), std::min<std::size_t>(*length, content.size()));
            *length = static_cast<ULONG>(content.size());
        }
        // Outputs are filled in even when the code is a failure, so the helper has to go by the
        // code.
        return code;
    }
};

TEST(TwoCallRead, SizeFirstThenAZeroFilledBuffer) {
    using namespace std::string_view_literals;
    // Size 6 is one more than the 5 content bytes; the sixth keeps the zero the helper put there.
    // Building from a string_view keeps the inner zeros, which a plain literal would cut at the
    // first.
    ScriptedList list{{}, 6, std::string("A\0B\0\0"sv)};
    // std::ref matters: a copied callable would record its calls in the copy and leave `list`
    // empty.
    auto names = read_name_list(std::ref(list));
    ASSERT_TRUE(names);
    EXPECT_EQ(*names, (std::vector<std::string>{"A", "B"}));
    EXPECT_EQ(list.calls, (std::vector<std::pair<bool, ULONG>>{{false, 0}, {true, 6}}));

    // Size 0 is an empty list, with no second call.
    ScriptedList none{{}, 0, ""};
    auto empty = read_name_list(std::ref(none));
    ASSERT_TRUE(empty);
    EXPECT_TRUE(empty->empty());
    EXPECT_EQ(none.calls.size(), 1u);
}

TEST(TwoCallRead, CodesOfEitherCall) {
    // These codes mean "nothing there", but only on the size query; the second case shows the same
    // code failing the read once a size is known.
    constexpr ULONG kRemoved[] = {SAR_DEVICE_REMOVED};
    ScriptedList removed_first{{SAR_DEVICE_REMOVED}, 4, "A\0\0"};
    auto empty = read_name_list(std::ref(removed_first), kRemoved);
    ASSERT_TRUE(empty);
    EXPECT_TRUE(empty->empty());
    EXPECT_EQ(removed_first.calls.size(), 1u);

    ScriptedList removed_second{{SAR_OK, SAR_DEVICE_REMOVED}, 4, "A\0\0"};
    auto failed = read_name_list(std::ref(removed_second), kRemoved);
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error(), UkeyError::skf(SAR_DEVICE_REMOVED));

    // Without such a list the first failing code is returned and the buffer call is never made.
    ScriptedList fails{{SAR_FAIL}, 4, ""};
    EXPECT_EQ(read_name_list(std::ref(fails)).error(), UkeyError::skf(SAR_FAIL));
    EXPECT_EQ(fails.calls.size(), 1u);

    // What the second call reports is kept beside the whole buffer.
    ScriptedList shorter{{}, 8, "cert"};
    auto read = read_two_calls(std::ref(shorter));
    ASSERT_TRUE(read);
    // The four bytes past "cert" are zeros and are not cut off; the caller decides whether
    // `reported` shortens the data.
    EXPECT_EQ(read->buffer, (codec::Bytes{'c', 'e', 'r', 't', 0, 0, 0, 0}));
    EXPECT_EQ(read->reported, 4u);
}

TEST(FixedRead, CutToTheSmallerOfReturnedAndCapacity) {
    struct Case {
        std::size_t capacity;
        ULONG returned;
        std::size_t expected;
    };
    // A vendor may report more than it was given room for: 300 against 256 yields 256, so nothing
    // past the buffer is read. 16 against 32 yields 16.
    constexpr Case kCases[] = {{256, 300, 256}, {32, 16, 16}, {16, 0, 0}, {0, 0, 0}};
    for (const auto& c : kCases) {
        ULONG given = 0;
        auto out = read_fixed(c.capacity, [&](BYTE* buffer, ULONG* length) {
            given = *length;
            // With capacity 0 there is no first byte to write.
            if (c.capacity > 0) buffer[0] = 0x5A;
            *length = c.returned;
            return SAR_OK;
        });
        ASSERT_TRUE(out);
        EXPECT_EQ(given, c.capacity);
        EXPECT_EQ(out->size(), c.expected);
    }
    EXPECT_EQ(read_fixed(32, [](BYTE*, ULONG*) { return SAR_BUFFER_TOO_SMALL; }).error(),
              UkeyError::skf(SAR_BUFFER_TOO_SMALL));
}

TEST(CText, ZeroTerminatedCopyOrTheNulPosition) {
    using namespace std::string_view_literals;
    auto name = CText::from("dev");
    ASSERT_TRUE(name);
    // Comparing 4 bytes takes in the terminator as well.
    EXPECT_EQ(std::memcmp(name->get(), "dev\0", 4), 0);
    auto empty = CText::from("");
    ASSERT_TRUE(empty);
    // Even empty text gives a pointer to a readable zero byte.
    EXPECT_EQ(empty->get()[0], '\0');
    struct Case {
        std::string_view text;
        std::string_view display;
    };
    // The first NUL is the one reported (2, not 4, in the last case), and one at the very end is
    // refused as well.
    const Case cases[] = {
        {"dev\0x"sv, "Invalid parameter: nul byte found in provided data at position: 3"},
        {"\0"sv, "Invalid parameter: nul byte found in provided data at position: 0"},
        {"ab\0c\0"sv, "Invalid parameter: nul byte found in provided data at position: 2"},
    };
    for (const auto& c : cases) {
        auto refused = CText::from(c.text);
        ASSERT_FALSE(refused);
        EXPECT_EQ(refused.error().display(), c.display);
    }
}

}  // namespace
