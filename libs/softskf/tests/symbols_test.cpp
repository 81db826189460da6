// Which names each variant exports, and copies of one variant keeping apart.

#include <gtest/gtest.h>

#include <algorithm>
#include <set>

#include "token_copy.hpp"

namespace {

using softskf::testing::Json;
using softskf::testing::TokenCopy;

// Loads built token variants through TokenCopy and checks which names can be looked up in each,
// then checks that two loaded copies of one variant share neither devices nor call log. The two
// name lists are joined, and a name must resolve unless the case's missing set holds it. A new SKF
// export has to be added to one of the lists to be covered.
constexpr std::string_view kRequired[] = {
    "SKF_EnumDev", "SKF_ConnectDev", "SKF_DisConnectDev", "SKF_GetDevState", "SKF_GetDevInfo", "SKF_SetLabel",
    "SKF_LockDev", "SKF_UnlockDev", "SKF_Transmit", "SKF_WaitForDevEvent", "SKF_CancelWaitForDevEvent",
    "SKF_EnumApplication", "SKF_CreateApplication", "SKF_DeleteApplication", "SKF_OpenApplication",
    "SKF_CloseApplication", "SKF_EnumContainer", "SKF_CreateContainer", "SKF_DeleteContainer", "SKF_OpenContainer",
    "SKF_CloseContainer", "SKF_GetContainerType", "SKF_ImportCertificate", "SKF_ExportCertificate",
    "SKF_ExportPublicKey", "SKF_GenRandom", "SKF_GenExtRSAKey", "SKF_GenRSAKeyPair", "SKF_ImportRSAKeyPair",
    "SKF_RSASignData", "SKF_RSAVerify", "SKF_RSAExportSessionKey", "SKF_ExtRSAPubKeyOperation",
    "SKF_ExtRSAPriKeyOperation", "SKF_GenECCKeyPair", "SKF_ImportECCKeyPair", "SKF_ECCSignData", "SKF_ECCVerify",
    "SKF_ECCExportSessionKey", "SKF_ExtECCEncrypt", "SKF_ExtECCDecrypt", "SKF_ExtECCSign", "SKF_ExtECCVerify",
    "SKF_GenerateAgreementDataWithECC", "SKF_GenerateAgreementDataAndKeyWithECC", "SKF_GenerateKeyWithECC",
    "SKF_ImportSessionKey", "SKF_SetSymmKey", "SKF_EncryptInit", "SKF_Encrypt", "SKF_EncryptUpdate",
    "SKF_EncryptFinal", "SKF_DecryptInit", "SKF_Decrypt", "SKF_DecryptUpdate", "SKF_DecryptFinal", "SKF_DigestInit",
    "SKF_Digest", "SKF_DigestUpdate", "SKF_DigestFinal", "SKF_MacInit", "SKF_Mac", "SKF_MacUpdate", "SKF_MacFinal",
    "SKF_CloseHandle", "SKF_EnumFiles", "SKF_GetFileInfo", "SKF_CreateFile", "SKF_DeleteFile", "SKF_ReadFile",
    "SKF_WriteFile", "SKF_ChangeDevAuthKey", "SKF_DevAuth", "SKF_ChangePIN", "SKF_VerifyPIN", "SKF_UnblockPIN",
    "SKF_ClearSecureState", "SKF_GetPINInfo",
};
constexpr std::string_view kOptional[] = {"SKF_ECCDecrypt", "SKF_ECCPrvKeyDecryptEx", "SKF_RSADecrypt",
                                          "SKF_GetSecureState"};

TEST(Variants, ExportExactlyTheirNames) {
    // Pins the list's length, so a dropped or extra entry stops the build; change both together.
    // With the four optional names, each case probes 82.
    static_assert(std::size(kRequired) == 78);
    struct Case {
        std::string_view variant;
        std::set<std::string_view> missing;
    };
    // Spell names as in the lists, since one that neither list holds is never looked up. For
    // longmai, 79 of the 82 must resolve.
    const Case kCases[] = {
        {"full", {}},
        {"excelsecu", {"SKF_ECCPrvKeyDecryptEx"}},
        {"longmai", {"SKF_ECCDecrypt", "SKF_RSADecrypt", "SKF_GetSecureState"}},
        {"nodecrypt", {"SKF_ECCDecrypt", "SKF_ECCPrvKeyDecryptEx", "SKF_RSADecrypt", "SKF_GetSecureState"}},
        {"no_transmit_enumfiles", {"SKF_Transmit", "SKF_EnumFiles"}},
        {"no_closehandle", {"SKF_CloseHandle"}},
        {"no_devauth", {"SKF_DevAuth"}},
        {"no_macinit_closehandle", {"SKF_MacInit", "SKF_CloseHandle"}},
        {"no_exportpublickey", {"SKF_ExportPublicKey"}},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(std::string(c.variant));
        TokenCopy copy(c.variant);
        std::vector<std::string_view> names(std::begin(kRequired), std::end(kRequired));
        names.insert(names.end(), std::begin(kOptional), std::end(kOptional));
        for (auto name : names) {
            const bool expected = !c.missing.contains(name);
            // Comparing two booleans catches a lost export as well as an unexpected one. The
            // std::string supplies the terminating null that a string_view does not promise.
            EXPECT_EQ(copy.symbol(std::string(name).c_str()) != nullptr, expected) << name;
        }
        EXPECT_NE(copy.symbol("softskf_control"), nullptr);
        // Nothing of the implementation leaks out.
        EXPECT_EQ(copy.symbol("_ZN7softskf5Token8instanceEv"), nullptr);
    }
}

TEST(Variants, CopiesKeepApart) {
    TokenCopy first("full", "alpha");
    // The same variant, but in its own temporary directory, so dlopen sees a different file and
    // maps a second library with its own globals. Loading one path twice would return the same
    // handle.
    TokenCopy second("full", "beta");
    EXPECT_NE(first.symbol("SKF_EnumDev"), second.symbol("SKF_EnumDev"));
    first.load_state({{"devices", {{{"name", "only-in-first"}}}}});

    auto list = [](const TokenCopy& copy) {
        ULONG size = 0;
        EXPECT_EQ(SKF_FN(copy, SKF_EnumDev)(SKF_TRUE, nullptr, &size), SAR_OK);
        return size;
    };
    // 13 characters, the name's terminator and the one closing the list make 15; an empty list
    // must report 0.
    EXPECT_EQ(list(first), std::string_view("only-in-first").size() + 2);
    EXPECT_EQ(list(second), 0u);
    // Each copy logs only its own calls.
    EXPECT_EQ(first.expect_ok({{"cmd", "call_log"}})["calls"].size(), 1u);
    // The one entry is the size query made by list. Control commands such as load_state must not
    // count, while another SKF call added above would change the number.
    EXPECT_EQ(second.expect_ok({{"cmd", "call_log"}})["calls"].size(), 1u);
}

}  // namespace
