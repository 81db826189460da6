/*
 * Fills RsaOps from a driver library: eight required exports, any one of which fails the load when
 * missing, then the vendor-dependent decryption entry, which can stay empty without failing it.
 */
#include "skf/table_shape.hpp"

namespace vekta {
namespace {

// Only the vendor spelled exactly "excelsecu" has an RSA decryption entry; no other is asked for one.
std::optional<PFN_SKF_RSADecrypt> bind_rsa_decrypt(const SymbolSource& source, std::string_view vendor_name) {
    // Case matters here: "Excelsecu" returns empty before the library is searched, and decrypt
    // then answers that the operation is not supported.
    if (vendor_name != "excelsecu") return std::nullopt;
    auto address = load_optional_symbol(source, "SKF_RSADecrypt");
    if (!address) return std::nullopt;
    return reinterpret_cast<PFN_SKF_RSADecrypt>(*address);
}

constexpr auto kMembers = std::tuple{
    VEKTA_REQUIRED(RsaOps, gen_ext_rsa_key, SKF_GenExtRSAKey),
    VEKTA_REQUIRED(RsaOps, gen_rsa_key_pair, SKF_GenRSAKeyPair),
    VEKTA_REQUIRED(RsaOps, import_rsa_key_pair, SKF_ImportRSAKeyPair),
    VEKTA_REQUIRED(RsaOps, rsa_sign_data, SKF_RSASignData),
    VEKTA_REQUIRED(RsaOps, rsa_verify, SKF_RSAVerify),
    VEKTA_REQUIRED(RsaOps, rsa_export_session_key, SKF_RSAExportSessionKey),
    VEKTA_REQUIRED(RsaOps, ext_rsa_pub_key_operation, SKF_ExtRSAPubKeyOperation),
    VEKTA_REQUIRED(RsaOps, ext_rsa_pri_key_operation, SKF_ExtRSAPriKeyOperation),
    skf::VendorEntry<RsaOps, std::optional<PFN_SKF_RSADecrypt>>{"rsa_decrypt", &RsaOps::rsa_decrypt, bind_rsa_decrypt},
};

}  // namespace

VEKTA_DEFINE_VENDOR_TABLE(RsaOps)

}  // namespace vekta
