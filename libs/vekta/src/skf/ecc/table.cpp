/*
 * Builds the ECC function table from a driver library: nine exports that must all be present and
 * one decryption entry chosen by vendor name. Loading walks the list in order and stops at the
 * first missing required export, while an absent decryption export leaves that entry empty and the
 * load goes on.
 */
#include "core/text.hpp"
#include "skf/table_shape.hpp"

namespace vekta {
namespace {

// Longmai's tokens decrypt through SKF_ECCPrvKeyDecryptEx, every other vendor's through SKF_ECCDecrypt;
// the other vendor's export is never asked for.
std::optional<EccDecryptEntry> bind_ecc_decrypt(const SymbolSource& source, std::string_view vendor_name) {
    const bool longmai = is_longmai_vendor(vendor_name);
    auto address = load_optional_symbol(source, longmai ? "SKF_ECCPrvKeyDecryptEx" : "SKF_ECCDecrypt");
    if (!address) return std::nullopt;
    // Both exports are stored under one function pointer type, so the vendor tag is what tells a
    // caller which of the two it holds.
    return EccDecryptEntry{longmai ? EccDecryptEntry::Vendor::Longmai : EccDecryptEntry::Vendor::Excelsecu,
                           reinterpret_cast<PFN_SKF_ECCDecrypt>(*address)};
}

constexpr auto kMembers = std::tuple{
    VEKTA_REQUIRED(EccOps, gen_ecc_key_pair, SKF_GenECCKeyPair),
    VEKTA_REQUIRED(EccOps, import_ecc_key_pair, SKF_ImportECCKeyPair),
    VEKTA_REQUIRED(EccOps, ecc_sign_data, SKF_ECCSignData),
    VEKTA_REQUIRED(EccOps, ecc_verify, SKF_ECCVerify),
    VEKTA_REQUIRED(EccOps, ecc_export_session_key, SKF_ECCExportSessionKey),
    skf::VendorEntry<EccOps, std::optional<EccDecryptEntry>>{"ecc_decrypt", &EccOps::ecc_decrypt, bind_ecc_decrypt},
    VEKTA_REQUIRED(EccOps, ext_ecc_encrypt, SKF_ExtECCEncrypt),
    VEKTA_REQUIRED(EccOps, ext_ecc_decrypt, SKF_ExtECCDecrypt),
    VEKTA_REQUIRED(EccOps, ext_ecc_sign, SKF_ExtECCSign),
    VEKTA_REQUIRED(EccOps, ext_ecc_verify, SKF_ExtECCVerify),
};

}  // namespace

bool is_longmai_vendor(std::string_view vendor_name) {
    return core::equals_ascii_lowercase(vendor_name, "longmai");
}

VEKTA_DEFINE_VENDOR_TABLE(EccOps)

}  // namespace vekta
