/*
 * Does RSA on keys held as EVP objects and on public keys arriving as fixed-size blobs. A blob is
 * first checked and turned into BIGNUMs; verification then builds an EVP key from them, while the
 * raw public operation works on the numbers directly. Signing and verification leave the padding
 * to EVP, but decryption asks for the bare block and strips the padding itself. Failures come back
 * as SAR codes, or as an empty pointer or optional where no code is returned.
 */
#include "rsa.hpp"

#include <openssl/core_names.h>
#include <openssl/rsa.h>

#include <algorithm>

namespace softskf {

namespace {

// Two leading bytes, at least eight padding bytes and one zero separator: 2 + 8 + 1. A 2048-bit
// key has 256 bytes, which leaves at most 245 for data.
constexpr std::size_t kPkcs1Overhead = 11;

BnPtr bn(codec::ByteView bytes) { return BnPtr(BN_bin2bn(bytes.data(), static_cast<int>(bytes.size()), nullptr)); }

// With a null start value OpenSSL allocates the number, and the caller owns the copy.
BnPtr bn_param(EVP_PKEY* key, const char* name) {
    BIGNUM* value = nullptr;
    if (EVP_PKEY_get_bn_param(key, name, &value) != 1) return nullptr;
    return BnPtr(value);
}

// Passes n and e through a parameter list into a public-only EVP key. It returns null on failure,
// which rsa_verify tests before making a context.
PkeyPtr evp_public_key(const RsaPublicKey& key) {
    ParamBldPtr builder(OSSL_PARAM_BLD_new());
    if (!builder || !OSSL_PARAM_BLD_push_BN(builder.get(), OSSL_PKEY_PARAM_RSA_N, key.n.get()) ||
        !OSSL_PARAM_BLD_push_BN(builder.get(), OSSL_PKEY_PARAM_RSA_E, key.e.get())) {
        return nullptr;
    }
    ParamsPtr params(OSSL_PARAM_BLD_to_param(builder.get()));
    PkeyCtxPtr ctx(EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr));
    EVP_PKEY* out = nullptr;
    if (!params || !ctx || EVP_PKEY_fromdata_init(ctx.get()) != 1 ||
        EVP_PKEY_fromdata(ctx.get(), &out, EVP_PKEY_PUBLIC_KEY, params.get()) != 1) {
        return nullptr;
    }
    return PkeyPtr(out);
}

}  // namespace

PkeyPtr rsa_generate_key(ULONG bits) { return PkeyPtr(EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", std::size_t{bits})); }

std::size_t rsa_size(EVP_PKEY* key) { return static_cast<std::size_t>(EVP_PKEY_get_size(key)); }

std::optional<RSAPUBLICKEYBLOB> rsa_public_blob(EVP_PKEY* key) {
    BnPtr n = bn_param(key, OSSL_PKEY_PARAM_RSA_N);
    BnPtr e = bn_param(key, OSSL_PKEY_PARAM_RSA_E);
    if (!n || !e || BN_num_bytes(n.get()) > SKF_MAX_RSA_MODULUS_LEN || BN_num_bytes(e.get()) > SKF_MAX_RSA_EXPONENT_LEN) {
        return std::nullopt;
    }
    RSAPUBLICKEYBLOB blob{};
    blob.AlgID = SGD_RSA;
    blob.BitLen = static_cast<ULONG>(BN_num_bits(n.get()));
    // Padding on the left keeps the numbers right-aligned: a 1024-bit modulus fills the last 128
    // of 256 bytes after 128 zeros. rsa_public_key relies on this layout.
    if (BN_bn2binpad(n.get(), blob.Modulus, sizeof blob.Modulus) < 0 ||
        BN_bn2binpad(e.get(), blob.PublicExponent, sizeof blob.PublicExponent) < 0) {
        return std::nullopt;
    }
    return blob;
}

tl::expected<RsaPublicKey, ULONG> rsa_public_key(const RSAPUBLICKEYBLOB& blob) {
    const ULONG bits = blob.BitLen;
    if (bits == 0 || bits > 8 * SKF_MAX_RSA_MODULUS_LEN) return tl::unexpected(SAR_INVALIDPARAMERR);
    RsaPublicKey key;
    // Rounds up to whole bytes: BitLen 1024 gives 128, 1023 also gives 128. The modulus is then
    // read from offset 256 - 128 = 128, and bytes before it are ignored.
    key.size = (bits + 7) / 8;
    key.n = bn(codec::ByteView(blob.Modulus + sizeof blob.Modulus - key.size, key.size));
    key.e = bn(codec::ByteView(blob.PublicExponent, sizeof blob.PublicExponent));
    // The odd test also rejects a zero modulus, which the later modular exponentiation could not
    // divide by.
    if (!key.n || !key.e || !BN_is_odd(key.n.get()) || BN_is_one(key.n.get()) || BN_cmp(key.e.get(), BN_value_one()) <= 0) {
        return tl::unexpected(SAR_INVALIDPARAMERR);
    }
    return key;
}

tl::expected<codec::Bytes, ULONG> rsa_sign(EVP_PKEY* key, codec::ByteView data) {
    const std::size_t size = rsa_size(key);
    // Adding on the left avoids an unsigned wrap that size - 11 would suffer for a tiny key.
    if (data.size() + kPkcs1Overhead > size) return tl::unexpected(SAR_INDATALENERR);
    PkeyCtxPtr ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, key, nullptr));
    codec::Bytes signature(size);
    std::size_t written = signature.size();
    // Without a digest EVP pads the given bytes (type 1) and signs them as they are.
    if (!ctx || EVP_PKEY_sign_init(ctx.get()) != 1 || EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_PADDING) != 1 ||
        EVP_PKEY_sign(ctx.get(), signature.data(), &written, data.data(), data.size()) != 1) {
        return tl::unexpected(SAR_FAIL);
    }
    signature.resize(written);
    return signature;
}

ULONG rsa_verify(const RsaPublicKey& key, codec::ByteView data, codec::ByteView signature) {
    PkeyPtr public_key = evp_public_key(key);
    PkeyCtxPtr ctx(public_key ? EVP_PKEY_CTX_new_from_pkey(nullptr, public_key.get(), nullptr) : nullptr);
    if (!ctx || EVP_PKEY_verify_init(ctx.get()) != 1 ||
        EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_PADDING) != 1) {
        return SAR_FAIL;
    }
    // EVP reports a mismatch as 0 and an error as a negative number, so only exactly 1 counts as
    // valid.
    return EVP_PKEY_verify(ctx.get(), signature.data(), signature.size(), data.data(), data.size()) == 1 ? SAR_OK
                                                                                                         : SAR_FAIL;
}

tl::expected<codec::Bytes, ULONG> rsa_public_operation(const RsaPublicKey& key, codec::ByteView m) {
    BnPtr value = bn(m);
    BnPtr result(BN_new());
    BnCtxPtr ctx(BN_CTX_new());
    if (!value || !result || !ctx) return tl::unexpected(SAR_FAIL);
    // A value of n or more would be reduced and could not be recovered, so it is refused. The
    // result is below n and therefore fits in key.size bytes.
    if (BN_cmp(value.get(), key.n.get()) >= 0) return tl::unexpected(SAR_INDATAERR);
    codec::Bytes out(key.size);
    if (!BN_mod_exp(result.get(), value.get(), key.e.get(), key.n.get(), ctx.get()) ||
        BN_bn2binpad(result.get(), out.data(), static_cast<int>(out.size())) < 0) {
        return tl::unexpected(SAR_FAIL);
    }
    return out;
}

tl::expected<codec::SecureBytes, ULONG> rsa_decrypt(EVP_PKEY* key, codec::ByteView cipher) {
    const std::size_t size = rsa_size(key);
    if (cipher.size() != size) return tl::unexpected(SAR_INDATALENERR);
    BnPtr n = bn_param(key, OSSL_PKEY_PARAM_RSA_N);
    BnPtr c = bn(cipher);
    if (!n || !c) return tl::unexpected(SAR_FAIL);
    // Compared before the private operation so that an input out of range gets its own code
    // instead of the general SAR_FAIL.
    if (BN_cmp(c.get(), n.get()) >= 0) return tl::unexpected(SAR_INDATAERR);
    PkeyCtxPtr ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, key, nullptr));
    codec::SecureBytes block(size);
    std::size_t written = block.size();
    // Without padding EVP returns the whole block, leading zero included. The length must equal
    // size because the checks below index into it.
    if (!ctx || EVP_PKEY_decrypt_init(ctx.get()) != 1 || EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_NO_PADDING) != 1 ||
        EVP_PKEY_decrypt(ctx.get(), block.data(), &written, cipher.data(), cipher.size()) != 1 || written != size) {
        return tl::unexpected(SAR_FAIL);
    }
    // 00 02, at least eight non-zero padding bytes, 00, the message.
    if (block[0] != 0x00 || block[1] != 0x02) return tl::unexpected(SAR_DECRYPTPADERR);
    const auto separator = std::find(block.begin() + 2, block.end(), 0x00);
    // A separator at index 10 leaves exactly eight padding bytes and the message starts at 11. A
    // separator in the last byte gives an empty message.
    if (separator == block.end() || separator - (block.begin() + 2) < 8) return tl::unexpected(SAR_DECRYPTPADERR);
    return codec::SecureBytes(separator + 1, block.end());
}

}  // namespace softskf
