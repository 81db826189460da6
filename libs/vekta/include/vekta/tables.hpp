#pragma once
// The SKF function tables of a driver: plain records of the vendor library's export addresses, members
// in the order they are bound and shown. A table is built once, complete or not at all (the first
// missing required export ends its build), and never changes; it holds nothing but addresses, so it may
// be read from any thread. Addresses stay valid while the LibraryHandle they came from is held.
//
// The operations that call through the tables are free functions taking the table first (a member and
// its wrapper share a name: the field `enum_dev` holds SKF_EnumDev, `enum_dev(table, ...)` calls it).

#include <optional>
#include <string>
#include <string_view>
#include <type_traits>

#include <fmt/format.h>

#include "vekta/errors.hpp"
#include "vekta/library.hpp"
#include "vekta/skf_abi.h"

namespace vekta {

struct SkfDevice {
    PFN_SKF_EnumDev enum_dev = nullptr;
    PFN_SKF_ConnectDev connect_dev = nullptr;
    PFN_SKF_DisConnectDev disconnect_dev = nullptr;
    PFN_SKF_GetDevState get_dev_state = nullptr;
    PFN_SKF_GetDevInfo get_dev_info = nullptr;
    PFN_SKF_SetLabel set_label = nullptr;
    PFN_SKF_LockDev lock_dev = nullptr;
    PFN_SKF_UnlockDev unlock_dev = nullptr;
    PFN_SKF_Transmit transmit = nullptr;
    PFN_SKF_WaitForDevEvent wait_for_dev_event = nullptr;
    PFN_SKF_CancelWaitForDevEvent cancel_wait_for_dev_event = nullptr;

    static UkeyResult<SkfDevice> load(const SymbolSource& source);
};

struct SkfApplication {
    PFN_SKF_EnumApplication enum_application = nullptr;
    PFN_SKF_CreateApplication create_application = nullptr;
    PFN_SKF_DeleteApplication delete_application = nullptr;
    PFN_SKF_OpenApplication open_application = nullptr;
    PFN_SKF_CloseApplication close_application = nullptr;

    static UkeyResult<SkfApplication> load(const SymbolSource& source);
};

struct SkfContainer {
    PFN_SKF_EnumContainer enum_container = nullptr;
    PFN_SKF_CreateContainer create_container = nullptr;
    PFN_SKF_DeleteContainer delete_container = nullptr;
    PFN_SKF_OpenContainer open_container = nullptr;
    PFN_SKF_CloseContainer close_container = nullptr;
    PFN_SKF_GetContainerType get_container_type = nullptr;
    PFN_SKF_ImportCertificate import_certificate = nullptr;
    PFN_SKF_ExportCertificate export_certificate = nullptr;
    PFN_SKF_ExportPublicKey export_public_key = nullptr;

    static UkeyResult<SkfContainer> load(const SymbolSource& source);
};

struct SkfFile {
    PFN_SKF_EnumFiles enum_files = nullptr;
    PFN_SKF_GetFileInfo get_file_info = nullptr;
    PFN_SKF_CreateFile create_file = nullptr;
    PFN_SKF_DeleteFile delete_file = nullptr;
    PFN_SKF_ReadFile read_file = nullptr;
    PFN_SKF_WriteFile write_file = nullptr;

    static UkeyResult<SkfFile> load(const SymbolSource& source);
};

struct SkfAccessControl {
    PFN_SKF_ChangeDevAuthKey change_dev_auth_key = nullptr;
    PFN_SKF_DevAuth dev_auth = nullptr;
    PFN_SKF_ChangePIN change_pin = nullptr;
    PFN_SKF_VerifyPIN verify_pin = nullptr;
    PFN_SKF_UnblockPIN unblock_pin = nullptr;
    PFN_SKF_ClearSecureState clear_secure_state = nullptr;
    PFN_SKF_GetPINInfo get_pin_info = nullptr;
    std::optional<PFN_SKF_GetSecureState> get_secure_state;  // not every vendor exports it

    static UkeyResult<SkfAccessControl> load(const SymbolSource& source);
};

struct RandomGenerator {
    PFN_SKF_GenRandom gen_random = nullptr;

    static UkeyResult<RandomGenerator> load(const SymbolSource& source);
};

struct RsaOps {
    PFN_SKF_GenExtRSAKey gen_ext_rsa_key = nullptr;
    PFN_SKF_GenRSAKeyPair gen_rsa_key_pair = nullptr;
    PFN_SKF_ImportRSAKeyPair import_rsa_key_pair = nullptr;
    PFN_SKF_RSASignData rsa_sign_data = nullptr;
    PFN_SKF_RSAVerify rsa_verify = nullptr;
    PFN_SKF_RSAExportSessionKey rsa_export_session_key = nullptr;
    PFN_SKF_ExtRSAPubKeyOperation ext_rsa_pub_key_operation = nullptr;
    PFN_SKF_ExtRSAPriKeyOperation ext_rsa_pri_key_operation = nullptr;
    // Looked up only for the vendor named exactly "excelsecu" (case-sensitive).
    std::optional<PFN_SKF_RSADecrypt> rsa_decrypt;

    static UkeyResult<RsaOps> load(const SymbolSource& source, std::string_view vendor_name);
};

// Which vendor export serves as the container's ECC decryption; both take the same arguments.
struct EccDecryptEntry {
    enum class Vendor { Excelsecu, Longmai };
    Vendor vendor = Vendor::Excelsecu;
    PFN_SKF_ECCDecrypt function = nullptr;  // SKF_ECCDecrypt, or SKF_ECCPrvKeyDecryptEx for Longmai
};

// True when the name, with ASCII letters lower-cased, is "longmai".
bool is_longmai_vendor(std::string_view vendor_name);

struct EccOps {
    PFN_SKF_GenECCKeyPair gen_ecc_key_pair = nullptr;
    PFN_SKF_ImportECCKeyPair import_ecc_key_pair = nullptr;
    PFN_SKF_ECCSignData ecc_sign_data = nullptr;
    PFN_SKF_ECCVerify ecc_verify = nullptr;
    PFN_SKF_ECCExportSessionKey ecc_export_session_key = nullptr;
    // Longmai vendors: SKF_ECCPrvKeyDecryptEx; every other vendor: SKF_ECCDecrypt; absent when not exported.
    std::optional<EccDecryptEntry> ecc_decrypt;
    PFN_SKF_ExtECCEncrypt ext_ecc_encrypt = nullptr;
    PFN_SKF_ExtECCDecrypt ext_ecc_decrypt = nullptr;
    PFN_SKF_ExtECCSign ext_ecc_sign = nullptr;
    PFN_SKF_ExtECCVerify ext_ecc_verify = nullptr;

    static UkeyResult<EccOps> load(const SymbolSource& source, std::string_view vendor_name);
};

struct EccAgreement {
    PFN_SKF_GenerateAgreementDataWithECC generate_agreement_data_with_ecc = nullptr;
    PFN_SKF_GenerateAgreementDataAndKeyWithECC generate_agreement_data_and_key_with_ecc = nullptr;
    PFN_SKF_GenerateKeyWithECC generate_key_with_ecc = nullptr;

    static UkeyResult<EccAgreement> load(const SymbolSource& source);
};

struct SessionKeyManager {
    PFN_SKF_ExportPublicKey export_public_key = nullptr;
    PFN_SKF_ImportSessionKey import_session_key = nullptr;
    PFN_SKF_SetSymmKey set_symm_key = nullptr;

    static UkeyResult<SessionKeyManager> load(const SymbolSource& source);
};

struct SymmetricOps {
    PFN_SKF_EncryptInit encrypt_init = nullptr;
    PFN_SKF_Encrypt encrypt = nullptr;
    PFN_SKF_EncryptUpdate encrypt_update = nullptr;
    PFN_SKF_EncryptFinal encrypt_final = nullptr;
    PFN_SKF_DecryptInit decrypt_init = nullptr;
    PFN_SKF_Decrypt decrypt = nullptr;
    PFN_SKF_DecryptUpdate decrypt_update = nullptr;
    PFN_SKF_DecryptFinal decrypt_final = nullptr;

    static UkeyResult<SymmetricOps> load(const SymbolSource& source);
};

struct DigestService {
    PFN_SKF_DigestInit digest_init = nullptr;
    PFN_SKF_Digest digest = nullptr;
    PFN_SKF_DigestUpdate digest_update = nullptr;
    PFN_SKF_DigestFinal digest_final = nullptr;

    static UkeyResult<DigestService> load(const SymbolSource& source);
};

struct MacService {
    PFN_SKF_MacInit mac_init = nullptr;
    PFN_SKF_Mac mac = nullptr;
    PFN_SKF_MacUpdate mac_update = nullptr;
    PFN_SKF_MacFinal mac_final = nullptr;

    static UkeyResult<MacService> load(const SymbolSource& source);
};

struct HandleManager {
    PFN_SKF_CloseHandle close_handle = nullptr;

    static UkeyResult<HandleManager> load(const SymbolSource& source);
};

// The cryptographic services of a driver, its nine sub-tables bound in this order.
struct SkfOps {
    RandomGenerator random;
    RsaOps rsa;
    EccOps ecc;
    EccAgreement agreement;
    SessionKeyManager session_key;
    SymmetricOps symmetric;
    DigestService digest;
    MacService mac;
    HandleManager handle_manager;

    static UkeyResult<SkfOps> load(const SymbolSource& source, std::string_view vendor_name);
};

// Debug renderings: `HandleManager { close_handle: 0x7f12a0 }`, optional entries as `None` / `Some(0x…)`,
// the decrypt entry as `Some(Excelsecu(0x…))`. The alternate layout puts every member on its own line,
// four spaces deeper per level and followed by a comma, with addresses zero-padded to 16 digits.
enum class DebugLayout { Plain, Alternate };

std::string debug_string(const SkfDevice& table, DebugLayout layout = DebugLayout::Plain);
std::string debug_string(const SkfApplication& table, DebugLayout layout = DebugLayout::Plain);
std::string debug_string(const SkfContainer& table, DebugLayout layout = DebugLayout::Plain);
std::string debug_string(const SkfFile& table, DebugLayout layout = DebugLayout::Plain);
std::string debug_string(const SkfAccessControl& table, DebugLayout layout = DebugLayout::Plain);
std::string debug_string(const RandomGenerator& table, DebugLayout layout = DebugLayout::Plain);
std::string debug_string(const RsaOps& table, DebugLayout layout = DebugLayout::Plain);
std::string debug_string(const EccOps& table, DebugLayout layout = DebugLayout::Plain);
std::string debug_string(const EccAgreement& table, DebugLayout layout = DebugLayout::Plain);
std::string debug_string(const SessionKeyManager& table, DebugLayout layout = DebugLayout::Plain);
std::string debug_string(const SymmetricOps& table, DebugLayout layout = DebugLayout::Plain);
std::string debug_string(const DigestService& table, DebugLayout layout = DebugLayout::Plain);
std::string debug_string(const MacService& table, DebugLayout layout = DebugLayout::Plain);
std::string debug_string(const HandleManager& table, DebugLayout layout = DebugLayout::Plain);
std::string debug_string(const SkfOps& table, DebugLayout layout = DebugLayout::Plain);

template <class T>
inline constexpr bool has_debug_string_v = requires(const T& table) {
    debug_string(table, DebugLayout::Plain);
};

}  // namespace vekta

// "{}" renders a table (or a Drive) plainly, "{:#}" in the alternate layout.
template <class T>
struct fmt::formatter<T, char, std::enable_if_t<vekta::has_debug_string_v<T>>> {
    vekta::DebugLayout layout = vekta::DebugLayout::Plain;
    constexpr auto parse(fmt::format_parse_context& ctx) {
        auto it = ctx.begin();
        if (it != ctx.end() && *it == '#') {
            layout = vekta::DebugLayout::Alternate;
            ++it;
        }
        return it;
    }
    auto format(const T& table, fmt::format_context& ctx) const {
        using vekta::debug_string;  // found by argument-dependent lookup for types declared later (Drive)
        return fmt::format_to(ctx.out(), "{}", debug_string(table, layout));
    }
};
