/*
 * Wraps the PIN, secure-state and device-authentication entries of an SKF driver table in
 * functions that return UkeyResult. Text arguments are converted to CText first, so one that fails
 * to convert is reported without calling the driver. The driver's return code then becomes the
 * result, either through check_skf_result or, for operations that take a PIN, through pin_result.
 * Nothing is stored here: the table and handles come from the caller each time.
 */
#include "vekta/skf/access_control.hpp"

#include "skf/conventions.hpp"

namespace vekta {
namespace {

// The PIN codes: a wrong PIN carries the retries the vendor left in the cell; a locked one is
// PinLocked only where the operation maps it.
UkeyResult<void> pin_result(ULONG code, ULONG retries, bool locked_is_pin_locked) {
    // The two PIN codes are tested before the general mapping, which receives only a code and
    // could not pass on the retry count.
    if (code == SAR_PIN_INCORRECT) return tl::unexpected(UkeyError::pin_incorrect(retries));
    if (code == SAR_PIN_LOCKED && locked_is_pin_locked) return tl::unexpected(UkeyError::of(UkeyErrorKind::PinLocked));
    return check_skf_result(code);
}

// The enumerator's number goes to the driver unchanged, so renumbering PinType would change which
// PIN is addressed.
ULONG pin_type_value(PinType pin_type) { return static_cast<ULONG>(pin_type); }

}  // namespace

UkeyResult<void> verify_pin(const SkfAccessControl& table, HAPPLICATION application, PinType pin_type,
                            std::string_view pin) {
    auto text = skf::CText::from(pin);
    if (!text) return tl::unexpected(std::move(text.error()));
    // Starts at zero so that a driver which leaves the cell alone yields a count of 0 and not an
    // indeterminate value.
    ULONG retries = 0;
    const ULONG code = table.verify_pin(application, pin_type_value(pin_type), text->get(), &retries);
    return pin_result(code, retries, true);
}

UkeyResult<void> change_pin(const SkfAccessControl& table, HAPPLICATION application, PinType pin_type,
                            std::string_view old_pin, std::string_view new_pin) {
    auto old_text = skf::CText::from(old_pin);
    if (!old_text) return tl::unexpected(std::move(old_text.error()));
    // Both PINs are converted before the driver is called, so a bad new PIN cannot use up a try of
    // the old one.
    auto new_text = skf::CText::from(new_pin);
    if (!new_text) return tl::unexpected(std::move(new_text.error()));
    ULONG retries = 0;
    const ULONG code =
        table.change_pin(application, pin_type_value(pin_type), old_text->get(), new_text->get(), &retries);
    return pin_result(code, retries, true);
}

UkeyResult<void> unblock_pin(const SkfAccessControl& table, HAPPLICATION application, std::string_view admin_pin,
                             std::string_view new_user_pin) {
    auto admin = skf::CText::from(admin_pin);
    if (!admin) return tl::unexpected(std::move(admin.error()));
    auto user = skf::CText::from(new_user_pin);
    if (!user) return tl::unexpected(std::move(user.error()));
    ULONG retries = 0;
    const ULONG code = table.unblock_pin(application, admin->get(), user->get(), &retries);
    // Passing false sends a locked code through check_skf_result, unlike verify_pin and
    // change_pin, which report PinLocked. A wrong admin PIN still carries its retry count.
    return pin_result(code, retries, false);
}

UkeyResult<PinInfo> get_pin_info(const SkfAccessControl& table, HAPPLICATION application, PinType pin_type) {
    ULONG max_retries = 0;
    ULONG remaining = 0;
    BOOL is_default = 0;
    if (auto ok = check_skf_result(
            table.get_pin_info(application, pin_type_value(pin_type), &max_retries, &remaining, &is_default));
        !ok) {
        return tl::unexpected(std::move(ok.error()));
    }
    // BOOL is an integer, so any nonzero value counts as true. The three values are handed out
    // only after the driver reported success.
    return PinInfo{max_retries, remaining, is_default != 0};
}

UkeyResult<void> clear_secure_state(const SkfAccessControl& table, HAPPLICATION application) {
    return check_skf_result(table.clear_secure_state(application));
}

UkeyResult<std::optional<std::uint32_t>> get_secure_state(const SkfAccessControl& table, HANDLE handle) {
    // This entry is optional in the table. Without it the call succeeds with an empty optional,
    // which callers can tell apart from a reported state of 0 and from an error.
    if (!table.get_secure_state) return std::optional<std::uint32_t>{};
    ULONG state = 0;
    if (auto ok = check_skf_result((*table.get_secure_state)(handle, &state)); !ok) {
        return tl::unexpected(std::move(ok.error()));
    }
    return std::optional<std::uint32_t>(state);
}

UkeyResult<void> dev_auth(const SkfAccessControl& table, DEVHANDLE device, codec::ByteView auth_data) {
    // Pointer and length are taken from the same view, so they always describe the same bytes.
    return check_skf_result(table.dev_auth(device, skf::in_bytes(auth_data), skf::length_of(auth_data)));
}

UkeyResult<void> change_dev_auth_key(const SkfAccessControl& table, DEVHANDLE device, codec::ByteView key) {
    return check_skf_result(table.change_dev_auth_key(device, skf::in_bytes(key), skf::length_of(key)));
}

}  // namespace vekta
