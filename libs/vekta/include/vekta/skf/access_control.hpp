#pragma once
// Calls through a driver's access-control table (SkfAccessControl): PIN verification, change and
// unblocking, PIN information, the security state and device authentication. PINs travel as
// NUL-terminated copies that are wiped after the call; a PIN holding a NUL is refused before it.

#include <cstdint>
#include <optional>
#include <string_view>

#include "codec/bytes.hpp"
#include "vekta/errors.hpp"
#include "vekta/skf_abi.h"
#include "vekta/tables.hpp"

namespace vekta {

// The PIN type passed to the vendor: 0 the administrator PIN, 1 the user PIN.
enum class PinType : std::uint8_t { Admin = 0, User = 1 };

struct PinInfo {
    std::uint32_t max_retry_count = 0;
    std::uint32_t remain_retry_count = 0;
    bool is_default = false;
    friend bool operator==(const PinInfo&, const PinInfo&) = default;
};

// 0x0A000024 gives PinIncorrect with the retries the vendor reported, 0x0A000025 PinLocked.
UkeyResult<void> verify_pin(const SkfAccessControl& table, HAPPLICATION application, PinType pin_type,
                            std::string_view pin);
UkeyResult<void> change_pin(const SkfAccessControl& table, HAPPLICATION application, PinType pin_type,
                            std::string_view old_pin, std::string_view new_pin);
// 0x0A000024 gives PinIncorrect (the administrator PIN's retries); 0x0A000025 is an ordinary Skf here.
UkeyResult<void> unblock_pin(const SkfAccessControl& table, HAPPLICATION application, std::string_view admin_pin,
                             std::string_view new_user_pin);
UkeyResult<PinInfo> get_pin_info(const SkfAccessControl& table, HAPPLICATION application, PinType pin_type);
UkeyResult<void> clear_secure_state(const SkfAccessControl& table, HAPPLICATION application);
// No value, without a call, when the vendor does not export SKF_GetSecureState.
UkeyResult<std::optional<std::uint32_t>> get_secure_state(const SkfAccessControl& table, HANDLE handle);
UkeyResult<void> dev_auth(const SkfAccessControl& table, DEVHANDLE device, codec::ByteView auth_data);
UkeyResult<void> change_dev_auth_key(const SkfAccessControl& table, DEVHANDLE device, codec::ByteView key);

}  // namespace vekta
