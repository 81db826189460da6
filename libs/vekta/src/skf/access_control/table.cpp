/*
 * Lists which SKF export belongs to which SkfAccessControl member, and defines the table for that
 * type.
 */
#include "skf/table_shape.hpp"

namespace vekta {
namespace {

// Only get_secure_state is optional, and get_secure_state() tests it before calling; the other
// wrappers call their members without a test.
constexpr auto kMembers = std::tuple{
    VEKTA_REQUIRED(SkfAccessControl, change_dev_auth_key, SKF_ChangeDevAuthKey),
    VEKTA_REQUIRED(SkfAccessControl, dev_auth, SKF_DevAuth),
    VEKTA_REQUIRED(SkfAccessControl, change_pin, SKF_ChangePIN),
    VEKTA_REQUIRED(SkfAccessControl, verify_pin, SKF_VerifyPIN),
    VEKTA_REQUIRED(SkfAccessControl, unblock_pin, SKF_UnblockPIN),
    VEKTA_REQUIRED(SkfAccessControl, clear_secure_state, SKF_ClearSecureState),
    VEKTA_REQUIRED(SkfAccessControl, get_pin_info, SKF_GetPINInfo),
    VEKTA_OPTIONAL(SkfAccessControl, get_secure_state, SKF_GetSecureState),
};

}  // namespace

VEKTA_DEFINE_TABLE(SkfAccessControl)

}  // namespace vekta
