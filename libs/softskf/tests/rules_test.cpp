// The token's rules for names, handles, PINs, logins and files: one table per group, each row a call
// sequence on a fresh standard state and the code it ends with.

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "fixture.hpp"

namespace {

using namespace softskf::testing;

// The exported functions take names and PINs as plain `char*`, so literals need the cast. It
// relies on the callee only reading them.
char* text(const char* value) { return const_cast<char*>(value); }
// Hands out the string's own buffer, so the string must outlive the call that uses it.
char* text(std::string& value) { return value.data(); }

// No state is loaded here: run_rows loads one for each row, and a test that does without it must
// load its own.
class Rules : public ::testing::Test {
protected:
    TokenCopy copy;
};

TEST_F(Rules, NameListsAndSizeQueries) {
    run_rows(copy, {
        {"present devices only", Login::No, nullptr,
         [](const TokenCopy& c, Session&) {
             ULONG size = 0;
             // A null list asks for the size only. "Key A" takes 5 characters, its NUL and the
             // list's closing NUL, 7 in all.
             ULONG result = SKF_FN(c, SKF_EnumDev)(SKF_TRUE, nullptr, &size);
             EXPECT_EQ(size, 7u);
             // The array has exactly the reported size, so the row also shows that an exact fit is
             // accepted.
             char list[7];
             if (result == SAR_OK) result = SKF_FN(c, SKF_EnumDev)(SKF_TRUE, list, &size);
             EXPECT_EQ(std::string(list, size), std::string("Key A\0\0", 7));
             return result;
         },
         SAR_OK},
        {"all devices", Login::No, nullptr,
         [](const TokenCopy& c, Session&) {
             char list[64];
             ULONG size = sizeof list;
             ULONG result = SKF_FN(c, SKF_EnumDev)(SKF_FALSE, list, &size);
             // SKF_FALSE lists the absent "Key B" as well: 6 + 6 bytes for the names with their
             // NULs and 1 to close the list make 13. The counts passed to std::string keep the
             // embedded NULs in the comparison.
             EXPECT_EQ(std::string(list, size), std::string("Key A\0Key B\0\0", 13));
             return result;
         },
         SAR_OK},
        {"short list buffer gets the size", Login::No, nullptr,
         [](const TokenCopy& c, Session& s) {
             // One byte less than needed: "APP" takes 4, "SECOND" 7 and the closing NUL 1, which
             // is 12. The size is written even though the call fails.
             char list[11];
             ULONG size = sizeof list;
             ULONG result = SKF_FN(c, SKF_EnumApplication)(s.device, list, &size);
             EXPECT_EQ(size, 12u);  // "APP\0SECOND\0\0"
             return result;
         },
         SAR_BUFFER_TOO_SMALL},
        {"no names: size 0", Login::No, nullptr,
         [](const TokenCopy& c, Session& s) {
             HAPPLICATION second = nullptr;
             SKF_FN(c, SKF_OpenApplication)(s.device, text("SECOND"), &second);
             // Starts at 99 so that the 0 must come from the call. An empty list has size 0,
             // without even a closing NUL.
             ULONG size = 99;
             ULONG result = SKF_FN(c, SKF_EnumContainer)(second, nullptr, &size);
             EXPECT_EQ(size, 0u);
             return result;
         },
         SAR_OK},
        {"containers in order", Login::No, nullptr,
         [](const TokenCopy& c, Session& s) {
             char list[64];
             ULONG size = sizeof list;
             ULONG result = SKF_FN(c, SKF_EnumContainer)(s.application, list, &size);
             // The names follow the order of the state, not the alphabet: 7 bytes for "signer", 6
             // for "empty" and 1 to close, 14 in all.
             EXPECT_EQ(std::string(list, size), std::string("signer\0empty\0\0", 14));
             return result;
         },
         SAR_OK},
        {"files", Login::No, nullptr,
         [](const TokenCopy& c, Session& s) {
             char list[64];
             ULONG size = sizeof list;
             ULONG result = SKF_FN(c, SKF_EnumFiles)(s.application, list, &size);
             EXPECT_EQ(std::string(list, size), std::string("hello\0\0", 7));
             return result;
         },
         SAR_OK},
        {"null size", Login::No, nullptr,
         [](const TokenCopy& c, Session&) { return SKF_FN(c, SKF_EnumDev)(SKF_TRUE, nullptr, nullptr); },
         SAR_INVALIDPARAMERR},
        {"certificate size, then a short buffer", Login::User, "signer",
         [](const TokenCopy& c, Session& s) {
             // Only the first byte is set and the import still has to succeed, so what matters to
             // this row is the length of 300.
             BYTE cert[300] = {0x30};
             EXPECT_EQ(SKF_FN(c, SKF_ImportCertificate)(s.container, SKF_TRUE, cert, sizeof cert), SAR_OK);
             ULONG length = 0;
             EXPECT_EQ(SKF_FN(c, SKF_ExportCertificate)(s.container, SKF_TRUE, nullptr, &length), SAR_OK);
             EXPECT_EQ(length, 300u);
             // One byte below the stored 300, the smallest shortfall that has to be refused.
             length = 299;
             return SKF_FN(c, SKF_ExportCertificate)(s.container, SKF_TRUE, cert, &length);
         },
         SAR_BUFFER_TOO_SMALL},
        {"no encryption certificate", Login::No, "signer",
         [](const TokenCopy& c, Session& s) {
             ULONG length = 0;
             // Even the size query fails when the certificate is missing. It does not report
             // success with length 0, as an empty name list does.
             return SKF_FN(c, SKF_ExportCertificate)(s.container, SKF_FALSE, nullptr, &length);
         },
         SAR_CERTNOTFOUNTERR},
    });
}

TEST_F(Rules, LookupsAndNames) {
    // The row lambdas capture nothing, so they can use these strings only because they are static.
    // The lengths sit on both sides of the limits: 64 and 65 bytes for device and container names,
    // 32 and 33 for files.
    static std::string long_name(65, 'n');
    static std::string longest_name(64, 'n');
    static std::string long_file(33, 'f');
    static std::string longest_file(32, 'f');
    run_rows(copy, {
        {"absent device", Login::No, nullptr,
         [](const TokenCopy& c, Session&) {
             DEVHANDLE device = nullptr;
             // "Key B" is in the state but not present. It gets the same code as a name the token
             // does not know, so a caller cannot tell the two apart.
             return SKF_FN(c, SKF_ConnectDev)(text("Key B"), &device);
         },
         SAR_DEVICE_REMOVED},
        {"unknown device", Login::No, nullptr,
         [](const TokenCopy& c, Session&) {
             DEVHANDLE device = nullptr;
             return SKF_FN(c, SKF_ConnectDev)(text("Key Z"), &device);
         },
         SAR_DEVICE_REMOVED},
        {"device name over 64 bytes", Login::No, nullptr,
         [](const TokenCopy& c, Session&) {
             DEVHANDLE device = nullptr;
             // No device has this name, yet the answer is about its length. The length is
             // therefore checked before the lookup, which would give SAR_DEVICE_REMOVED.
             return SKF_FN(c, SKF_ConnectDev)(text(long_name), &device);
         },
         SAR_NAMELENERR},
        {"null device name", Login::No, nullptr,
         [](const TokenCopy& c, Session&) {
             DEVHANDLE device = nullptr;
             return SKF_FN(c, SKF_ConnectDev)(nullptr, &device);
         },
         SAR_INVALIDPARAMERR},
        {"null handle out-pointer", Login::No, nullptr,
         [](const TokenCopy& c, Session&) { return SKF_FN(c, SKF_ConnectDev)(text("Key A"), nullptr); },
         SAR_INVALIDPARAMERR},
        {"unknown application", Login::No, nullptr,
         [](const TokenCopy& c, Session& s) {
             HAPPLICATION application = nullptr;
             return SKF_FN(c, SKF_OpenApplication)(s.device, text("NOPE"), &application);
         },
         SAR_APPLICATION_NOT_EXISTS},
        {"unknown container", Login::No, nullptr,
         [](const TokenCopy& c, Session& s) {
             HCONTAINER container = nullptr;
             // An unknown container gets the general SAR_FAIL, unlike an unknown application,
             // which has its own code.
             return SKF_FN(c, SKF_OpenContainer)(s.application, text("nope"), &container);
         },
         SAR_FAIL},
        {"existing container", Login::User, nullptr,
         [](const TokenCopy& c, Session& s) {
             HCONTAINER container = nullptr;
             // Creating does not fall back to opening: a name already taken is an error, even for
             // a logged-in user.
             return SKF_FN(c, SKF_CreateContainer)(s.application, text("signer"), &container);
         },
         SAR_FAIL},
        {"deleting an unknown container", Login::User, nullptr,
         [](const TokenCopy& c, Session& s) { return SKF_FN(c, SKF_DeleteContainer)(s.application, text("nope")); },
         SAR_FAIL},
        {"container name over 64 bytes", Login::User, nullptr,
         [](const TokenCopy& c, Session& s) {
             HCONTAINER container = nullptr;
             return SKF_FN(c, SKF_CreateContainer)(s.application, text(long_name), &container);
         },
         SAR_NAMELENERR},
        {"container name of 64 bytes, listed last", Login::User, nullptr,
         [](const TokenCopy& c, Session& s) {
             HCONTAINER container = nullptr;
             // The result is kept while the list is read, so the row checks both that 64 bytes are
             // accepted and that the new container comes after the existing ones.
             ULONG result = SKF_FN(c, SKF_CreateContainer)(s.application, text(longest_name), &container);
             char list[128];
             ULONG size = sizeof list;
             SKF_FN(c, SKF_EnumContainer)(s.application, list, &size);
             // The NULs are added as counted strings, because a literal would end at its first
             // NUL. The list is 7 + 6 + 65 + 1 = 79 bytes and fits the 128-byte buffer.
             EXPECT_EQ(std::string(list, size), "signer" + std::string(1, '\0') + "empty" + std::string(1, '\0') +
                                                    longest_name + std::string(2, '\0'));
             return result;
         },
         SAR_OK},
        {"empty container name", Login::User, nullptr,
         [](const TokenCopy& c, Session& s) {
             HCONTAINER container = nullptr;
             // An empty name breaks the length rule too, so container names run from 1 to 64
             // bytes.
             return SKF_FN(c, SKF_CreateContainer)(s.application, text(""), &container);
         },
         SAR_NAMELENERR},
        {"file name over 32 bytes", Login::No, nullptr,
         [](const TokenCopy& c, Session& s) {
             return SKF_FN(c, SKF_CreateFile)(s.application, text(long_file), 16, 0xFF, 0xFF);
         },
         SAR_NAMELENERR},
        {"file name of 32 bytes", Login::No, nullptr,
         [](const TokenCopy& c, Session& s) {
             // This succeeds without a PIN: creating a file with these rights needs no user login,
             // unlike creating a container.
             return SKF_FN(c, SKF_CreateFile)(s.application, text(longest_file), 16, 0xFF, 0xFF);
         },
         SAR_OK},
    });
}

TEST_F(Rules, Handles) {
    run_rows(copy, {
        {"disconnect makes the application stale", Login::No, nullptr,
         [](const TokenCopy& c, Session& s) {
             // Disconnecting also invalidates what was opened through the device. The application
             // handle fails first, then the second disconnect shows that the device handle is gone
             // as well.
             EXPECT_EQ(SKF_FN(c, SKF_DisConnectDev)(s.device), SAR_OK);
             ULONG size = 0;
             EXPECT_EQ(SKF_FN(c, SKF_EnumContainer)(s.application, nullptr, &size), SAR_INVALIDHANDLEERR);
             return SKF_FN(c, SKF_DisConnectDev)(s.device);
         },
         SAR_INVALIDHANDLEERR},
        {"closing the application makes its container stale", Login::No, "signer",
         [](const TokenCopy& c, Session& s) {
             // Only the application is closed here. Its container handle goes stale without a
             // close of its own.
             EXPECT_EQ(SKF_FN(c, SKF_CloseApplication)(s.application), SAR_OK);
             ULONG type = 0;
             return SKF_FN(c, SKF_GetContainerType)(s.container, &type);
         },
         SAR_INVALIDHANDLEERR},
        {"a deleted container's handle is stale", Login::User, "empty",
         [](const TokenCopy& c, Session& s) {
             // Deletion goes by name and succeeds while a handle to the container is open. That
             // handle can no longer be used, but closing it still returns SAR_OK, so callers can
             // clean up as usual.
             EXPECT_EQ(SKF_FN(c, SKF_DeleteContainer)(s.application, text("empty")), SAR_OK);
             ULONG type = 0;
             EXPECT_EQ(SKF_FN(c, SKF_GetContainerType)(s.container, &type), SAR_INVALIDHANDLEERR);
             return SKF_FN(c, SKF_CloseContainer)(s.container);
         },
         SAR_OK},
        {"a handle of another kind", Login::No, nullptr,
         [](const TokenCopy& c, Session& s) {
             ULONG size = 0;
             // The device handle is live but of the wrong kind. The kind has to be checked as well
             // as the existence, or the device would be taken for an application.
             return SKF_FN(c, SKF_EnumContainer)(s.device, nullptr, &size);
         },
         SAR_INVALIDHANDLEERR},
        {"a null handle", Login::No, nullptr,
         [](const TokenCopy& c, Session&) {
             DEVINFO info;
             return SKF_FN(c, SKF_GetDevInfo)(nullptr, &info);
         },
         SAR_INVALIDHANDLEERR},
        {"ids are never reused", Login::No, nullptr,
         [](const TokenCopy& c, Session& s) {
             EXPECT_EQ(SKF_FN(c, SKF_DisConnectDev)(s.device), SAR_OK);
             DEVHANDLE again = nullptr;
             ULONG result = SKF_FN(c, SKF_ConnectDev)(text("Key A"), &again);
             // The new handle must differ from both old ones. A reused value would make a stale
             // handle of the first connection work again on the second.
             EXPECT_NE(again, s.device);
             EXPECT_NE(again, s.application);
             return result;
         },
         SAR_OK},
        {"after a removal the device's handles report it removed, even once it is back", Login::No, "signer",
         [](const TokenCopy& c, Session& s) {
             c.expect_ok({{"cmd", "remove"}, {"device", "Key A"}});
             DEVINFO info;
             EXPECT_EQ(SKF_FN(c, SKF_GetDevInfo)(s.device, &info), SAR_DEVICE_REMOVED);
             // Bringing the device back does not revive old handles. They go on reporting
             // SAR_DEVICE_REMOVED, not SAR_INVALIDHANDLEERR, so a caller can see that it has to
             // reconnect.
             c.expect_ok({{"cmd", "insert"}, {"device", "Key A"}});
             ULONG type = 0;
             EXPECT_EQ(SKF_FN(c, SKF_GetContainerType)(s.container, &type), SAR_DEVICE_REMOVED);
             DEVHANDLE fresh = nullptr;
             // Only a new connection reaches the returned device. The old handles and the fresh
             // one exist side by side.
             EXPECT_EQ(SKF_FN(c, SKF_ConnectDev)(text("Key A"), &fresh), SAR_OK);
             EXPECT_EQ(SKF_FN(c, SKF_GetDevInfo)(fresh, &info), SAR_OK);
             // Closing still releases the handle.
             EXPECT_EQ(SKF_FN(c, SKF_CloseApplication)(s.application), SAR_DEVICE_REMOVED);
             // The first close reported the removal but still dropped the handle, so this second
             // one finds nothing and gets the invalid-handle code.
             return SKF_FN(c, SKF_CloseApplication)(s.application);
         },
         SAR_INVALIDHANDLEERR},
    });
}

TEST_F(Rules, Pins) {
    run_rows(copy, {
        {"PIN type other than 0 and 1", Login::No, nullptr,
         [](const TokenCopy& c, Session& s) {
             ULONG retries = 0;
             // The PIN is the right one for the user, so the type alone causes the refusal.
             return SKF_FN(c, SKF_VerifyPIN)(s.application, 2, text(kUserPin), &retries);
         },
         SAR_USER_TYPE_INVALID},
        {"wrong PINs count down to 0, then the PIN is locked", Login::No, nullptr,
         [](const TokenCopy& c, Session& s) {
             // The user PIN starts with 3 retries. The third wrong try leaves 0 but still answers
             // SAR_PIN_INCORRECT, and the locked code appears only from the next call on.
             for (ULONG left : {2u, 1u, 0u}) {
                 ULONG retries = 99;
                 EXPECT_EQ(SKF_FN(c, SKF_VerifyPIN)(s.application, SKF_USER_TYPE, text("wrong"), &retries),
                           SAR_PIN_INCORRECT);
                 EXPECT_EQ(retries, left);
             }
             ULONG retries = 0;
             // Once locked, even the right PIN is refused and does not restore the retries.
             return SKF_FN(c, SKF_VerifyPIN)(s.application, SKF_USER_TYPE, text(kUserPin), &retries);
         },
         SAR_PIN_LOCKED},
        {"the right PIN restores the retries", Login::No, nullptr,
         [](const TokenCopy& c, Session& s) {
             ULONG retries = 0;
             // One wrong try takes the count from 3 to 2. Without it, the 3 seen after the right
             // PIN would prove nothing.
             SKF_FN(c, SKF_VerifyPIN)(s.application, SKF_USER_TYPE, text("wrong"), &retries);
             EXPECT_EQ(SKF_FN(c, SKF_VerifyPIN)(s.application, SKF_USER_TYPE, text(kUserPin), &retries), SAR_OK);
             ULONG max = 0, remaining = 0;
             BOOL is_default = 0;
             ULONG result = SKF_FN(c, SKF_GetPINInfo)(s.application, SKF_USER_TYPE, &max, &remaining, &is_default);
             EXPECT_EQ(max, 3u);
             EXPECT_EQ(remaining, 3u);
             // Verifying leaves the default flag as the state set it. Only a change of the PIN is
             // shown to clear it.
             EXPECT_EQ(is_default, 1u);
             return result;
         },
         SAR_OK},
        {"change checks the old PIN and counts it down", Login::No, nullptr,
         [](const TokenCopy& c, Session& s) {
             ULONG retries = 0;
             // A wrong old PIN costs a retry just as a failed verification does, so the count goes
             // from 3 to 2.
             ULONG result = SKF_FN(c, SKF_ChangePIN)(s.application, SKF_USER_TYPE, text("wrong"), text("new"), &retries);
             EXPECT_EQ(retries, 2u);
             return result;
         },
         SAR_PIN_INCORRECT},
        {"change sets the PIN and clears the default flag", Login::No, nullptr,
         [](const TokenCopy& c, Session& s) {
             ULONG retries = 0;
             EXPECT_EQ(SKF_FN(c, SKF_ChangePIN)(s.application, SKF_USER_TYPE, text(kUserPin), text("new-pin"),
                                                &retries),
                       SAR_OK);
             ULONG max = 0, remaining = 0;
             // Starts at 1, so the 0 must have been written by the call.
             BOOL is_default = 1;
             SKF_FN(c, SKF_GetPINInfo)(s.application, SKF_USER_TYPE, &max, &remaining, &is_default);
             EXPECT_EQ(is_default, 0u);
             // The old PIN has to fail first. This costs one retry, which still leaves the new PIN
             // usable on the next line.
             EXPECT_EQ(SKF_FN(c, SKF_VerifyPIN)(s.application, SKF_USER_TYPE, text(kUserPin), &retries),
                       SAR_PIN_INCORRECT);
             return SKF_FN(c, SKF_VerifyPIN)(s.application, SKF_USER_TYPE, text("new-pin"), &retries);
         },
         SAR_OK},
        {"change of a locked PIN", Login::No, nullptr,
         [](const TokenCopy& c, Session& s) {
             ULONG retries = 0;
             // Three wrong tries use up the user's retries. The change that follows gives the
             // right old PIN and is refused all the same.
             for (int i = 0; i < 3; ++i) SKF_FN(c, SKF_VerifyPIN)(s.application, SKF_USER_TYPE, text("x"), &retries);
             return SKF_FN(c, SKF_ChangePIN)(s.application, SKF_USER_TYPE, text(kUserPin), text("n"), &retries);
         },
         SAR_PIN_LOCKED},
        {"unblock checks the admin PIN", Login::No, nullptr,
         [](const TokenCopy& c, Session& s) {
             ULONG retries = 0;
             // The count returned is the administrator's, 5 less 1. The user's count would be at
             // most 3.
             ULONG result = SKF_FN(c, SKF_UnblockPIN)(s.application, text("wrong"), text("fresh"), &retries);
             EXPECT_EQ(retries, 4u);
             return result;
         },
         SAR_PIN_INCORRECT},
        {"unblock resets a locked user PIN and its retries", Login::No, nullptr,
         [](const TokenCopy& c, Session& s) {
             ULONG retries = 0;
             for (int i = 0; i < 3; ++i) SKF_FN(c, SKF_VerifyPIN)(s.application, SKF_USER_TYPE, text("x"), &retries);
             // The user PIN is locked here, and only the admin PIN is asked for. The unblock sets
             // the new PIN and puts the count back to its maximum of 3 together, so the new PIN
             // works at once.
             EXPECT_EQ(SKF_FN(c, SKF_UnblockPIN)(s.application, text(kAdminPin), text("fresh"), &retries), SAR_OK);
             ULONG max = 0, remaining = 0;
             BOOL is_default = 0;
             SKF_FN(c, SKF_GetPINInfo)(s.application, SKF_USER_TYPE, &max, &remaining, &is_default);
             EXPECT_EQ(remaining, 3u);
             return SKF_FN(c, SKF_VerifyPIN)(s.application, SKF_USER_TYPE, text("fresh"), &retries);
         },
         SAR_OK},
        {"unblock with a locked admin PIN", Login::No, nullptr,
         [](const TokenCopy& c, Session& s) {
             ULONG retries = 0;
             // The admin PIN has 5 retries of its own. After they are used up the right admin PIN
             // no longer helps, and this way to unblock the user PIN is closed.
             for (int i = 0; i < 5; ++i) SKF_FN(c, SKF_VerifyPIN)(s.application, SKF_ADMIN_TYPE, text("x"), &retries);
             return SKF_FN(c, SKF_UnblockPIN)(s.application, text(kAdminPin), text("fresh"), &retries);
         },
         SAR_PIN_LOCKED},
        {"null retry count", Login::No, nullptr,
         [](const TokenCopy& c, Session& s) {
             // The retry count is a required output: leaving it out is refused even though the PIN
             // is right.
             return SKF_FN(c, SKF_VerifyPIN)(s.application, SKF_USER_TYPE, text(kUserPin), nullptr);
         },
         SAR_INVALIDPARAMERR},
    });
}

// The rows without a login name objects that exist, or a new name that would be accepted, so the
// missing login is the only reason for the refusal.
TEST_F(Rules, UserLogin) {
    run_rows(copy, {
        {"container creation needs the user login", Login::No, nullptr,
         [](const TokenCopy& c, Session& s) {
             HCONTAINER container = nullptr;
             return SKF_FN(c, SKF_CreateContainer)(s.application, text("new"), &container);
         },
         SAR_USER_NOT_LOGGED_IN},
        {"deletion too", Login::No, nullptr,
         [](const TokenCopy& c, Session& s) { return SKF_FN(c, SKF_DeleteContainer)(s.application, text("empty")); },
         SAR_USER_NOT_LOGGED_IN},
        {"certificate import too", Login::No, "signer",
         [](const TokenCopy& c, Session& s) {
             BYTE cert[4] = {1, 2, 3, 4};
             return SKF_FN(c, SKF_ImportCertificate)(s.container, SKF_TRUE, cert, sizeof cert);
         },
         SAR_USER_NOT_LOGGED_IN},
        {"the administrator's login is not the user's", Login::No, nullptr,
         [](const TokenCopy& c, Session& s) {
             ULONG retries = 0;
             // The administrator logs in on the very handle used below and still may not create a
             // container. The two logins do not stand in for each other.
             EXPECT_EQ(SKF_FN(c, SKF_VerifyPIN)(s.application, SKF_ADMIN_TYPE, text(kAdminPin), &retries), SAR_OK);
             HCONTAINER container = nullptr;
             return SKF_FN(c, SKF_CreateContainer)(s.application, text("new"), &container);
         },
         SAR_USER_NOT_LOGGED_IN},
        {"the login belongs to the application handle it was made on", Login::User, nullptr,
         [](const TokenCopy& c, Session& s) {
             HAPPLICATION other = nullptr;
             // Both handles refer to "APP" and the first is still open and logged in. The login is
             // kept per handle, so the second needs its own PIN check.
             SKF_FN(c, SKF_OpenApplication)(s.device, text("APP"), &other);
             HCONTAINER container = nullptr;
             return SKF_FN(c, SKF_CreateContainer)(other, text("new"), &container);
         },
         SAR_USER_NOT_LOGGED_IN},
        {"the login ends with its handle", Login::User, nullptr,
         [](const TokenCopy& c, Session& s) {
             SKF_FN(c, SKF_CloseApplication)(s.application);
             // Reopening replaces the handle in the session. The new one starts logged out,
             // although the same application was logged in just before.
             SKF_FN(c, SKF_OpenApplication)(s.device, text("APP"), &s.application);
             return SKF_FN(c, SKF_DeleteContainer)(s.application, text("empty"));
         },
         SAR_USER_NOT_LOGGED_IN},
        {"logged in: create, import a certificate into it, delete", Login::User, nullptr,
         [](const TokenCopy& c, Session& s) {
             HCONTAINER container = nullptr;
             EXPECT_EQ(SKF_FN(c, SKF_CreateContainer)(s.application, text("new"), &container), SAR_OK);
             BYTE cert[4] = {1, 2, 3, 4};
             // SKF_FALSE stores the certificate in the encryption place, not the signing one.
             EXPECT_EQ(SKF_FN(c, SKF_ImportCertificate)(container, SKF_FALSE, cert, sizeof cert), SAR_OK);
             ULONG type = 99;
             EXPECT_EQ(SKF_FN(c, SKF_GetContainerType)(container, &type), SAR_OK);
             // A certificate alone does not give the container a type: it still counts as empty.
             EXPECT_EQ(type, SKF_CONTAINER_EMPTY);
             return SKF_FN(c, SKF_DeleteContainer)(s.application, text("new"));
         },
         SAR_OK},
    });
}

TEST_F(Rules, Files) {
    run_rows(copy, {
        {"an existing file", Login::No, nullptr,
         [](const TokenCopy& c, Session& s) { return SKF_FN(c, SKF_CreateFile)(s.application, text("hello"), 1, 0, 0); },
         SAR_FILE_ALREADY_EXIST},
        {"a file over 1 MiB", Login::No, nullptr,
         [](const TokenCopy& c, Session& s) {
             // One byte over the limit. The declared size alone is refused, before any data is
             // written.
             return SKF_FN(c, SKF_CreateFile)(s.application, text("big"), 1024 * 1024 + 1, 0, 0);
         },
         SAR_NO_ROOM},
        {"deleting no file", Login::No, nullptr,
         [](const TokenCopy& c, Session& s) { return SKF_FN(c, SKF_DeleteFile)(s.application, text("nope")); },
         SAR_FILE_NOT_EXIST},
        {"reading no file", Login::No, nullptr,
         [](const TokenCopy& c, Session& s) {
             BYTE data[4];
             ULONG length = sizeof data;
             return SKF_FN(c, SKF_ReadFile)(s.application, text("nope"), 0, 4, data, &length);
         },
         SAR_FILE_NOT_EXIST},
        {"reading past the end", Login::No, nullptr,
         [](const TokenCopy& c, Session& s) {
             BYTE data[4];
             ULONG length = sizeof data;
             // "hello" has 5 bytes, so offset 6 lies beyond the end and is an error, not an empty
             // read.
             return SKF_FN(c, SKF_ReadFile)(s.application, text("hello"), 6, 4, data, &length);
         },
         SAR_INDATALENERR},
        {"a read gives what is left", Login::No, nullptr,
         [](const TokenCopy& c, Session& s) {
             BYTE data[10] = {};
             ULONG length = sizeof data;
             // From offset 3 only two of the five bytes remain. Asking for 10 is allowed, and the
             // length comes back as 2.
             ULONG result = SKF_FN(c, SKF_ReadFile)(s.application, text("hello"), 3, 10, data, &length);
             EXPECT_EQ(std::string(reinterpret_cast<char*>(data), length), "lo");
             return result;
         },
         SAR_OK},
        {"writing past the end", Login::No, nullptr,
         [](const TokenCopy& c, Session& s) {
             BYTE data[4] = {};
             // The offset is inside the file, but 2 + 4 = 6 goes past its 5 bytes. A write does
             // not extend the file: the size is fixed when it is created.
             return SKF_FN(c, SKF_WriteFile)(s.application, text("hello"), 2, data, sizeof data);
         },
         SAR_INDATALENERR},
        {"create, write, read back, delete", Login::No, nullptr,
         [](const TokenCopy& c, Session& s) {
             EXPECT_EQ(SKF_FN(c, SKF_CreateFile)(s.application, text("new"), 8, 0xFF, 0x11), SAR_OK);
             BYTE data[3] = {7, 8, 9};
             // 5 + 3 = 8 ends exactly at the file's size, the furthest a write may reach.
             EXPECT_EQ(SKF_FN(c, SKF_WriteFile)(s.application, text("new"), 5, data, sizeof data), SAR_OK);
             BYTE back[8];
             ULONG length = sizeof back;
             EXPECT_EQ(SKF_FN(c, SKF_ReadFile)(s.application, text("new"), 0, 8, back, &length), SAR_OK);
             // The five bytes before the written part read as zero, so a new file is zero-filled
             // to its full size.
             EXPECT_EQ(std::vector<BYTE>(back, back + length), (std::vector<BYTE>{0, 0, 0, 0, 0, 7, 8, 9}));
             EXPECT_EQ(SKF_FN(c, SKF_DeleteFile)(s.application, text("new")), SAR_OK);
             // A second delete, to show that the first one really removed the file.
             return SKF_FN(c, SKF_DeleteFile)(s.application, text("new"));
         },
         SAR_FILE_NOT_EXIST},
    });
}

TEST_F(Rules, UnsupportedExportsAnswerNotSupported) {
    // This test does not go through run_rows, so it loads the state and opens the session itself.
    copy.load_state(standard_state());
    Session s = open_session(copy);
    FILEATTRIBUTE attribute;
    ULONG state = 0;
    EXPECT_EQ(SKF_FN(copy, SKF_GetFileInfo)(s.application, text("hello"), &attribute), SAR_NOTSUPPORTYETERR);
    EXPECT_EQ(SKF_FN(copy, SKF_GetSecureState)(s.application, &state), SAR_NOTSUPPORTYETERR);
    // The null handle is not what gets reported: these exports answer that they are not supported
    // without first refusing the handle, and the same holds for SKF_EncryptInit below.
    EXPECT_EQ(SKF_FN(copy, SKF_CloseHandle)(nullptr), SAR_NOTSUPPORTYETERR);
    EXPECT_EQ(SKF_FN(copy, SKF_EncryptInit)(nullptr, BLOCKCIPHERPARAM{}), SAR_NOTSUPPORTYETERR);
}

}  // namespace
