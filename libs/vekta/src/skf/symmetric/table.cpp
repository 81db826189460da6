/*
 * Fills SymmetricOps from a driver library. The four encryption and four decryption exports are
 * all required, so a driver that lacks any of them, even just one update call, yields no table at
 * all.
 */
#include "skf/table_shape.hpp"

namespace vekta {
namespace {

constexpr auto kMembers = std::tuple{
    VEKTA_REQUIRED(SymmetricOps, encrypt_init, SKF_EncryptInit),
    VEKTA_REQUIRED(SymmetricOps, encrypt, SKF_Encrypt),
    VEKTA_REQUIRED(SymmetricOps, encrypt_update, SKF_EncryptUpdate),
    VEKTA_REQUIRED(SymmetricOps, encrypt_final, SKF_EncryptFinal),
    VEKTA_REQUIRED(SymmetricOps, decrypt_init, SKF_DecryptInit),
    VEKTA_REQUIRED(SymmetricOps, decrypt, SKF_Decrypt),
    VEKTA_REQUIRED(SymmetricOps, decrypt_update, SKF_DecryptUpdate),
    VEKTA_REQUIRED(SymmetricOps, decrypt_final, SKF_DecryptFinal),
};

}  // namespace

VEKTA_DEFINE_TABLE(SymmetricOps)

}  // namespace vekta
