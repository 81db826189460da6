// Key pairs of containers: generation, public-key export, and the import of an enveloped SM2 pair.

#include <openssl/crypto.h>

#include <cstring>

#include "call.hpp"
#include "rsa.hpp"
#include "sm2.hpp"

using namespace softskf;

namespace {

// Runs `body` with the container of a logged-in application, for a key of `type`: SAR_KEYINFOTYPEERR
// when the container holds the other algorithm's keys.
template <class Body>
ULONG with_container_for(Call& call, HCONTAINER handle, ULONG type, Body&& body) {
    return call.with_login(handle, [&](Container& container) -> ULONG {
        // An empty container accepts either algorithm, and the first pair stored fixes its type.
        // After SKF_GenRSAKeyPair, for example, SKF_GenECCKeyPair on the same container gets this
        // error.
        if (container.type != SKF_CONTAINER_EMPTY && container.type != type) return SAR_KEYINFOTYPEERR;
        return body(container);
    });
}

// Copies the record's memory as it stands, all sizeof(Record) bytes, so it suits only plain
// structures without pointers. An empty record stays empty.
template <class Record>
std::optional<codec::Bytes> record_bytes(const std::optional<Record>& record) {
    if (!record) return std::nullopt;
    const auto* bytes = reinterpret_cast<const BYTE*>(&*record);
    return codec::Bytes(bytes, bytes + sizeof(Record));
}

}  // namespace

// Exports the public half of the signing or encryption pair as a fixed-layout blob. It asks for a
// key of the container's own type, so the caller need not say whether the pair is SM2 or RSA.
extern "C" ULONG SKF_ExportPublicKey(HCONTAINER hContainer, BOOL bSignFlag, BYTE* pbBlob, ULONG* pulBlobLen) {
    return run_export("SKF_ExportPublicKey", [&](Call& call) {
        call.handle(hContainer);
        call.flag(bSignFlag);
        if (pulBlobLen) call.length(*pulBlobLen);
        call.output(pbBlob);
        return call.run([&]() -> ULONG {
            if (!pulBlobLen) return SAR_INVALIDPARAMERR;
            return call.with(hContainer, HandleKind::Container, [&](const Resolved& resolved) -> ULONG {
                const Container& container = *resolved.container;
                auto key = container_key(container, container.type, bSignFlag != 0);
                if (!key) return key.error();
                // The two blob functions return different optional types, which a conditional
                // expression could not combine; record_bytes turns both into optional bytes. Any
                // type other than ECC takes the RSA branch.
                auto blob = container.type == SKF_CONTAINER_ECC ? record_bytes(sm2_public_blob(*key))
                                                                : record_bytes(rsa_public_blob(*key));
                if (!blob) return SAR_FAIL;
                return write_bytes(*blob, pbBlob, pulBlobLen);
            });
        });
    });
}

// Creates a new signing pair, replacing one already there, and returns its public half. The
// encryption pair is left alone; that one comes from SKF_ImportECCKeyPair.
extern "C" ULONG SKF_GenECCKeyPair(HCONTAINER hContainer, ULONG ulAlgId, ECCPUBLICKEYBLOB* pBlob) {
    return run_export("SKF_GenECCKeyPair", [&](Call& call) {
        call.handle(hContainer);
        call.flag(ulAlgId);
        return call.run([&]() -> ULONG {
            if (!pBlob || ulAlgId != SGD_SM2_1) return SAR_INVALIDPARAMERR;
            return with_container_for(call, hContainer, SKF_CONTAINER_ECC, [&](Container& container) -> ULONG {
                PkeyPtr key = sm2_generate_key();
                // The public blob is built before the container is touched, so a failure in either
                // step leaves the old key and type in place.
                auto blob = key ? sm2_public_blob(key.get()) : std::nullopt;
                if (!blob) return SAR_FAIL;
                container.sign_key = std::move(key);
                container.type = SKF_CONTAINER_ECC;
                std::memcpy(pBlob, &*blob, sizeof *blob);
                return SAR_OK;
            });
        });
    });
}

// Follows the same course as SKF_GenECCKeyPair, with its own error codes for a bad length and for
// failed generation.
extern "C" ULONG SKF_GenRSAKeyPair(HCONTAINER hContainer, ULONG ulBitsLen, RSAPUBLICKEYBLOB* pBlob) {
    return run_export("SKF_GenRSAKeyPair", [&](Call& call) {
        call.handle(hContainer);
        call.length(ulBitsLen);
        return call.run([&]() -> ULONG {
            if (!pBlob) return SAR_INVALIDPARAMERR;
            // Only these two lengths are accepted; 1536 or 4096, for example, is refused before
            // the container is even looked up.
            if (ulBitsLen != 1024 && ulBitsLen != 2048) return SAR_MODULUSLENERR;
            return with_container_for(call, hContainer, SKF_CONTAINER_RSA, [&](Container& container) -> ULONG {
                PkeyPtr key = rsa_generate_key(ulBitsLen);
                auto blob = key ? rsa_public_blob(key.get()) : std::nullopt;
                if (!blob) return SAR_GENRSAKEYERR;
                // Key and type change together, once nothing can fail any more, so the type always
                // describes the stored pair.
                container.sign_key = std::move(key);
                container.type = SKF_CONTAINER_RSA;
                std::memcpy(pBlob, &*blob, sizeof *blob);
                return SAR_OK;
            });
        });
    });
}

// The session key (the blob at 208, decrypted with the signing key) must be 16 bytes; it SM4-ECB-decrypts
// bytes 44 to 75 to the private scalar d, whose d·G must be the blob's public key. The pair becomes the
// container's encryption pair.
extern "C" ULONG SKF_ImportECCKeyPair(HCONTAINER hContainer, PENVELOPEDKEYBLOB pEnvelopedKeyBlob) {
    return run_export("SKF_ImportECCKeyPair", [&](Call& call) {
        call.handle(hContainer);
        return call.run([&]() -> ULONG {
            if (!pEnvelopedKeyBlob) return SAR_INVALIDPARAMERR;
            const ENVELOPEDKEYBLOB& envelope = *pEnvelopedKeyBlob;
            // Noted here and not with the handle above, since it is read from the blob and needs
            // the null check first.
            call.flag(envelope.ulSymmAlgID);
            return with_container_for(call, hContainer, SKF_CONTAINER_ECC, [&](Container& container) -> ULONG {
                // The envelope is encrypted to the container's signing key, so a signing pair must
                // exist before an encryption pair can be imported. Its absence is reported ahead
                // of any fault in the envelope.
                auto signing_key = container_key(container, SKF_CONTAINER_ECC, true);
                if (!signing_key) return signing_key.error();
                // The fixed fields are checked before any decryption. A CipherLen of 16 matches
                // the 16-byte session key required below.
                if (envelope.Version != 1 || envelope.ulSymmAlgID != SGD_SM4_ECB || envelope.ulBits != 256 ||
                    envelope.ECCCipherBlob.CipherLen != 16) {
                    return SAR_INVALIDPARAMERR;
                }
                auto session_key = sm2_decrypt(*signing_key, &envelope.ECCCipherBlob);
                if (!session_key || session_key->size() != 16) return SAR_INVALIDPARAMERR;
                // The 256-bit scalar sits in the last 32 bytes of its field. The field begins at
                // byte 12 of the blob, so adding 32 gives byte 44, and 32 bytes end at 75.
                auto scalar = sm4_ecb_decrypt(*session_key, codec::ByteView(envelope.cbEncryptedPriKey + 32, 32));
                if (!scalar) return SAR_INVALIDPARAMERR;
                // The public key is computed from the decrypted scalar, which gives the comparison
                // below something independent of the blob's own public key.
                PkeyPtr pair = sm2_key_from_scalar(*scalar);
                auto derived = pair ? sm2_public_blob(pair.get()) : std::nullopt;
                if (!derived) return SAR_INDATAERR;
                // Only the coordinates' low halves carry the point; BitLen is not examined.
                if (CRYPTO_memcmp(envelope.PubKey.XCoordinate + 32, derived->XCoordinate + 32, 32) != 0 ||
                    CRYPTO_memcmp(envelope.PubKey.YCoordinate + 32, derived->YCoordinate + 32, 32) != 0) {
                    return SAR_INDATAERR;
                }
                // Reached only after both coordinates match, so a rejected envelope leaves any
                // earlier encryption pair in place. The signing pair is not changed.
                container.encrypt_key = std::move(pair);
                container.type = SKF_CONTAINER_ECC;
                return SAR_OK;
            });
        });
    });
}

SOFTSKF_CHECK_EXPORT(SKF_ExportPublicKey);
SOFTSKF_CHECK_EXPORT(SKF_GenECCKeyPair);
SOFTSKF_CHECK_EXPORT(SKF_GenRSAKeyPair);
SOFTSKF_CHECK_EXPORT(SKF_ImportECCKeyPair);
