// The device table's wrappers against a scripted vendor.

#include <gtest/gtest.h>

#include "fake_vendor.hpp"
#include "vekta/skf/device.hpp"

namespace {

using namespace vekta;
using namespace std::string_view_literals;
using test::vendor;

// The table entries are lambdas without captures, so they can reach a test only through the global
// `vendor`: a test scripts its lengths, codes and bytes, calls a wrapper, then reads back
// `vendor.log`.
class DeviceWrappers : public ::testing::Test {
protected:
    void SetUp() override {
        // `vendor` outlives a single test, so its script, log and call count must be cleared here
        // or they would leak into the next one.
        vendor = {};
        // The log text is built before `answer` runs, so it shows the size the wrapper passed in,
        // not the size written back.
        table.enum_dev = [](BOOL present, LPSTR list, ULONG* size) {
            return vendor.answer(fmt::format("EnumDev({},{})", present, test::buffer_of(list, size)),
                                 reinterpret_cast<BYTE*>(list), size);
        };
        // The kind is stored before the text is formatted, so the log shows the delivered kind
        // next to the incoming buffer length.
        table.wait_for_dev_event = [](LPSTR name, ULONG* length, ULONG* kind) {
            *kind = vendor.cell(0);
            return vendor.answer(fmt::format("WaitForDevEvent({},{})", test::buffer_of(name, length), *kind),
                                 reinterpret_cast<BYTE*>(name), length);
        };
    }
    SkfDevice table;
};

TEST_F(DeviceWrappers, EnumerationReadsTheListInTwoCalls) {
    // The `sv` suffix keeps the embedded zeros: 4+1+4+1 bytes of names plus the closing zero make
    // the 11 scripted below.
    vendor.out = test::bytes("KeyA\0KeyB\0\0"sv);
    vendor.lengths = {11};
    auto names = enum_dev(table, true);
    ASSERT_TRUE(names) << names.error().display();
    EXPECT_EQ(*names, (std::vector<std::string>{"KeyA", "KeyB"}));
    // A null list with size 0 asks for the length; the second call must then offer a buffer of
    // exactly that length.
    EXPECT_EQ(vendor.log, (std::vector<std::string>{"EnumDev(1,null,0)", "EnumDev(1,buf,11)"}));
}

// The same code means two things: on the size query it stands for "no devices", on the read that
// follows it is an error.
TEST_F(DeviceWrappers, DeviceRemovedOnlyEmptiesTheSizeQuery) {
    vendor.codes = {SAR_DEVICE_REMOVED};
    auto first = enum_dev(table, false);
    ASSERT_TRUE(first) << first.error().display();
    EXPECT_TRUE(first->empty());
    EXPECT_EQ(vendor.log, (std::vector<std::string>{"EnumDev(0,null,0)"}));

    vendor = {};
    vendor.lengths = {4};
    // Codes are answered in call order, so the size query succeeds and the read gets the removal.
    vendor.codes = {0, SAR_DEVICE_REMOVED};
    auto second = enum_dev(table, true);
    ASSERT_FALSE(second);
    ASSERT_NE(second.error().skf_code(), nullptr);
    EXPECT_EQ(second.error().skf_code()->code, SAR_DEVICE_REMOVED);
    EXPECT_EQ(second.error().display(), "SKF error: code=0x0a000023, message=设备已移除");
}

// Nothing is scripted, so the size stays 0 and the wrapper must stop without a read into an empty
// buffer.
TEST_F(DeviceWrappers, SizeZeroMakesOneCall) {
    auto names = enum_dev(table, true);
    ASSERT_TRUE(names);
    EXPECT_TRUE(names->empty());
    EXPECT_EQ(vendor.calls, 1u);
}

TEST_F(DeviceWrappers, InvalidUtf8NameFailsTheList) {
    // The literal is split because `\xB2A` would be read as one hex escape. B2 is a UTF-8
    // continuation byte and cannot start a name.
    vendor.out = test::bytes("\xB2"
                             "A\0\0"sv);
    vendor.lengths = {4};
    auto names = enum_dev(table, true);
    ASSERT_FALSE(names);
    EXPECT_EQ(names.error().kind(), UkeyErrorKind::Utf8Error);
}

TEST_F(DeviceWrappers, EventNames) {
    struct Case {
        std::string_view what;
        std::string_view written;
        // What the vendor reports, which may count the terminator, leave it out or exceed the
        // buffer.
        ULONG length;
        ULONG kind;
        std::string name;
    };
    // 256 bytes fill the wrapper's buffer with no terminator, so the name's end must come from the
    // buffer size. With a reported 300 the result is still these 256 characters.
    static const std::string long_name(256, 'k');
    const Case cases[] = {
        {"length counting the terminator", "ab\0"sv, 3, 1, "ab"},
        {"length without the terminator", "ab\0"sv, 2, 2, "ab"},
        {"another kind passes through", "ab\0"sv, 2, 5, "ab"},
        {"a name of zeros only", "\0\0\0\0"sv, 4, 1, ""},
        {"a length beyond the buffer is cut to it", long_name, 300, 1, long_name},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        vendor = {};
        vendor.out = test::bytes(c.written);
        vendor.lengths = {c.length};
        vendor.cells = {c.kind};
        auto event = wait_for_dev_event(table);
        ASSERT_TRUE(event) << event.error().display();
        EXPECT_EQ(*event, (DeviceEventReport{c.name, c.kind}));
        // There is no size query here: the first call already offers a fixed 256-byte buffer.
        EXPECT_EQ(vendor.log.front(), fmt::format("WaitForDevEvent(buf,256,{})", c.kind));
    }
}

TEST_F(DeviceWrappers, EventFailuresAndBadNames) {
    vendor.codes = {SAR_FAIL};
    auto failed = wait_for_dev_event(table);
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().kind(), UkeyErrorKind::Skf);

    vendor = {};
    // FF occurs nowhere in valid UTF-8, so a successful call still ends in an error.
    vendor.out = test::bytes("\xff\0"sv);
    vendor.lengths = {2};
    auto bad = wait_for_dev_event(table);
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().kind(), UkeyErrorKind::Utf8Error);
}

TEST_F(DeviceWrappers, TransmitCutsTheResponseToItsBuffer) {
    table.transmit = [](DEVHANDLE, BYTE* command, ULONG command_length, BYTE* data, ULONG* length) {
        return vendor.answer(fmt::format("Transmit({},{},{})", command[0], command_length, *length), data, length);
    };
    vendor.out = codec::Bytes(256, 0x5a);
    // The vendor claims 300 bytes for a 256-byte buffer; trusting the claim would read 44 bytes
    // past the end.
    vendor.lengths = {300};
    const codec::Bytes command = {0x80, 0xca};
    auto response = transmit(table, test::handle(7), command);
    ASSERT_TRUE(response);
    EXPECT_EQ(*response, codec::Bytes(256, 0x5a));
    // 128 is the first command byte 0x80, 2 the command length and 256 the capacity offered.
    EXPECT_EQ(vendor.log, (std::vector<std::string>{"Transmit(128,2,256)"}));
}

TEST_F(DeviceWrappers, ConnectPassesTheNameAndReturnsTheHandle) {
    // The handle is written even when the scripted code is a failure, so the wrapper has to go by
    // the code and not by the handle.
    table.connect_dev = [](LPSTR name, DEVHANDLE* device) {
        *device = test::handle(0x42);
        return vendor.answer(fmt::format("ConnectDev({})", test::text_of(name)));
    };
    auto device = connect_dev(table, "Key A");
    ASSERT_TRUE(device);
    EXPECT_EQ(*device, test::handle(0x42));
    EXPECT_EQ(vendor.log, (std::vector<std::string>{"ConnectDev(\"Key A\")"}));

    // A C string would end at the zero and name another device, "Key". The wrapper refuses it
    // before the call, hence the count still at 1; position 3 counts from 0.
    auto refused = connect_dev(table, "Key\0A"sv);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().display(), "Invalid parameter: nul byte found in provided data at position: 3");
    EXPECT_EQ(vendor.calls, 1u);

    // Codes are picked by call number. One connect has already been made, so the removal sits in
    // the second slot.
    vendor.codes = {0, SAR_DEVICE_REMOVED};
    EXPECT_EQ(connect_dev(table, "Key A").error().kind(), UkeyErrorKind::Skf);
}

TEST_F(DeviceWrappers, DeviceInfoIsTheWholeRecord) {
    table.get_dev_info = [](DEVHANDLE, DEVINFO* info) {
        // Five bytes without a terminator: the check below reads them by offset from the raw
        // record.
        std::memcpy(info->Label, "label", 5);
        info->Reserved[63] = 0x77;
        return vendor.answer("GetDevInfo");
    };
    auto info = get_dev_info(table, test::handle(1));
    ASSERT_TRUE(info);
    // Label at offset 130 and `Reserved[63]` as the last of 294 bytes pin the structure's packing;
    // padding or a cut record would move one of them.
    ASSERT_EQ(info->size(), 294u);
    EXPECT_EQ(codec::text_of(codec::ByteView(*info).subspan(130, 5)), "label");
    EXPECT_EQ(info->back(), 0x77);
}

}  // namespace
