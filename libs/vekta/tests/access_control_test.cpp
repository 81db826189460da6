// The PIN and security-state wrappers against a scripted vendor.

#include <gtest/gtest.h>

#include "fake_vendor.hpp"
#include "vekta/skf/access_control.hpp"

namespace {

using namespace vekta;
using namespace std::string_view_literals;
using test::vendor;

// Runs the PIN and security-state wrappers against a table of fake vendor functions and checks
// both what they return and what they pass on. The fakes capture nothing and work through the
// shared `vendor`: they copy its scripted cells into the output arguments, log their arguments as
// text and return its next scripted code. SetUp clears that state before each test, and a test
// that changes script midway must clear it again, or old codes and log entries carry over.
class AccessControl : public ::testing::Test {
protected:
    void SetUp() override {
        vendor = {};
        // The retry count is written whatever code follows, so a test can script a count and a
        // failure together.
        table.verify_pin = [](HAPPLICATION, ULONG type, LPSTR pin, ULONG* retries) {
            *retries = vendor.cell(0);
            return vendor.answer(fmt::format("VerifyPIN({},{})", type, test::text_of(pin)));
        };
        table.change_pin = [](HAPPLICATION, ULONG type, LPSTR old_pin, LPSTR new_pin, ULONG* retries) {
            *retries = vendor.cell(0);
            return vendor.answer(fmt::format("ChangePIN({},{},{})", type, test::text_of(old_pin), test::text_of(new_pin)));
        };
        table.unblock_pin = [](HAPPLICATION, LPSTR admin, LPSTR user, ULONG* retries) {
            *retries = vendor.cell(0);
            return vendor.answer(fmt::format("UnblockPIN({},{})", test::text_of(admin), test::text_of(user)));
        };
        // Cells 0, 1 and 2 feed the maximum, the remaining tries and the default flag, in that
        // order.
        table.get_pin_info = [](HAPPLICATION, ULONG type, ULONG* max, ULONG* remaining, BOOL* is_default) {
            *max = vendor.cell(0);
            *remaining = vendor.cell(1);
            *is_default = vendor.cell(2);
            return vendor.answer(fmt::format("GetPINInfo({})", type));
        };
    }
    // SetUp leaves get_secure_state unassigned; SecureStateIsOptional relies on that before
    // filling it in.
    SkfAccessControl table;
};

TEST_F(AccessControl, WrongAndLockedPins) {
    // One code is used per call, in order: two incorrect PINs, then three locked ones. The single
    // cell serves all five calls, which is why both incorrect results carry 5 retries.
    vendor.codes = {SAR_PIN_INCORRECT, SAR_PIN_INCORRECT, SAR_PIN_LOCKED, SAR_PIN_LOCKED, SAR_PIN_LOCKED};
    vendor.cells = {5};
    const auto app = test::handle(0xa1);
    EXPECT_EQ(verify_pin(table, app, PinType::User, "123456").error(), UkeyError::pin_incorrect(5));
    EXPECT_EQ(change_pin(table, app, PinType::Admin, "old", "new").error(), UkeyError::pin_incorrect(5));
    EXPECT_EQ(verify_pin(table, app, PinType::User, "123456").error(), UkeyError::of(UkeyErrorKind::PinLocked));
    EXPECT_EQ(change_pin(table, app, PinType::User, "a", "b").error(), UkeyError::of(UkeyErrorKind::PinLocked));
    // Unlike verify_pin and change_pin, unblock_pin does not turn the locked code into PinLocked;
    // it stays a plain SKF error with its number and message.
    auto unblock = unblock_pin(table, app, "admin", "user");
    ASSERT_FALSE(unblock);
    EXPECT_EQ(unblock.error().display(), "SKF error: code=0x0a000025, message=PIN被锁死");
    EXPECT_EQ(vendor.log, (std::vector<std::string>{"VerifyPIN(1,\"123456\")", "ChangePIN(0,\"old\",\"new\")",
                                                    "VerifyPIN(1,\"123456\")",
                                                    "ChangePIN(1,\"a\",\"b\")", "UnblockPIN(\"admin\",\"user\")"}));

    vendor = {};
    // An incorrect PIN does get its retry count from unblock_pin, while a code without a PIN
    // meaning passes through verify_pin as an SKF error.
    vendor.codes = {SAR_PIN_INCORRECT, SAR_USER_NOT_LOGGED_IN};
    vendor.cells = {2};
    EXPECT_EQ(unblock_pin(table, app, "admin", "user").error(), UkeyError::pin_incorrect(2));
    EXPECT_EQ(verify_pin(table, app, PinType::User, "1").error(), UkeyError::skf(SAR_USER_NOT_LOGGED_IN));
}

TEST_F(AccessControl, PinsAreCStrings) {
    // An empty PIN is legal and reaches the vendor as an empty C string.
    ASSERT_TRUE(verify_pin(table, test::handle(1), PinType::User, ""));
    EXPECT_EQ(vendor.log.back(), "VerifyPIN(1,\"\")");

    // The literal is split because "\0456" would be read as the octal escape \045 followed by '6'.
    for (const auto pin : {"12\0"
                                                  "456"sv}) {
        auto refused = verify_pin(table, test::handle(1), PinType::User, pin);
        ASSERT_FALSE(refused);
        EXPECT_EQ(refused.error().display(), "Invalid parameter: nul byte found in provided data at position: 2");
    }
    // The old PIN is looked at first.
    EXPECT_EQ(change_pin(table, test::handle(1), PinType::User, "a\0"sv, "\0b"sv).error().display(),
              "Invalid parameter: nul byte found in provided data at position: 1");
    // The admin PIN passes, so the position reported belongs to the user PIN.
    EXPECT_EQ(unblock_pin(table, test::handle(1), "admin", "\0"sv).error().display(),
              "Invalid parameter: nul byte found in provided data at position: 0");
    // The one call is the empty PIN at the top; a refused PIN never gets to the vendor.
    EXPECT_EQ(vendor.calls, 1u);
}

TEST_F(AccessControl, PinInfo) {
    vendor.cells = {10, 3, 1};
    EXPECT_EQ(*get_pin_info(table, test::handle(1), PinType::User), (PinInfo{10, 3, true}));
    vendor = {};
    // Any nonzero BOOL counts as true. 0x100 has a zero low byte, so narrowing it to a byte before
    // the test would give false.
    vendor.cells = {6, 6, 0x100};
    EXPECT_EQ(*get_pin_info(table, test::handle(1), PinType::Admin), (PinInfo{6, 6, true}));
    vendor = {};
    vendor.cells = {6, 0, 0};
    // The first query succeeds with 0 tries left and the second fails. Here the locked code stays
    // an SKF error, as no PIN was tried.
    vendor.codes = {0, SAR_PIN_LOCKED};
    EXPECT_EQ(*get_pin_info(table, test::handle(1), PinType::Admin), (PinInfo{6, 0, false}));
    EXPECT_EQ(get_pin_info(table, test::handle(1), PinType::Admin).error(), UkeyError::skf(SAR_PIN_LOCKED));
    EXPECT_EQ(vendor.log, (std::vector<std::string>{"GetPINInfo(0)", "GetPINInfo(0)"}));
}

TEST_F(AccessControl, SecureStateIsOptional) {
    // A vendor without this function is not an error: the result is a success holding no value,
    // and nothing is called.
    auto absent = get_secure_state(table, test::handle(1));
    ASSERT_TRUE(absent);
    EXPECT_FALSE(absent->has_value());
    EXPECT_EQ(vendor.calls, 0u);

    table.get_secure_state = [](HANDLE, ULONG* state) {
        *state = vendor.cell(0);
        return vendor.answer("GetSecureState");
    };
    vendor.cells = {0x11};
    EXPECT_EQ(*get_secure_state(table, test::handle(1)), std::optional<std::uint32_t>(0x11));
}

}  // namespace
