/*
 * Fills SessionKeyManager from a driver library; its three exports are all required, and the first
 * one missing ends the load.
 */
#include "skf/table_shape.hpp"

namespace vekta {
namespace {

constexpr auto kMembers = std::tuple{
    VEKTA_REQUIRED(SessionKeyManager, export_public_key, SKF_ExportPublicKey),
    VEKTA_REQUIRED(SessionKeyManager, import_session_key, SKF_ImportSessionKey),
    VEKTA_REQUIRED(SessionKeyManager, set_symm_key, SKF_SetSymmKey),
};

}  // namespace

VEKTA_DEFINE_TABLE(SessionKeyManager)

}  // namespace vekta
