// Function tables without a library: binding order and the first missing export through a scripted
// lookup, and the debug renderings with known addresses.

#include <gtest/gtest.h>

#include <map>
#include <set>

#include "vekta/tables.hpp"

namespace {

using namespace vekta;

// Answers every name with a distinct address except those it is told are missing, and keeps the names
// asked for in order.
struct ScriptedLookup {
    // The transparent comparator lets contains() take the const char* directly, without building a
    // std::string for the search.
    std::set<std::string, std::less<>> missing;
    // Refused names are kept here too. The length also serves as the counter from which the
    // addresses are made.
    std::vector<std::string> asked;

    // The lookup captures this object by pointer, so a ScriptedLookup must outlive the source it
    // gives out and must not be moved while that source is in use.
    SymbolSource source() {
        return SymbolSource([this](const char* name) -> tl::expected<void*, std::string> {
            // The name goes in before the check for a miss, so a refused name is still the last
            // entry, and the first call already sees a size of 1.
            asked.emplace_back(name);
            if (missing.contains(name)) return tl::unexpected(std::string("dlsym failed: undefined symbol: ") + name);
            // The nth name asked for gets 0x1000 + 0x10 * n: the first 0x1010, the sixteenth
            // 0x1100. The result is never null and always differs from the earlier ones, so a
            // member bound to the wrong name shows up by its address.
            return reinterpret_cast<void*>(0x1000 + 0x10 * asked.size());
        });
    }
};

// Makes a function pointer of the wanted type out of a chosen number. It may be stored, compared
// and printed but not called, since no function stands at that address.
template <class Fn>
Fn at(std::uintptr_t address) {
    return reinterpret_cast<Fn>(address);
}

// The names are compared as one ordered list, so a name added, dropped or moved fails here. The
// address checks below rest on the same positions: after a deliberate change of the order, the
// literal 16 for SKF_ECCDecrypt has to be counted again.
TEST(TableBinding, SkfOpsLooksItsNamesUpInDeclarationOrder) {
    ScriptedLookup lookup;
    auto ops = SkfOps::load(lookup.source(), "excelsecu");
    ASSERT_TRUE(ops) << ops.error().display();
    const std::vector<std::string> expected = {
        "SKF_GenRandom",
        "SKF_GenExtRSAKey",
        "SKF_GenRSAKeyPair",
        "SKF_ImportRSAKeyPair",
        "SKF_RSASignData",
        "SKF_RSAVerify",
        "SKF_RSAExportSessionKey",
        "SKF_ExtRSAPubKeyOperation",
        "SKF_ExtRSAPriKeyOperation",
        "SKF_RSADecrypt",
        "SKF_GenECCKeyPair",
        "SKF_ImportECCKeyPair",
        "SKF_ECCSignData",
        "SKF_ECCVerify",
        "SKF_ECCExportSessionKey",
        "SKF_ECCDecrypt",
        "SKF_ExtECCEncrypt",
        "SKF_ExtECCDecrypt",
        "SKF_ExtECCSign",
        "SKF_ExtECCVerify",
        "SKF_GenerateAgreementDataWithECC",
        "SKF_GenerateAgreementDataAndKeyWithECC",
        "SKF_GenerateKeyWithECC",
        "SKF_ExportPublicKey",
        "SKF_ImportSessionKey",
        "SKF_SetSymmKey",
        "SKF_EncryptInit",
        "SKF_Encrypt",
        "SKF_EncryptUpdate",
        "SKF_EncryptFinal",
        "SKF_DecryptInit",
        "SKF_Decrypt",
        "SKF_DecryptUpdate",
        "SKF_DecryptFinal",
        "SKF_DigestInit",
        "SKF_Digest",
        "SKF_DigestUpdate",
        "SKF_DigestFinal",
        "SKF_MacInit",
        "SKF_Mac",
        "SKF_MacUpdate",
        "SKF_MacFinal",
        "SKF_CloseHandle",
    };
    EXPECT_EQ(lookup.asked, expected);
    // Each member holds the address answered for its own name.
    EXPECT_EQ(reinterpret_cast<std::uintptr_t>(ops->random.gen_random), 0x1010u);
    // SKF_CloseHandle is the last of the 43 names, so its address is 0x1000 + 0x10 * 43 = 0x12b0.
    EXPECT_EQ(reinterpret_cast<std::uintptr_t>(ops->handle_manager.close_handle), 0x1000u + 0x10 * expected.size());
    // The decrypt entry is optional, so its presence is asserted before it is dereferenced.
    ASSERT_TRUE(ops->ecc.ecc_decrypt);
    // SKF_ECCDecrypt is the sixteenth name in the list, which gives 0x1100. The address sits in
    // `function`, beside the vendor tag of the entry.
    EXPECT_EQ(reinterpret_cast<std::uintptr_t>(ops->ecc.ecc_decrypt->function), 0x1000u + 0x10 * 16);
}

// The first missing required export ends the build; nothing after it is asked for.
TEST(TableBinding, FirstMissingRequiredExportEndsTheBuild) {
    // `reported` is the name the error must carry, and `last_asked` is the name at which the
    // lookups must have stopped.
    struct Case {
        std::set<std::string, std::less<>> missing;
        std::string_view reported;
        std::string_view last_asked;
    };
    // Most rows also lack a later or an optional export, to show which miss counts. In the first,
    // SKF_CloseHandle is missing as well but is never reached, because SKF_MacInit comes before it
    // in the binding order.
    const Case cases[] = {
        {{"SKF_MacInit", "SKF_CloseHandle"}, "SKF_MacInit", "SKF_MacInit"},
        {{"SKF_CloseHandle"}, "SKF_CloseHandle", "SKF_CloseHandle"},
        {{"SKF_GenRandom", "SKF_CloseHandle"}, "SKF_GenRandom", "SKF_GenRandom"},
        // Optional exports missing are no failure: the build goes on to the next required one.
        {{"SKF_RSADecrypt", "SKF_ECCDecrypt", "SKF_ExtECCSign"}, "SKF_ExtECCSign", "SKF_ExtECCSign"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.reported);
        // A new lookup for each row starts with an empty list, so names from an earlier row cannot
        // satisfy the check of the last name.
        ScriptedLookup lookup{c.missing, {}};
        auto ops = SkfOps::load(lookup.source(), "excelsecu");
        ASSERT_FALSE(ops);
        EXPECT_EQ(ops.error().kind(), UkeyErrorKind::SymbolNotFound);
        // The symbol name appears twice, once from the loader's own text and once from the
        // lookup's message, which is passed on whole.
        EXPECT_EQ(ops.error().display(), fmt::format("Symbol not found: Failed to load symbol '{0}': dlsym failed: "
                                                     "undefined symbol: {0}",
                                                     c.reported));
        EXPECT_EQ(lookup.asked.back(), c.last_asked);
    }
}

// SKF_GetSecureState is an optional export: without it the table still loads and the member stays
// an empty optional, while the required members are bound as usual.
TEST(TableBinding, AccessControlWithoutSecureStateIsComplete) {
    ScriptedLookup lookup{{"SKF_GetSecureState"}, {}};
    auto table = SkfAccessControl::load(lookup.source());
    ASSERT_TRUE(table);
    EXPECT_FALSE(table->get_secure_state);
    EXPECT_NE(table->get_pin_info, nullptr);
}

TEST(TableDebug, PlainAndAlternateRenderings) {
    HandleManager handles{at<PFN_SKF_CloseHandle>(0x7f12a0)};
    // The plain form prints the shortest hex digits on one line. The alternate form pads the
    // address to sixteen digits, puts each field on its own line and ends it with a comma.
    EXPECT_EQ(fmt::format("{}", handles), "HandleManager { close_handle: 0x7f12a0 }");
    EXPECT_EQ(fmt::format("{:#}", handles), "HandleManager {\n    close_handle: 0x00000000007f12a0,\n}");

    // The initialisers are positional, so they must follow the member order of the table. The
    // rising values 0x10 to 0x70 make two swapped members visible in the text.
    SkfAccessControl access{at<PFN_SKF_ChangeDevAuthKey>(0x10), at<PFN_SKF_DevAuth>(0x20),
                            at<PFN_SKF_ChangePIN>(0x30),        at<PFN_SKF_VerifyPIN>(0x40),
                            at<PFN_SKF_UnblockPIN>(0x50),       at<PFN_SKF_ClearSecureState>(0x60),
                            at<PFN_SKF_GetPINInfo>(0x70),       std::nullopt};
    EXPECT_EQ(fmt::format("{}", access),
              "SkfAccessControl { change_dev_auth_key: 0x10, dev_auth: 0x20, change_pin: 0x30, verify_pin: 0x40, "
              "unblock_pin: 0x50, clear_secure_state: 0x60, get_pin_info: 0x70, get_secure_state: None }");
    access.get_secure_state = at<PFN_SKF_GetSecureState>(0xabc);
    EXPECT_TRUE(fmt::format("{}", access).ends_with(", get_secure_state: Some(0xabc) }"));
    // In the alternate form a filled optional opens a level of its own, so its address stands
    // eight spaces in, not four.
    EXPECT_TRUE(fmt::format("{:#}", access)
                    .ends_with("    get_pin_info: 0x0000000000000070,\n"
                               "    get_secure_state: Some(\n"
                               "        0x0000000000000abc,\n"
                               "    ),\n"
                               "}"));

    // Value initialisation leaves the plain function pointers null, and these print as 0x0. An
    // empty optional prints as None instead, as rsa_decrypt does further down.
    EccOps ecc{};
    ecc.ecc_decrypt = EccDecryptEntry{EccDecryptEntry::Vendor::Longmai, at<PFN_SKF_ECCDecrypt>(0xd0)};
    EXPECT_EQ(fmt::format("{}", ecc),
              "EccOps { gen_ecc_key_pair: 0x0, import_ecc_key_pair: 0x0, ecc_sign_data: 0x0, ecc_verify: 0x0, "
              "ecc_export_session_key: 0x0, ecc_decrypt: Some(Longmai(0xd0)), ext_ecc_encrypt: 0x0, "
              "ext_ecc_decrypt: 0x0, ext_ecc_sign: 0x0, ext_ecc_verify: 0x0 }");
    // Only the vendor tag changes, and with it the name wrapped around the address. Some and the
    // vendor each add a level, which puts the address twelve spaces in.
    ecc.ecc_decrypt->vendor = EccDecryptEntry::Vendor::Excelsecu;
    EXPECT_NE(fmt::format("{:#}", ecc)
                  .find("    ecc_decrypt: Some(\n"
                        "        Excelsecu(\n"
                        "            0x00000000000000d0,\n"
                        "        ),\n"
                        "    ),\n"
                        "    ext_ecc_encrypt: 0x0000000000000000,\n"),
              std::string::npos)
        << fmt::format("{:#}", ecc);

    RsaOps rsa{};
    EXPECT_TRUE(fmt::format("{}", rsa).ends_with(", ext_rsa_pri_key_operation: 0x0, rsa_decrypt: None }"));
}

// A composite renders its sub-tables nested, each level four spaces deeper.
TEST(TableDebug, SkfOpsNestsItsSubTables) {
    // Two members at the opposite ends of the table get an address. Checking the beginning and the
    // end of the text then covers the nesting without spelling out all the fields between them.
    SkfOps ops{};
    ops.random.gen_random = at<PFN_SKF_GenRandom>(0x1234);
    ops.handle_manager.close_handle = at<PFN_SKF_CloseHandle>(0x99);
    const auto plain = fmt::format("{}", ops);
    EXPECT_TRUE(plain.starts_with(
        "SkfOps { random: RandomGenerator { gen_random: 0x1234 }, rsa: RsaOps { gen_ext_rsa_key: 0x0"))
        << plain;
    EXPECT_TRUE(plain.ends_with(", mac_final: 0x0 }, handle_manager: HandleManager { close_handle: 0x99 } }")) << plain;
    const auto alternate = fmt::format("{:#}", ops);
    EXPECT_TRUE(
        alternate.starts_with("SkfOps {\n"
                              "    random: RandomGenerator {\n"
                              "        gen_random: 0x0000000000001234,\n"
                              "    },\n"
                              "    rsa: RsaOps {\n"))
        << alternate;
    EXPECT_TRUE(
        alternate.ends_with("    handle_manager: HandleManager {\n"
                            "        close_handle: 0x0000000000000099,\n"
                            "    },\n"
                            "}"))
        << alternate;
}

}  // namespace
