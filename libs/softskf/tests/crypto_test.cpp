// The token's cryptography cross-checked against OpenSSL and the engine of libs/crypto: SM2 signatures
// over SM3(Z ‖ M), encryption both ways, the import of an enveloped pair, and RSA signatures, the raw
// operation and decryption.

#include <gtest/gtest.h>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>
#include <openssl/rand.h>
#include <openssl/rsa.h>
#include <openssl/sha.h>

#include <cstring>
#include <memory>

#include "codec/der.hpp"
#include "crypto/sm2/key.hpp"
#include "crypto/sm2/signature.hpp"
#include "crypto/sm2/za.hpp"
#include "fixture.hpp"

namespace {

using namespace softskf::testing;
using Bytes = std::vector<std::uint8_t>;

// Runs one operation on the token and its counterpart in OpenSSL or the engine, then checks that
// the two fit. Keys travel between the helpers as 64 bytes, x then y, and are turned into the
// token's blobs, OpenSSL keys or DER as each side needs. The Crypto fixture loads the standard
// state and logs in on the container "signer", whose signing pair is the vector key, so tests can
// rebuild that pair outside the token. Rsa builds on it and moves the session to a new container
// with an RSA pair.
struct PkeyFree {
    void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
struct PkeyCtxFree {
    void operator()(EVP_PKEY_CTX* ctx) const { EVP_PKEY_CTX_free(ctx); }
};
struct BnFree {
    void operator()(BIGNUM* value) const { BN_free(value); }
};
using Pkey = std::unique_ptr<EVP_PKEY, PkeyFree>;
using PkeyCtx = std::unique_ptr<EVP_PKEY_CTX, PkeyCtxFree>;
using Bn = std::unique_ptr<BIGNUM, BnFree>;

char* text(const char* value) { return const_cast<char*>(value); }
// Takes the characters without a terminating NUL, so sizes equal the text length.
Bytes bytes(std::string_view value) { return Bytes(value.begin(), value.end()); }

// OpenSSL's SM2 key of a point (and scalar): the oracle side of every SM2 check.
Pkey openssl_sm2_key(const Bytes& xy, const Bytes& scalar = {}) {
    // OpenSSL wants the point in uncompressed form: the byte 0x04 followed by the 64 bytes of xy,
    // 65 in all.
    Bytes octets{0x04};
    octets.insert(octets.end(), xy.begin(), xy.end());
    OSSL_PARAM_BLD* builder = OSSL_PARAM_BLD_new();
    OSSL_PARAM_BLD_push_utf8_string(builder, OSSL_PKEY_PARAM_GROUP_NAME, "SM2", 0);
    // Without a scalar `d` stays null, no private key is pushed, and the selection further down
    // asks for a public key alone.
    Bn d(scalar.empty() ? nullptr : BN_bin2bn(scalar.data(), static_cast<int>(scalar.size()), nullptr));
    if (d) OSSL_PARAM_BLD_push_BN(builder, OSSL_PKEY_PARAM_PRIV_KEY, d.get());
    OSSL_PARAM_BLD_push_octet_string(builder, OSSL_PKEY_PARAM_PUB_KEY, octets.data(), octets.size());
    // The builder keeps references to what was pushed, so `d` and `octets` must live until this
    // call has copied them into the parameter array.
    OSSL_PARAM* params = OSSL_PARAM_BLD_to_param(builder);
    PkeyCtx ctx(EVP_PKEY_CTX_new_from_name(nullptr, "SM2", nullptr));
    EVP_PKEY* key = nullptr;
    EVP_PKEY_fromdata_init(ctx.get());
    EXPECT_EQ(EVP_PKEY_fromdata(ctx.get(), &key, d ? EVP_PKEY_KEYPAIR : EVP_PKEY_PUBLIC_KEY, params), 1);
    // The key holds its own copy of the values by now, so array and builder can go.
    OSSL_PARAM_free(params);
    OSSL_PARAM_BLD_free(builder);
    return Pkey(key);
}

// The 64 bytes of the vector's public point, without the 0x04 prefix.
Bytes vector_xy() {
    Bytes xy = unhex(kVectorX);
    const Bytes y = unhex(kVectorY);
    xy.insert(xy.end(), y.begin(), y.end());
    return xy;
}

// Coordinates are right-aligned in 64-byte fields: a 256-bit value fills bytes 32 to 63, and the
// zeroed blob supplies the leading half. `xy` must hold 64 bytes.
ECCPUBLICKEYBLOB ecc_blob(const Bytes& xy) {
    ECCPUBLICKEYBLOB blob{};
    blob.BitLen = 256;
    std::memcpy(blob.XCoordinate + 32, xy.data(), 32);
    std::memcpy(blob.YCoordinate + 32, xy.data() + 32, 32);
    return blob;
}

// The inverse of ecc_blob. It skips the leading halves without looking at them, so a test that
// cares about their zeros checks them itself.
Bytes blob_xy(const ECCPUBLICKEYBLOB& blob) {
    Bytes xy(blob.XCoordinate + 32, blob.XCoordinate + 64);
    xy.insert(xy.end(), blob.YCoordinate + 32, blob.YCoordinate + 64);
    return xy;
}

// A padding of 0 leaves the key type's default alone, which is what the SM2 callers need; the RSA
// caller passes PKCS#1.
Bytes openssl_encrypt(EVP_PKEY* key, const Bytes& plain, int padding = 0) {
    PkeyCtx ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, key, nullptr));
    EXPECT_EQ(EVP_PKEY_encrypt_init(ctx.get()), 1);
    if (padding) EVP_PKEY_CTX_set_rsa_padding(ctx.get(), padding);
    std::size_t size = 0;
    // With a null output OpenSSL reports an upper bound. The second call stores the true size,
    // which can be smaller because DER integers vary in length, hence the final resize.
    EXPECT_EQ(EVP_PKEY_encrypt(ctx.get(), nullptr, &size, plain.data(), plain.size()), 1);
    Bytes out(size);
    EXPECT_EQ(EVP_PKEY_encrypt(ctx.get(), out.data(), &size, plain.data(), plain.size()), 1);
    out.resize(size);
    return out;
}

// Needs a key built with its scalar; one built from the point alone cannot decrypt. The size is
// again a bound first and exact after the second call.
Bytes openssl_sm2_decrypt(EVP_PKEY* key, const Bytes& der) {
    PkeyCtx ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, key, nullptr));
    EXPECT_EQ(EVP_PKEY_decrypt_init(ctx.get()), 1);
    std::size_t size = 0;
    EXPECT_EQ(EVP_PKEY_decrypt(ctx.get(), nullptr, &size, der.data(), der.size()), 1);
    Bytes out(size);
    EXPECT_EQ(EVP_PKEY_decrypt(ctx.get(), out.data(), &size, der.data(), der.size()), 1);
    out.resize(size);
    return out;
}

// OpenSSL's ciphertext DER {x, y, C3, C2} as an ECCCIPHERBLOB (164 + C2 bytes).
Bytes cipher_blob(const Bytes& der) {
    codec::der::Reader outer(der);
    auto fields = outer.enter_sequence().value();
    const auto x = fields.read_unsigned_integer().value();
    const auto y = fields.read_unsigned_integer().value();
    const auto c3 = fields.read_octet_string().value();
    const auto c2 = fields.read_octet_string().value();
    // The fixed part is 64 bytes of x, 64 of y, 32 of C3 and 4 of length, 164 together; C2
    // follows.
    Bytes blob(164 + c2.size());
    // The reader gives the integer without padding, so it is placed by its end: 32 bytes start at
    // offset 32, a 31-byte value at 33. Copying to a fixed start would shift a short coordinate.
    std::copy(x.begin(), x.end(), blob.begin() + 64 - x.size());
    std::copy(y.begin(), y.end(), blob.begin() + 128 - y.size());
    std::copy(c3.begin(), c3.end(), blob.begin() + 128);
    const auto length = static_cast<ULONG>(c2.size());
    std::memcpy(blob.data() + 160, &length, 4);
    std::copy(c2.begin(), c2.end(), blob.begin() + 164);
    return blob;
}

// The inverse of cipher_blob, for handing token output to OpenSSL. The length comes from the blob
// itself, so the memory behind the pointer must hold 164 bytes plus that many.
Bytes cipher_der(const std::uint8_t* blob) {
    ULONG length = 0;
    std::memcpy(&length, blob + 160, 4);
    codec::der::Writer writer;
    auto sequence = writer.begin_sequence();
    // Takes the low half of each 64-byte coordinate field. The order of the four writes, with C3
    // ahead of C2, is the one cipher_blob reads.
    writer.write_unsigned_integer(codec::ByteView(blob + 32, 32));
    writer.write_unsigned_integer(codec::ByteView(blob + 96, 32));
    writer.write_octet_string(codec::ByteView(blob + 128, 32));
    writer.write_octet_string(codec::ByteView(blob + 164, length));
    writer.end(sequence);
    return writer.finish().value();
}

// The pointer aims into the vector and is good until the vector is resized or destroyed.
PECCCIPHERBLOB as_cipher(Bytes& blob) { return reinterpret_cast<PECCCIPHERBLOB>(blob.data()); }

// Expects a 16-byte key and data in whole 16-byte blocks, as the 32-byte scalar is.
Bytes sm4_ecb_encrypt(const Bytes& key, const Bytes& data) {
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    Bytes out(data.size() + 16);
    int written = 0, last = 0;
    EVP_EncryptInit_ex(ctx, EVP_sm4_ecb(), nullptr, key.data(), nullptr);
    // With padding left on, the 32-byte scalar would come out as 48 bytes and no longer fit its
    // place in the envelope.
    EVP_CIPHER_CTX_set_padding(ctx, 0);
    EVP_EncryptUpdate(ctx, out.data(), &written, data.data(), static_cast<int>(data.size()));
    EVP_EncryptFinal_ex(ctx, out.data() + written, &last);
    EVP_CIPHER_CTX_free(ctx);
    out.resize(static_cast<std::size_t>(written + last));
    return out;
}

// The parts of an enveloped encryption pair a test may spoil.
struct EnvelopeParts {
    // The defaults make an envelope the token accepts, so a test row names just the part it
    // spoils.
    ULONG version = 1;
    ULONG algorithm = SGD_SM4_ECB;
    ULONG bits = 256;
    // Must be at least 16, because make_envelope takes the SM4 key from the first 16 bytes.
    std::size_t session_key_size = 16;
    // Puts the signer's point in place of the matching one: a valid point on the curve, but not
    // the one belonging to the scalar.
    bool wrong_public_key = false;
};

// An ENVELOPEDKEYBLOB carrying `scalar` for a container whose signing key is the vector's key.
Bytes make_envelope(const Bytes& scalar, const Bytes& xy, const EnvelopeParts& parts = {}) {
    Bytes session_key(parts.session_key_size);
    RAND_bytes(session_key.data(), static_cast<int>(session_key.size()));
    const Pkey signer = openssl_sm2_key(vector_xy());
    // The session key is encrypted to the container's signing key, so the token needs that private
    // key to open the envelope.
    const Bytes wrapped = cipher_blob(openssl_encrypt(signer.get(), session_key));
    // A 24-byte session key still gives a proper SM4 ciphertext through its first 16 bytes, which
    // leaves its length as the one thing wrong.
    const Bytes encrypted = sm4_ecb_encrypt(Bytes(session_key.begin(), session_key.begin() + 16), scalar);
    // The wrapped key starts at 208. With a 16-byte session key it takes 164 + 16 bytes, so the
    // envelope is 388 bytes long.
    Bytes envelope(208 + wrapped.size());
    // Version, algorithm and bit length open the record; offset 76 is the bit length inside the
    // embedded public key. That one stays 256 even when `bits` is spoiled.
    for (auto [offset, value] : {std::pair{0, parts.version}, std::pair{4, parts.algorithm}, std::pair{8, parts.bits},
                                 std::pair{76, ULONG{256}}}) {
        std::memcpy(envelope.data() + offset, &value, 4);
    }
    // The encrypted scalar has a 64-byte field at offset 12 and is right-aligned in it: 12 + 32 =
    // 44.
    std::copy(encrypted.begin(), encrypted.end(), envelope.begin() + 44);
    Bytes public_xy = xy;
    if (parts.wrong_public_key) public_xy = vector_xy();
    // The x field starts at 80 and the y field at 144; skipping 32 leading zero bytes in each
    // gives 112 and 176.
    std::copy(public_xy.begin(), public_xy.begin() + 32, envelope.begin() + 112);
    std::copy(public_xy.begin() + 32, public_xy.end(), envelope.begin() + 176);
    std::copy(wrapped.begin(), wrapped.end(), envelope.begin() + 208);
    return envelope;
}

// A fresh SM2 pair from the engine: its scalar and point.
std::pair<Bytes, Bytes> engine_pair() {
    auto key = crypto::sm2::generate_private_key().value();
    const auto scalar = crypto::sm2::private_key_to_bytes(key);
    const auto point = crypto::sm2::public_key_to_uncompressed_sec1(*crypto::sm2::derive_public_key(key).value());
    // Drops the leading 0x04 of the point, so the result has the same 64-byte form as vector_xy().
    return {Bytes(scalar.begin(), scalar.end()), Bytes(point.begin() + 1, point.end())};
}

// Gives each test a fresh token with a user logged in on "signer". That container starts with a
// signing pair and no encryption pair, so tests that need the second one import it first.
class Crypto : public ::testing::Test {
protected:
    void SetUp() override {
        // The state comes first: the session is opened on the device, application and container it
        // defines.
        copy.load_state(standard_state());
        session = open_session(copy, Login::User, "signer");
    }

    // Decrypts a blob with the container's pair by the flag through the entry, in two calls.
    Bytes decrypt(const char* entry, BYTE sign_flag, Bytes blob, ULONG expected = SAR_OK) {
        // Looked up by name, since both decryption entries share this signature and the tests run
        // the same checks on each.
        auto fn = copy.get<PFN_SKF_ECCDecrypt>(entry);
        ULONG length = 0;
        // The size query succeeds even for a blob that will not decrypt, because the length is
        // known from the blob without touching the key. `expected` therefore applies to the second
        // call alone.
        EXPECT_EQ(fn(session.container, sign_flag, as_cipher(blob), nullptr, &length), SAR_OK);
        EXPECT_EQ(length, blob.size() - 164);
        Bytes plain(length);
        EXPECT_EQ(fn(session.container, sign_flag, as_cipher(blob), plain.data(), &length), expected);
        // After a refusal the caller gets an empty result instead of whatever the buffer holds.
        plain.resize(expected == SAR_OK ? length : 0);
        return plain;
    }

    TokenCopy copy;
    Session session;
};

TEST_F(Crypto, SignatureOverZMVerifiesWithOpenSslAndTheEngine) {
    // The engine is given the same scalar the container signs with, so its public key must accept
    // the token's signatures.
    const auto engine_key = crypto::sm2::private_key_from_bytes(unhex(kVectorScalar)).value();
    const crypto::sm2::PublicKey& public_key = *crypto::sm2::derive_public_key(engine_key).value();
    const Bytes message = bytes("message digest");
    const auto e = crypto::sm2::compute_message_digest(public_key, message).value();

    ECCSIGNATUREBLOB blob{};
    // The token signs these 32 bytes as they are; Z and the message have already been hashed into
    // `e`.
    ASSERT_EQ(SKF_FN(copy, SKF_ECCSignData)(session.container, const_cast<BYTE*>(e.data()), 32, &blob), SAR_OK);
    Bytes raw(blob.r + 32, blob.r + 64);
    raw.insert(raw.end(), blob.s + 32, blob.s + 64);
    // r is right-aligned in its field, so the leading 32 bytes must be zero.
    EXPECT_EQ(Bytes(blob.r, blob.r + 32), Bytes(32, 0));
    const auto signature = crypto::sm2::signature_from_raw(raw).value();
    EXPECT_TRUE(crypto::sm2::verify_digest(public_key, e, signature));

    const Pkey key = openssl_sm2_key(vector_xy());
    const Bytes der = crypto::sm2::signature_to_der(signature);
    EVP_MD_CTX* md = EVP_MD_CTX_new();
    EVP_PKEY_CTX* pctx = EVP_PKEY_CTX_new(key.get(), nullptr);
    // OpenSSL gets the message and the identity and works out Z and the digest itself, which
    // checks `e` as well as the signature. The identity goes into Z, so it has to be set before
    // the verification is initialised.
    ASSERT_EQ(EVP_PKEY_CTX_set1_id(pctx, "1234567812345678", 16), 1);
    EVP_MD_CTX_set_pkey_ctx(md, pctx);
    ASSERT_EQ(EVP_DigestVerifyInit(md, nullptr, EVP_sm3(), nullptr, key.get()), 1);
    EXPECT_EQ(EVP_DigestVerify(md, der.data(), der.size(), message.data(), message.size()), 1);
    EVP_MD_CTX_free(md);
    // A key context attached with EVP_MD_CTX_set_pkey_ctx remains the caller's, so freeing the
    // digest context does not free it.
    EVP_PKEY_CTX_free(pctx);
}

TEST_F(Crypto, EngineAndVectorSignaturesVerifyOnTheToken) {
    const auto engine_key = crypto::sm2::private_key_from_bytes(unhex(kVectorScalar)).value();
    const crypto::sm2::PublicKey& public_key = *crypto::sm2::derive_public_key(engine_key).value();
    // Digest and key are taken by value: the export wants non-const pointers, and a call must not
    // disturb the values the later checks reuse.
    auto verify = [&](Bytes e, const Bytes& raw, ECCPUBLICKEYBLOB key) {
        ECCSIGNATUREBLOB blob{};
        std::copy(raw.begin(), raw.begin() + 32, blob.r + 32);
        std::copy(raw.begin() + 32, raw.end(), blob.s + 32);
        return SKF_FN(copy, SKF_ECCVerify)(session.device, &key, e.data(), static_cast<ULONG>(e.size()), &blob);
    };
    const ECCPUBLICKEYBLOB key = ecc_blob(vector_xy());
    // Digest and signature are fixed values, so this first check depends on neither the engine's
    // signer nor the token's.
    Bytes e = unhex("F0B43E94BA45ACCAACE692ED534382EB17E6AB5A19CE7B31F4486FDFC0D28640");
    Bytes vector_signature = unhex("F5A03B0648D2C4630EEAC513E1BB81A15944DA3827D5B74143AC7EACEEE720B3");
    const Bytes s = unhex("B1B6AA29DF212FD8763182BC0D421CA1BB9038FD1F7F42D4840B69C485BBC1AA");
    vector_signature.insert(vector_signature.end(), s.begin(), s.end());
    EXPECT_EQ(verify(e, vector_signature, key), SAR_OK);

    const auto engine_signature = crypto::sm2::sign_digest(engine_key, e).value();
    EXPECT_EQ(verify(e, crypto::sm2::signature_to_raw(engine_signature), key), SAR_OK);
    // One flipped bit leaves the input well formed, so the answer is a failed verification and not
    // a parameter error.
    e[5] ^= 1;
    EXPECT_EQ(verify(e, crypto::sm2::signature_to_raw(engine_signature), key), SAR_FAIL);

    ECCPUBLICKEYBLOB off_curve = key;
    // Changing the last bit of y moves the point off the curve. The key itself is then refused,
    // with a different code from that of a wrong signature.
    off_curve.YCoordinate[63] ^= 1;
    EXPECT_EQ(verify(e, vector_signature, off_curve), SAR_INVALIDPARAMERR);

    // Bytes of any length are e as they stand: 20 bytes are the integer the engine sees left-padded.
    Bytes short_e(20, 0x5A);
    ECCSIGNATUREBLOB blob{};
    ASSERT_EQ(SKF_FN(copy, SKF_ECCSignData)(session.container, short_e.data(), 20, &blob), SAR_OK);
    Bytes raw(blob.r + 32, blob.r + 64);
    raw.insert(raw.end(), blob.s + 32, blob.s + 64);
    EXPECT_EQ(verify(short_e, raw, key), SAR_OK);
    // 12 zero bytes in front of the 20 make a 32-byte digest of the same integer value. The engine
    // accepting it shows that the token pads on the left and does not hash.
    Bytes padded(12, 0);
    padded.insert(padded.end(), short_e.begin(), short_e.end());
    EXPECT_TRUE(crypto::sm2::verify_digest(public_key, padded, crypto::sm2::signature_from_raw(raw).value()));
}

TEST_F(Crypto, OpenSslCiphertextDecryptsWithEachFlagsPair) {
    const auto [scalar, xy] = engine_pair();
    Bytes envelope = make_envelope(scalar, xy);
    // Gives the container its encryption pair; until then flag 0 has no key to decrypt with.
    ASSERT_EQ(SKF_FN(copy, SKF_ImportECCKeyPair)(session.container, reinterpret_cast<PENVELOPEDKEYBLOB>(envelope.data())),
              SAR_OK);
    const Bytes secret = bytes("data for the token");
    const Bytes to_signer = cipher_blob(openssl_encrypt(openssl_sm2_key(vector_xy()).get(), secret));
    const Bytes to_encryption_pair = cipher_blob(openssl_encrypt(openssl_sm2_key(xy).get(), secret));
    for (const char* entry : {"SKF_ECCDecrypt", "SKF_ECCPrvKeyDecryptEx"}) {
        SCOPED_TRACE(entry);
        EXPECT_EQ(decrypt(entry, 1, to_signer), secret);
        EXPECT_EQ(decrypt(entry, 0, to_encryption_pair), secret);
        // The same ciphertext that decrypts with flag 0 must fail with flag 1. Without this check,
        // an entry that ignored the flag and tried both pairs would pass.
        decrypt(entry, 1, to_encryption_pair, SAR_INDATAERR);
    }
    // The imported pair is the container's encryption key.
    ECCPUBLICKEYBLOB exported{};
    ULONG length = sizeof exported;
    // SKF_FALSE asks for the encryption key; the signing key would come back as the vector's
    // point.
    ASSERT_EQ(SKF_FN(copy, SKF_ExportPublicKey)(session.container, SKF_FALSE, reinterpret_cast<BYTE*>(&exported), &length),
              SAR_OK);
    EXPECT_EQ(blob_xy(exported), xy);
}

TEST_F(Crypto, ExtEccEncryptOutputDecryptsWithOpenSsl) {
    ECCPUBLICKEYBLOB key = ecc_blob(vector_xy());
    const Bytes plain = bytes("encryption standard");
    // More room than needed: the 19 bytes of text give a blob of 164 + 19 = 183 bytes, and the
    // buffer has 247.
    Bytes out(228 + plain.size());
    ASSERT_EQ(SKF_FN(copy, SKF_ExtECCEncrypt)(session.device, &key, const_cast<BYTE*>(plain.data()),
                                              static_cast<ULONG>(plain.size()), as_cipher(out)),
              SAR_OK);
    EXPECT_EQ(as_cipher(out)->CipherLen, plain.size());
    const Pkey private_key = openssl_sm2_key(vector_xy(), unhex(kVectorScalar));
    EXPECT_EQ(openssl_sm2_decrypt(private_key.get(), cipher_der(out.data())), plain);
    // And the token's own signing pair decrypts it too.
    out.resize(164 + plain.size());
    EXPECT_EQ(decrypt("SKF_ECCDecrypt", 1, out), plain);
}

TEST_F(Crypto, EnvelopeImportChecksItsParts) {
    const auto [scalar, xy] = engine_pair();
    struct Case {
        std::string_view name;
        EnvelopeParts parts;
        ULONG expected;
    };
    // Wrong header fields and a wrong session key length count as parameter errors. The mismatched
    // public key is a data error, as it shows only when compared with the scalar. The good
    // envelope comes last, into the same container, so it also shows that the refusals did not
    // spoil the container.
    const Case kCases[] = {
        {"version 2", {.version = 2}, SAR_INVALIDPARAMERR},
        {"SM4-CBC", {.algorithm = SGD_SM4_CBC}, SAR_INVALIDPARAMERR},
        {"128 bits", {.bits = 128}, SAR_INVALIDPARAMERR},
        {"a 24-byte session key", {.session_key_size = 24}, SAR_INVALIDPARAMERR},
        {"a public key that is not d·G", {.wrong_public_key = true}, SAR_INDATAERR},
        {"all well", {}, SAR_OK},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(std::string(c.name));
        // Every row gets an envelope with a new random session key around the same scalar.
        Bytes envelope = make_envelope(scalar, xy, c.parts);
        EXPECT_EQ(SKF_FN(copy, SKF_ImportECCKeyPair)(session.container,
                                                     reinterpret_cast<PENVELOPEDKEYBLOB>(envelope.data())),
                  c.expected);
    }
}

TEST_F(Crypto, KeyRules) {
    // Consistent in size but not a real ciphertext: 164 fixed bytes and 8 of C2, with the matching
    // length written at offset 160. Rows can thus get past the length checks and show which rule
    // answers first.
    Bytes garbage(164 + 8, 0x11);
    const ULONG garbage_length = 8;
    std::memcpy(garbage.data() + 160, &garbage_length, 4);
    // Each row names its login and container, and its call gets a session opened that way, so the
    // fixture's own session plays no part.
    run_rows(copy, {
        {"generation of SM2 only", Login::User, "empty",
         [](const TokenCopy& c, Session& s) {
             ECCPUBLICKEYBLOB blob;
             return SKF_FN(c, SKF_GenECCKeyPair)(s.container, SGD_SM2_3, &blob);
         },
         SAR_INVALIDPARAMERR},
        {"RSA of 1024 or 2048 bits", Login::User, "empty",
         [](const TokenCopy& c, Session& s) {
             RSAPUBLICKEYBLOB blob;
             return SKF_FN(c, SKF_GenRSAKeyPair)(s.container, 3072, &blob);
         },
         SAR_MODULUSLENERR},
        {"RSA in an SM2 container", Login::User, "signer",
         [](const TokenCopy& c, Session& s) {
             RSAPUBLICKEYBLOB blob;
             // 1024 bits is an accepted size, so the refusal comes from the SM2 pair already in
             // the container.
             return SKF_FN(c, SKF_GenRSAKeyPair)(s.container, 1024, &blob);
         },
         SAR_KEYINFOTYPEERR},
        {"generation needs the user login", Login::No, "empty",
         [](const TokenCopy& c, Session& s) {
             ECCPUBLICKEYBLOB blob;
             // The algorithm is the accepted one and the container is empty, which leaves the
             // missing login as the reason.
             return SKF_FN(c, SKF_GenECCKeyPair)(s.container, SGD_SM2_1, &blob);
         },
         SAR_USER_NOT_LOGGED_IN},
        {"signing too", Login::No, "signer",
         [](const TokenCopy& c, Session& s) {
             BYTE e[32] = {1};
             ECCSIGNATUREBLOB blob;
             return SKF_FN(c, SKF_ECCSignData)(s.container, e, 32, &blob);
         },
         SAR_USER_NOT_LOGGED_IN},
        {"and decryption", Login::No, "signer",
         [&garbage](const TokenCopy& c, Session& s) {
             ULONG length = 0;
             // Even a size query, which writes no plaintext, is refused without the login.
             return SKF_FN(c, SKF_ECCDecrypt)(s.container, 1, as_cipher(garbage), nullptr, &length);
         },
         SAR_USER_NOT_LOGGED_IN},
        {"signing in an empty container", Login::User, "empty",
         [](const TokenCopy& c, Session& s) {
             BYTE e[32] = {1};
             ECCSIGNATUREBLOB blob;
             return SKF_FN(c, SKF_ECCSignData)(s.container, e, 32, &blob);
         },
         SAR_KEYNOTFOUNTERR},
        {"RSA signing in an SM2 container", Login::User, "signer",
         [](const TokenCopy& c, Session& s) {
             BYTE data[4] = {};
             // Room for a 2048-bit signature, so a short buffer cannot be what is reported.
             ULONG length = 256;
             BYTE signature[256];
             return SKF_FN(c, SKF_RSASignData)(s.container, data, 4, signature, &length);
         },
         SAR_KEYINFOTYPEERR},
        {"no encryption pair", Login::User, "signer",
         [&garbage](const TokenCopy& c, Session& s) {
             ULONG length = 0;
             // "signer" has no encryption pair, and flag 0 finds that out already at the size
             // query.
             return SKF_FN(c, SKF_ECCDecrypt)(s.container, 0, as_cipher(garbage), nullptr, &length);
         },
         SAR_KEYNOTFOUNTERR},
        {"a ciphertext that does not decrypt", Login::User, "signer",
         [&garbage](const TokenCopy& c, Session& s) {
             BYTE plain[8];
             // Exactly the 8 bytes needed, so the call gets past the size check and fails in the
             // decryption.
             ULONG length = sizeof plain;
             return SKF_FN(c, SKF_ECCDecrypt)(s.container, 1, as_cipher(garbage), plain, &length);
         },
         SAR_INDATAERR},
        {"a short plaintext buffer", Login::User, "signer",
         [&garbage](const TokenCopy& c, Session& s) {
             BYTE plain[8];
             // One byte short. The garbage would not decrypt either, so this answer shows that the
             // size is checked first; the needed 8 is stored in `length`.
             ULONG length = 7;
             ULONG result = SKF_FN(c, SKF_ECCDecrypt)(s.container, 1, as_cipher(garbage), plain, &length);
             EXPECT_EQ(length, 8u);
             return result;
         },
         SAR_BUFFER_TOO_SMALL},
        {"public-key size of an SM2 pair", Login::No, "signer",
         [](const TokenCopy& c, Session& s) {
             ULONG length = 0;
             ULONG result = SKF_FN(c, SKF_ExportPublicKey)(s.container, SKF_TRUE, nullptr, &length);
             // 4 bytes of bit length and two 64-byte coordinates. Reading a public key takes no
             // login.
             EXPECT_EQ(length, 132u);
             return result;
         },
         SAR_OK},
        {"no public key in an empty container", Login::No, "empty",
         [](const TokenCopy& c, Session& s) {
             ULONG length = 0;
             return SKF_FN(c, SKF_ExportPublicKey)(s.container, SKF_TRUE, nullptr, &length);
         },
         SAR_KEYNOTFOUNTERR},
        {"generated SM2 pair: type 2, exported as generated", Login::User, "empty",
         [](const TokenCopy& c, Session& s) {
             ECCPUBLICKEYBLOB generated{};
             EXPECT_EQ(SKF_FN(c, SKF_GenECCKeyPair)(s.container, SGD_SM2_1, &generated), SAR_OK);
             EXPECT_EQ(ULONG(generated.BitLen), 256u);
             // The leading half of the x field is padding and must be zero, not leftover memory.
             EXPECT_EQ(Bytes(generated.XCoordinate, generated.XCoordinate + 32), Bytes(32, 0));
             ULONG type = 0;
             SKF_FN(c, SKF_GetContainerType)(s.container, &type);
             EXPECT_EQ(type, SKF_CONTAINER_ECC);
             ECCPUBLICKEYBLOB exported{};
             ULONG length = sizeof exported;
             ULONG result =
                 SKF_FN(c, SKF_ExportPublicKey)(s.container, SKF_TRUE, reinterpret_cast<BYTE*>(&exported), &length);
             // Compares whole records, padding included, so both calls must fill the blob in the
             // same way.
             EXPECT_EQ(std::memcmp(&generated, &exported, sizeof exported), 0);
             return result;
         },
         SAR_OK},
    });
}

// Adds a container with a generated 2048-bit RSA pair and an OpenSSL copy of its public key.
// `blob` is the key as the token gave it, while `n`, `e` and `public_key` are built from it for
// the other side of the checks.
class Rsa : public Crypto {
protected:
    void SetUp() override {
        Crypto::SetUp();
        HCONTAINER container = nullptr;
        // A new container is needed, since "signer" holds an SM2 pair and would refuse RSA
        // generation. The base SetUp has to run first for the application handle and the login.
        ASSERT_EQ(SKF_FN(copy, SKF_CreateContainer)(session.application, text("rsa"), &container), SAR_OK);
        session.container = container;
        // A fatal failure in SetUp keeps the test body from running, so no test works on an empty
        // blob.
        ASSERT_EQ(SKF_FN(copy, SKF_GenRSAKeyPair)(session.container, 2048, &blob), SAR_OK);
        // Both numbers are big-endian in the blob: 256 bytes of modulus and 4 of exponent.
        n.reset(BN_bin2bn(blob.Modulus, 256, nullptr));
        e.reset(BN_bin2bn(blob.PublicExponent, 4, nullptr));
        OSSL_PARAM_BLD* builder = OSSL_PARAM_BLD_new();
        // The builder refers to `n` and `e` until the array is made. As members they outlive it,
        // and the raw-operation test uses them again.
        OSSL_PARAM_BLD_push_BN(builder, OSSL_PKEY_PARAM_RSA_N, n.get());
        OSSL_PARAM_BLD_push_BN(builder, OSSL_PKEY_PARAM_RSA_E, e.get());
        OSSL_PARAM* params = OSSL_PARAM_BLD_to_param(builder);
        PkeyCtx ctx(EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr));
        EVP_PKEY* key = nullptr;
        EVP_PKEY_fromdata_init(ctx.get());
        EVP_PKEY_fromdata(ctx.get(), &key, EVP_PKEY_PUBLIC_KEY, params);
        public_key.reset(key);
        OSSL_PARAM_free(params);
        OSSL_PARAM_BLD_free(builder);
    }

    RSAPUBLICKEYBLOB blob{};
    Bn n, e;
    Pkey public_key;
};

TEST_F(Rsa, GeneratedBlobAndExportAgree) {
    EXPECT_EQ(ULONG(blob.AlgID), SGD_RSA);
    EXPECT_EQ(ULONG(blob.BitLen), 2048u);
    // Big-endian 0x00010001, which is 65537.
    EXPECT_EQ(Bytes(blob.PublicExponent, blob.PublicExponent + 4), (Bytes{0, 1, 0, 1}));
    RSAPUBLICKEYBLOB exported{};
    ULONG length = 0;
    EXPECT_EQ(SKF_FN(copy, SKF_ExportPublicKey)(session.container, SKF_TRUE, nullptr, &length), SAR_OK);
    // Two 4-byte fields, 256 bytes of modulus and 4 of exponent: 268.
    EXPECT_EQ(length, 268u);
    EXPECT_EQ(SKF_FN(copy, SKF_ExportPublicKey)(session.container, SKF_TRUE, reinterpret_cast<BYTE*>(&exported), &length),
              SAR_OK);
    EXPECT_EQ(std::memcmp(&exported, &blob, sizeof blob), 0);
    ULONG type = 0;
    SKF_FN(copy, SKF_GetContainerType)(session.container, &type);
    EXPECT_EQ(type, SKF_CONTAINER_RSA);
}

TEST_F(Rsa, SignatureOverASha256DigestInfoVerifiesWithOpenSsl) {
    const Bytes data = bytes("signed by the token");
    // The 19 bytes that mark a SHA-256 digest in PKCS#1 signatures; with the 32-byte digest the
    // token gets 51 bytes. The caller supplies them because the token pads its input without
    // naming a hash.
    Bytes info = unhex("3031300D060960864801650304020105000420");
    Bytes digest(SHA256_DIGEST_LENGTH);
    SHA256(data.data(), data.size(), digest.data());
    info.insert(info.end(), digest.begin(), digest.end());

    Bytes signature(256);
    ULONG length = 0;
    EXPECT_EQ(SKF_FN(copy, SKF_RSASignData)(session.container, info.data(), 51, nullptr, &length), SAR_OK);
    EXPECT_EQ(length, 256u);
    ASSERT_EQ(SKF_FN(copy, SKF_RSASignData)(session.container, info.data(), 51, signature.data(), &length), SAR_OK);

    PkeyCtx ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, public_key.get(), nullptr));
    ASSERT_EQ(EVP_PKEY_verify_init(ctx.get()), 1);
    EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_PADDING);
    EVP_PKEY_CTX_set_signature_md(ctx.get(), EVP_sha256());
    // OpenSSL gets the bare digest and builds the 51 bytes itself, so a token that altered or
    // rehashed its input would fail here.
    EXPECT_EQ(EVP_PKEY_verify(ctx.get(), signature.data(), signature.size(), digest.data(), digest.size()), 1);

    EXPECT_EQ(SKF_FN(copy, SKF_RSAVerify)(session.device, &blob, info.data(), 51, signature.data(), 256), SAR_OK);
    // One changed bit in a signature of the right length gives a failed verification, not a length
    // error.
    signature[100] ^= 1;
    EXPECT_EQ(SKF_FN(copy, SKF_RSAVerify)(session.device, &blob, info.data(), 51, signature.data(), 256), SAR_FAIL);
}

TEST_F(Rsa, RawOperationEqualsBnModExp) {
    Bytes m(256);
    RAND_bytes(m.data(), 256);
    // The operation needs a value below the modulus. A 2048-bit modulus starts with a byte of at
    // least 0x80, so a leading 0x01 ensures that for any random rest.
    m[0] = 0x01;
    Bytes out(256);
    ULONG length = 256;
    ASSERT_EQ(SKF_FN(copy, SKF_ExtRSAPubKeyOperation)(session.device, &blob, m.data(), 256, out.data(), &length), SAR_OK);
    Bn value(BN_bin2bn(m.data(), 256, nullptr)), expected(BN_new());
    BN_CTX* ctx = BN_CTX_new();
    BN_mod_exp(expected.get(), value.get(), e.get(), n.get(), ctx);
    BN_CTX_free(ctx);
    Bytes expected_bytes(256);
    // Pads with leading zeros to 256 bytes; a result that happens to be shorter would otherwise
    // not line up with the token's output.
    BN_bn2binpad(expected.get(), expected_bytes.data(), 256);
    EXPECT_EQ(out, expected_bytes);

    Bytes modulus(blob.Modulus, blob.Modulus + 256);
    // The modulus itself is the smallest value out of range, so it tests the exact edge.
    EXPECT_EQ(SKF_FN(copy, SKF_ExtRSAPubKeyOperation)(session.device, &blob, modulus.data(), 256, out.data(), &length),
              SAR_INDATAERR);
}

TEST_F(Rsa, DecryptionRecoversOpenSslPkcs1Encryption) {
    const Bytes secret = bytes("a session key");
    Bytes cipher = openssl_encrypt(public_key.get(), secret, RSA_PKCS1_PADDING);
    Bytes plain(256);
    ULONG length = 256;
    ASSERT_EQ(SKF_FN(copy, SKF_RSADecrypt)(session.container, 1, cipher.data(), 256, plain.data(), &length), SAR_OK);
    // `length` now holds the true size, 13 bytes for this text, and the buffer is cut to it before
    // comparing.
    plain.resize(length);
    EXPECT_EQ(plain, secret);

    // A block padded for signing (type 1), encrypted raw by the token, does not unpad as type 2.
    Bytes type1(256, 0xFF);
    type1[0] = 0x00;
    type1[1] = 0x01;
    type1[200] = 0x00;
    Bytes raw(256);
    length = 256;
    ASSERT_EQ(SKF_FN(copy, SKF_ExtRSAPubKeyOperation)(session.device, &blob, type1.data(), 256, raw.data(), &length),
              SAR_OK);
    length = 256;
    // Decryption gives back the type 1 block unchanged; its second byte is 01 where encryption
    // padding has 02, hence the padding error.
    EXPECT_EQ(SKF_FN(copy, SKF_RSADecrypt)(session.container, 1, raw.data(), 256, plain.data(), &length),
              SAR_DECRYPTPADERR);
    // A ciphertext must be as long as the modulus, and 255 bytes are refused for their length
    // before padding comes into it.
    EXPECT_EQ(SKF_FN(copy, SKF_RSADecrypt)(session.container, 1, cipher.data(), 255, plain.data(), &length),
              SAR_INDATALENERR);
    // The generated pair is the signing pair, so flag 0 finds no key although the ciphertext is
    // good.
    EXPECT_EQ(SKF_FN(copy, SKF_RSADecrypt)(session.container, 0, cipher.data(), 256, plain.data(), &length),
              SAR_KEYNOTFOUNTERR);
}

}  // namespace
