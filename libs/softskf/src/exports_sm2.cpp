// SM2 signing, verification, encryption to an outside key and decryption with a container's pair.

#include <cstring>

#include "call.hpp"
#include "sm2.hpp"

using namespace softskf;

namespace {

// The decryption both vendor entries share: a null output asks for the plaintext length (CipherLen).
ULONG ecc_decrypt(Call& call, HCONTAINER handle, BYTE sign_flag, const ECCCIPHERBLOB* cipher, BYTE* plain,
                  ULONG* plain_length) {
    call.handle(handle);
    call.flag(sign_flag);
    // This runs ahead of the null check inside the lambda, so it needs its own guard before
    // reading CipherLen.
    if (cipher) call.length(cipher->CipherLen);
    call.output(plain);
    return call.run([&]() -> ULONG {
        if (!cipher || !plain_length) return SAR_INVALIDPARAMERR;
        // The bound comes before the key lookup. Decryption reads CipherLen bytes from Cipher, so
        // the caller's blob must really hold that many.
        if (cipher->CipherLen > kMaxObjectSize) return SAR_INDATALENERR;
        return call.with_key(handle, SKF_CONTAINER_ECC, sign_flag != 0, [&](EVP_PKEY* key) -> ULONG {
            // The data part of an SM2 ciphertext is as long as the plaintext, so CipherLen 20
            // means 20 plaintext bytes and the size is known without decrypting.
            if (auto answered = size_query(cipher->CipherLen, plain, plain_length)) return *answered;
            // This sits after the size query, so a null output with CipherLen 0 is answered first
            // and only a real decryption of nothing is refused.
            if (cipher->CipherLen == 0) return SAR_INDATAERR;
            auto decrypted = sm2_decrypt(key, cipher);
            if (!decrypted) return decrypted.error();
            return write_bytes(*decrypted, plain, plain_length);
        });
    });
}

}  // namespace

// Signs the given bytes as the digest itself: sm2_sign reads them as one big-endian number and
// does no hashing. A null pbData is refused even when ulDataLen is 0.
extern "C" ULONG SKF_ECCSignData(HCONTAINER hContainer, BYTE* pbData, ULONG ulDataLen, PECCSIGNATUREBLOB pSignature) {
    return run_export("SKF_ECCSignData", [&](Call& call) {
        call.handle(hContainer);
        call.length(ulDataLen);
        return call.run([&]() -> ULONG {
            if (!pbData || !pSignature) return SAR_INVALIDPARAMERR;
            if (ulDataLen > kMaxObjectSize) return SAR_INDATALENERR;
            return call.with_key(hContainer, SKF_CONTAINER_ECC, true, [&](EVP_PKEY* key) {
                return sm2_sign(key, codec::ByteView(pbData, ulDataLen), *pSignature);
            });
        });
    });
}

// The key comes from the caller's blob, so a device handle is enough and no container is involved.
// An unusable key gives SAR_INVALIDPARAMERR, a signature that does not match SAR_FAIL.
extern "C" ULONG SKF_ECCVerify(DEVHANDLE hDev, ECCPUBLICKEYBLOB* pECCPubKeyBlob, BYTE* pbData, ULONG ulDataLen,
                               PECCSIGNATUREBLOB pSignature) {
    return run_export("SKF_ECCVerify", [&](Call& call) {
        call.handle(hDev);
        call.length(ulDataLen);
        return call.run([&]() -> ULONG {
            if (!pECCPubKeyBlob || !pbData || !pSignature) return SAR_INVALIDPARAMERR;
            if (ulDataLen > kMaxObjectSize) return SAR_INDATALENERR;
            return call.with(hDev, HandleKind::Device, [&](const Resolved&) {
                return sm2_verify(*pECCPubKeyBlob, codec::ByteView(pbData, ulDataLen), *pSignature);
            });
        });
    });
}

extern "C" ULONG SKF_ExtECCEncrypt(DEVHANDLE hDev, ECCPUBLICKEYBLOB* pECCPubKeyBlob, BYTE* pbPlainText,
                                   ULONG ulPlainTextLen, PECCCIPHERBLOB pCipherText) {
    return run_export("SKF_ExtECCEncrypt", [&](Call& call) {
        call.handle(hDev);
        call.length(ulPlainTextLen);
        return call.run([&]() -> ULONG {
            if (!pECCPubKeyBlob || !pbPlainText || !pCipherText) return SAR_INVALIDPARAMERR;
            // Empty plaintext is refused here, matching ecc_decrypt, which refuses a CipherLen of
            // 0.
            if (ulPlainTextLen == 0 || ulPlainTextLen > kMaxObjectSize) return SAR_INDATALENERR;
            return call.with(hDev, HandleKind::Device, [&](const Resolved&) {
                // The caller must allocate pCipherText with room for ulPlainTextLen bytes in
                // Cipher, since sm2_encrypt writes as many there as the plaintext has.
                return sm2_encrypt(*pECCPubKeyBlob, codec::ByteView(pbPlainText, ulPlainTextLen), pCipherText);
            });
        });
    });
}

extern "C" ULONG SKF_ECCDecrypt(HCONTAINER hContainer, BYTE bSignFlag, PECCCIPHERBLOB pCipherText, BYTE* pbPlainText,
                                ULONG* pulPlainTextLen) {
    return run_export("SKF_ECCDecrypt", [&](Call& call) {
        return ecc_decrypt(call, hContainer, bSignFlag, pCipherText, pbPlainText, pulPlainTextLen);
    });
}

// Takes the same arguments to the same helper as SKF_ECCDecrypt; only the name given to run_export
// differs, so a change in ecc_decrypt reaches both.
extern "C" ULONG SKF_ECCPrvKeyDecryptEx(HCONTAINER hContainer, BYTE bSignFlag, PECCCIPHERBLOB pCipherText,
                                        BYTE* pbPlainText, ULONG* pulPlainTextLen) {
    return run_export("SKF_ECCPrvKeyDecryptEx", [&](Call& call) {
        return ecc_decrypt(call, hContainer, bSignFlag, pCipherText, pbPlainText, pulPlainTextLen);
    });
}

SOFTSKF_CHECK_EXPORT(SKF_ECCSignData);
SOFTSKF_CHECK_EXPORT(SKF_ECCVerify);
SOFTSKF_CHECK_EXPORT(SKF_ExtECCEncrypt);
SOFTSKF_CHECK_EXPORT(SKF_ECCDecrypt);
SOFTSKF_CHECK_EXPORT(SKF_ECCPrvKeyDecryptEx);
