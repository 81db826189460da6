// RSA signing and decryption with a container's pair, verification and the raw operation with an
// outside public key.

#include "call.hpp"
#include "rsa.hpp"

using namespace softskf;

// Signs with the container's signing pair; the `true` passed to with_key selects it. An error from
// rsa_sign is returned as it is.
extern "C" ULONG SKF_RSASignData(HCONTAINER hContainer, BYTE* pbData, ULONG ulDataLen, BYTE* pbSignature,
                                 ULONG* pulSignLen) {
    return run_export("SKF_RSASignData", [&](Call& call) {
        call.handle(hContainer);
        call.length(ulDataLen);
        call.output(pbSignature);
        return call.run([&]() -> ULONG {
            if (!pbData || !pulSignLen) return SAR_INVALIDPARAMERR;
            return call.with_key(hContainer, SKF_CONTAINER_RSA, true, [&](EVP_PKEY* key) -> ULONG {
                // The signature's length is known from the key alone, so a size request can be
                // answered without a private-key operation. A value in `answered` settles the call
                // with that status; none means signing goes on.
                if (auto answered = size_query(rsa_size(key), pbSignature, pulSignLen)) return *answered;
                auto signature = rsa_sign(key, codec::ByteView(pbData, ulDataLen));
                if (!signature) return signature.error();
                return write_bytes(*signature, pbSignature, pulSignLen);
            });
        });
    });
}

// Checks a signature with a key supplied by the caller, so it needs a device handle but no
// container. The outcome of rsa_verify is returned directly, and a signature that does not verify
// shows up as its status code.
extern "C" ULONG SKF_RSAVerify(DEVHANDLE hDev, RSAPUBLICKEYBLOB* pRSAPubKeyBlob, BYTE* pbData, ULONG ulDataLen,
                               BYTE* pbSignature, ULONG ulSignLen) {
    return run_export("SKF_RSAVerify", [&](Call& call) {
        call.handle(hDev);
        call.length(ulDataLen);
        call.length(ulSignLen);
        return call.run([&]() -> ULONG {
            if (!pRSAPubKeyBlob || !pbData || !pbSignature) return SAR_INVALIDPARAMERR;
            // Both lengths are bounded before the handle is resolved, so an oversized input is
            // reported even when the handle is bad too.
            if (ulDataLen > kMaxObjectSize || ulSignLen > kMaxObjectSize) return SAR_INDATALENERR;
            return call.with(hDev, HandleKind::Device, [&](const Resolved&) -> ULONG {
                // The blob comes from the caller and may not describe a usable key; the conversion
                // error is then returned before any data is processed.
                auto key = rsa_public_key(*pRSAPubKeyBlob);
                if (!key) return key.error();
                return rsa_verify(*key, codec::ByteView(pbData, ulDataLen), codec::ByteView(pbSignature, ulSignLen));
            });
        });
    });
}

// Applies the caller's public key to the input and returns the raw result, with no container
// involved.
extern "C" ULONG SKF_ExtRSAPubKeyOperation(DEVHANDLE hDev, RSAPUBLICKEYBLOB* pRSAPubKeyBlob, BYTE* pbInput,
                                           ULONG ulInputLen, BYTE* pbOutput, ULONG* pulOutputLen) {
    return run_export("SKF_ExtRSAPubKeyOperation", [&](Call& call) {
        call.handle(hDev);
        call.length(ulInputLen);
        call.output(pbOutput);
        return call.run([&]() -> ULONG {
            if (!pRSAPubKeyBlob || !pbInput || !pulOutputLen) return SAR_INVALIDPARAMERR;
            if (ulInputLen > kMaxObjectSize) return SAR_INDATALENERR;
            return call.with(hDev, HandleKind::Device, [&](const Resolved&) -> ULONG {
                auto key = rsa_public_key(*pRSAPubKeyBlob);
                if (!key) return key.error();
                auto result = rsa_public_operation(*key, codec::ByteView(pbInput, ulInputLen));
                if (!result) return result.error();
                // The operation has already run by this point, so the size reported is that of the
                // actual result. A null output buffer is not refused above but handed to
                // write_bytes.
                return write_bytes(*result, pbOutput, pulOutputLen);
            });
        });
    });
}

// Either pair can decrypt: a nonzero flag picks the signing pair and zero the encryption pair. The
// flag is a BYTE here, while the certificate and public-key exports take a BOOL.
extern "C" ULONG SKF_RSADecrypt(HCONTAINER hContainer, BYTE bSignFlag, BYTE* pbInput, ULONG ulInputLen,
                                BYTE* pbOutput, ULONG* pulOutputLen) {
    return run_export("SKF_RSADecrypt", [&](Call& call) {
        call.handle(hContainer);
        call.flag(bSignFlag);
        call.length(ulInputLen);
        call.output(pbOutput);
        return call.run([&]() -> ULONG {
            if (!pbInput || !pulOutputLen) return SAR_INVALIDPARAMERR;
            return call.with_key(hContainer, SKF_CONTAINER_RSA, bSignFlag != 0, [&](EVP_PKEY* key) -> ULONG {
                // Unlike in SKF_RSASignData, the output length is not known beforehand, because it
                // depends on the decrypted content. A call made only to learn the size therefore
                // decrypts as well, and can fail with a decryption error.
                auto plain = rsa_decrypt(key, codec::ByteView(pbInput, ulInputLen));
                if (!plain) return plain.error();
                return write_bytes(*plain, pbOutput, pulOutputLen);
            });
        });
    });
}

SOFTSKF_CHECK_EXPORT(SKF_RSASignData);
SOFTSKF_CHECK_EXPORT(SKF_RSAVerify);
SOFTSKF_CHECK_EXPORT(SKF_ExtRSAPubKeyOperation);
SOFTSKF_CHECK_EXPORT(SKF_RSADecrypt);
