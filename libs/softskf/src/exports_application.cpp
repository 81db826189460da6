// Applications and their PINs. A right user PIN logs in the application handle it was verified on;
// the login ends when that handle closes, its device disconnects or the device is removed.

#include <openssl/crypto.h>

#include <cstring>

#include "call.hpp"

using namespace softskf;

namespace {

// Enough to tell any stored PIN apart from a longer text.
constexpr std::size_t kMaxPinLength = 64;

// Looks at no more than 65 bytes. A longer text comes back with size 65, which is enough for
// new_pin to refuse it.
tl::expected<std::string_view, ULONG> read_pin(const char* value) {
    if (!value) return tl::unexpected(SAR_INVALIDPARAMERR);
    return std::string_view(value, ::strnlen(value, kMaxPinLength + 1));
}

// The sizes are compared first because CRYPTO_memcmp needs equal lengths; its running time does
// not depend on where the bytes differ.
bool pin_matches(const Pin& pin, std::string_view text) {
    return pin.value.size() == text.size() && CRYPTO_memcmp(pin.value.data(), text.data(), text.size()) == 0;
}

// Points into the application itself, so retries spent or restored through the result last beyond
// the call.
tl::expected<Pin*, ULONG> pin_of(Application& application, ULONG type) {
    if (type == SKF_ADMIN_TYPE) return &application.admin;
    if (type == SKF_USER_TYPE) return &application.user;
    return tl::unexpected(SAR_USER_TYPE_INVALID);
}

// A locked PIN is refused; a wrong one costs a retry and reports the retries left (0 included); the
// right one restores every retry.
ULONG check_pin(Pin& pin, std::string_view text, ULONG* retries) {
    // Tested before the comparison, so even the right PIN does not open a locked one, and the
    // counter cannot drop below 0.
    if (pin.remaining == 0) {
        *retries = 0;
        return SAR_PIN_LOCKED;
    }
    if (!pin_matches(pin, text)) {
        // With one retry left, a wrong PIN reports 0 and SAR_PIN_INCORRECT; SAR_PIN_LOCKED first
        // appears on the next try.
        --pin.remaining;
        *retries = pin.remaining;
        return SAR_PIN_INCORRECT;
    }
    pin.remaining = pin.max_retries;
    *retries = pin.remaining;
    return SAR_OK;
}

// Copies the text into a buffer of its own, which the callers move into the PIN once the old or
// admin PIN has passed. The length must be 1 to 64 bytes.
tl::expected<codec::SecureBytes, ULONG> new_pin(const char* value) {
    auto text = read_pin(value);
    if (!text) return tl::unexpected(text.error());
    if (text->empty() || text->size() > kMaxPinLength) return tl::unexpected(SAR_PIN_LEN_RANGE);
    return codec::SecureBytes(text->begin(), text->end());
}

}  // namespace

extern "C" ULONG SKF_EnumApplication(DEVHANDLE hDev, LPSTR szAppName, ULONG* pulSize) {
    return run_export("SKF_EnumApplication", [&](Call& call) {
        call.handle(hDev);
        call.output(szAppName);
        return call.run([&]() -> ULONG {
            // Argument checks sit inside the body given to run, so an armed failure or delay takes
            // effect before them, here and in the other exports.
            if (!pulSize) return SAR_INVALIDPARAMERR;
            return call.with(hDev, HandleKind::Device, [&](const Resolved& device) {
                return write_names_of(device.device->applications, szAppName, pulSize);
            });
        });
    });
}

// Finds the application by exact name on a live device handle and opens a new handle for it. The
// login flag is kept per handle, so each opened handle has its own.
extern "C" ULONG SKF_OpenApplication(DEVHANDLE hDev, LPSTR szAppName, HAPPLICATION* phApplication) {
    return run_export("SKF_OpenApplication", [&](Call& call) {
        call.handle(hDev);
        call.name(szAppName);
        return call.run([&]() -> ULONG {
            if (!phApplication) return SAR_INVALIDPARAMERR;
            return call.with_name(hDev, HandleKind::Device, szAppName, [&](const Resolved& device, auto name) {
                for (const auto& application : device.device->applications) {
                    if (application->name != name) continue;
                    Handle handle;
                    handle.kind = HandleKind::Application;
                    // The parent id and the generation come from the device handle used for
                    // opening, which ties the new handle to that connection.
                    handle.parent = device.id;
                    handle.device = device.device;
                    handle.generation = device.handle->generation;
                    handle.application = application;
                    *phApplication = call.token().open(std::move(handle));
                    // Noted after opening, so the call record lists the device handle first and
                    // the new one second; a failed open lists only the device.
                    call.handle(*phApplication);
                    return SAR_OK;
                }
                return SAR_APPLICATION_NOT_EXISTS;
            });
        });
    });
}

extern "C" ULONG SKF_CloseApplication(HAPPLICATION hApplication) {
    return run_export("SKF_CloseApplication", [&](Call& call) {
        call.handle(hApplication);
        // Passing the kind lets close tell an application handle from one of another kind.
        return call.run([&] { return call.token().close(hApplication, HandleKind::Application); });
    });
}

// Checks a PIN and, for the user type, marks the handle as logged in, which is what
// Call::with_login later asks for.
extern "C" ULONG SKF_VerifyPIN(HAPPLICATION hApplication, ULONG ulPINType, LPSTR szPIN, ULONG* pulRetryCount) {
    return run_export("SKF_VerifyPIN", [&](Call& call) {
        call.handle(hApplication);
        call.flag(ulPINType);
        return call.run([&]() -> ULONG {
            auto text = read_pin(szPIN);
            if (!text) return text.error();
            // check_pin writes the retry count on every path, so a null pointer has to be refused
            // before it runs.
            if (!pulRetryCount) return SAR_INVALIDPARAMERR;
            return call.with(hApplication, HandleKind::Application, [&](const Resolved& application) -> ULONG {
                auto pin = pin_of(*application.application, ulPINType);
                if (!pin) return pin.error();
                const ULONG result = check_pin(**pin, *text, pulRetryCount);
                // The admin PIN sets no login. A later wrong PIN costs a retry but does not clear
                // a login this handle already has.
                if (result == SAR_OK && ulPINType == SKF_USER_TYPE) application.handle->user_logged_in = true;
                return result;
            });
        });
    });
}

// Replaces either PIN after checking the old one, which counts as an ordinary attempt: a wrong old
// PIN costs a retry and a right one restores them all. It does not log the handle in.
extern "C" ULONG SKF_ChangePIN(HAPPLICATION hApplication, ULONG ulPINType, LPSTR szOldPin, LPSTR szNewPin,
                               ULONG* pulRetryCount) {
    return run_export("SKF_ChangePIN", [&](Call& call) {
        call.handle(hApplication);
        call.flag(ulPINType);
        return call.run([&]() -> ULONG {
            auto old_text = read_pin(szOldPin);
            if (!old_text) return old_text.error();
            // The new PIN is checked before the old one is tried, so a bad length costs no retry.
            auto next = new_pin(szNewPin);
            if (!next) return next.error();
            if (!pulRetryCount) return SAR_INVALIDPARAMERR;
            return call.with(hApplication, HandleKind::Application, [&](const Resolved& application) -> ULONG {
                auto pin = pin_of(*application.application, ulPINType);
                if (!pin) return pin.error();
                const ULONG result = check_pin(**pin, *old_text, pulRetryCount);
                if (result != SAR_OK) return result;
                (*pin)->value = std::move(*next);
                (*pin)->default_flag = 0;
                return SAR_OK;
            });
        });
    });
}

// Sets a new user PIN on the strength of the admin PIN, without asking for the old user PIN.
extern "C" ULONG SKF_UnblockPIN(HAPPLICATION hApplication, LPSTR szAdminPIN, LPSTR szNewUserPIN,
                                ULONG* pulRetryCount) {
    return run_export("SKF_UnblockPIN", [&](Call& call) {
        call.handle(hApplication);
        return call.run([&]() -> ULONG {
            auto admin_text = read_pin(szAdminPIN);
            if (!admin_text) return admin_text.error();
            auto next = new_pin(szNewUserPIN);
            if (!next) return next.error();
            if (!pulRetryCount) return SAR_INVALIDPARAMERR;
            return call.with(hApplication, HandleKind::Application, [&](const Resolved& application) -> ULONG {
                Application& app = *application.application;
                // Wrong attempts count against the admin PIN, and the count returned is the
                // admin's. Once that PIN is locked, no export here frees it, since each of them
                // goes through check_pin.
                const ULONG result = check_pin(app.admin, *admin_text, pulRetryCount);
                if (result != SAR_OK) return result;
                app.user.value = std::move(*next);
                // A locked user PIN has 0 retries left; without this line the new value would
                // still be refused as locked.
                app.user.remaining = app.user.max_retries;
                return SAR_OK;
            });
        });
    });
}

// Reads the counters without trying a PIN, so it costs no retry, needs no login and also works on
// a locked PIN.
extern "C" ULONG SKF_GetPINInfo(HAPPLICATION hApplication, ULONG ulPINType, ULONG* pulMaxRetryCount,
                                ULONG* pulRemainRetryCount, BOOL* pbDefaultPin) {
    return run_export("SKF_GetPINInfo", [&](Call& call) {
        call.handle(hApplication);
        call.flag(ulPINType);
        return call.run([&]() -> ULONG {
            // All three outputs are required, so the call never fills only some of them.
            if (!pulMaxRetryCount || !pulRemainRetryCount || !pbDefaultPin) return SAR_INVALIDPARAMERR;
            return call.with(hApplication, HandleKind::Application, [&](const Resolved& application) -> ULONG {
                auto pin = pin_of(*application.application, ulPINType);
                if (!pin) return pin.error();
                *pulMaxRetryCount = (*pin)->max_retries;
                *pulRemainRetryCount = (*pin)->remaining;
                *pbDefaultPin = (*pin)->default_flag;
                return SAR_OK;
            });
        });
    });
}

// The checks are listed by hand: a new export here needs its own line.
SOFTSKF_CHECK_EXPORT(SKF_EnumApplication);
SOFTSKF_CHECK_EXPORT(SKF_OpenApplication);
SOFTSKF_CHECK_EXPORT(SKF_CloseApplication);
SOFTSKF_CHECK_EXPORT(SKF_VerifyPIN);
SOFTSKF_CHECK_EXPORT(SKF_ChangePIN);
SOFTSKF_CHECK_EXPORT(SKF_UnblockPIN);
SOFTSKF_CHECK_EXPORT(SKF_GetPINInfo);
