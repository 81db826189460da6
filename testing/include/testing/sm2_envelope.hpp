#pragma once
// SM2 envelopes and ENVELOPEDKEYBLOBs as a certificate authority would send them, for tests: OpenSSL
// SM4-ECB-encrypts the content, our DER writer wraps it. The session key's cipher blob comes from the
// caller (OpenSSL's SM2 encryption to the container's key, converted to an ECCCIPHERBLOB). Needs
// libs/codec and OpenSSL in the test target.

#include <openssl/evp.h>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "codec/bytes.hpp"
#include "codec/der.hpp"

namespace talv::testing {

// SM4-ECB without padding (the input a multiple of 16 bytes).
inline codec::Bytes sm4_ecb_openssl(codec::ByteView key, codec::ByteView in) {
    std::unique_ptr<EVP_CIPHER, decltype(&EVP_CIPHER_free)> cipher(EVP_CIPHER_fetch(nullptr, "SM4-ECB", nullptr),
                                                                   EVP_CIPHER_free);
    std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)> ctx(EVP_CIPHER_CTX_new(), EVP_CIPHER_CTX_free);
    codec::Bytes out(in.size());
    int length = 0;
    EVP_EncryptInit_ex2(ctx.get(), cipher.get(), key.data(), nullptr, nullptr);
    EVP_CIPHER_CTX_set_padding(ctx.get(), 0);
    EVP_EncryptUpdate(ctx.get(), out.data(), &length, in.data(), static_cast<int>(in.size()));
    return out;
}

// PKCS#7 padding to 16-byte blocks.
inline codec::Bytes pkcs7_pad(codec::Bytes data) {
    const std::size_t n = 16 - data.size() % 16;
    data.insert(data.end(), n, static_cast<std::uint8_t>(n));
    return data;
}

// EnvelopeEccPrivateKey ::= SEQUENCE { version INTEGER, private_key OCTET STRING (one TLV) }.
inline codec::Bytes envelope_private_key_record(std::int64_t version, const codec::Bytes& tlv) {
    codec::der::Writer w;
    const auto seq = w.begin_sequence();
    w.write_int64(version);
    w.write_octet_string(tlv);
    w.end(seq);
    return *w.finish();
}

// A ContentInfo holding a SignedAndEnvelopedData; each field can be set to what a test needs to refuse.
struct Sm2Envelope {
    std::string content_type = "1.2.156.10197.6.1.4.2.4";
    bool content = true;
    std::vector<codec::Bytes> keys;  // the recipients' encrypted keys, in encoded order
    std::string algorithm = "1.2.156.10197.1.104";
    std::optional<codec::Bytes> encrypted;

    codec::Bytes der() const {
        namespace der = codec::der;
        der::Writer w;
        const auto info = w.begin_sequence();
        w.write_oid(content_type);
        if (content) {
            const auto wrap = w.begin(der::context(0));
            const auto data = w.begin_sequence();
            w.write_int64(1);
            const auto recipients = w.begin_set();  // encoded order kept: the first is the one used
            for (const auto& key : keys) {
                const auto ri = w.begin_sequence();
                w.write_int64(0);
                const auto ias = w.begin_sequence();
                const auto issuer = w.begin_sequence();
                w.end(issuer);
                w.write_int64(7);
                w.end(ias);
                const auto alg = w.begin_sequence();
                w.write_oid("1.2.156.10197.1.301.3");
                w.end(alg);
                w.write_octet_string(key);
                w.end(ri);
            }
            w.end(recipients);
            const auto digests = w.begin_set();
            w.end(digests);
            const auto eci = w.begin_sequence();
            w.write_oid("1.2.156.10197.6.1.4.2.1");
            const auto alg = w.begin_sequence();
            w.write_oid(algorithm);
            w.write_octet_string(codec::Bytes(16, 0));
            w.end(alg);
            if (encrypted) w.write_octet_string(*encrypted, der::context(0, der::Form::Primitive));
            w.end(eci);
            const auto signers = w.begin_set();
            w.end(signers);
            w.end(data);
            w.end(wrap);
        }
        w.end(info);
        return *w.finish();
    }
};

// The envelope of `scalar` (32 bytes, as 04 20 ‖ d) under `session_key`, whose cipher blob is `key_blob`.
inline codec::Bytes sm2_envelope_of(const codec::Bytes& key_blob, codec::ByteView session_key, const codec::Bytes& scalar) {
    codec::Bytes tlv{0x04, 0x20};
    tlv.insert(tlv.end(), scalar.begin(), scalar.end());
    Sm2Envelope envelope;
    envelope.keys = {key_blob};
    envelope.encrypted = sm4_ecb_openssl(session_key, pkcs7_pad(envelope_private_key_record(1, tlv)));
    return envelope.der();
}

// A ready ENVELOPEDKEYBLOB: version 1, SGD_SM4_ECB, 256 bits, d under the session key, the point, then
// the cipher blob of the session key.
inline codec::Bytes enveloped_key_blob_of(const codec::Bytes& key_blob, codec::ByteView session_key,
                                          const codec::Bytes& scalar, codec::ByteView x, codec::ByteView y) {
    codec::Bytes blob(208, 0);
    const auto le32 = [&](std::size_t at, std::uint32_t value) {
        for (int i = 0; i < 4; ++i) blob[at + i] = static_cast<std::uint8_t>(value >> (8 * i));
    };
    le32(0, 1);
    le32(4, 0x00000401);
    le32(8, 256);
    const auto encrypted = sm4_ecb_openssl(session_key, scalar);
    std::copy(encrypted.begin(), encrypted.end(), blob.begin() + 44);
    le32(76, 256);
    std::copy(x.begin(), x.end(), blob.begin() + 112);
    std::copy(y.begin(), y.end(), blob.begin() + 176);
    blob.insert(blob.end(), key_blob.begin(), key_blob.end());
    return blob;
}

}  // namespace talv::testing
