// The ECC and RSA operations against a scripted vendor whose SM2 entries are OpenSSL: signatures,
// digests, ciphertexts and their encodings are checked by a party independent of our engine.

#include <openssl/evp.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>

#include "codec/base64.hpp"
#include "fake_vendor.hpp"
#include "openssl_token.hpp"
#include "sm2_peers.hpp"
#include "vekta/crypto/encoding.hpp"
#include "vekta/skf/ecc.hpp"
#include "vekta/skf/rsa.hpp"

namespace {

using namespace vekta;
using test::vendor;
using codec::Bytes;
using test::token_key;
using test::hex;
using test::der_of_pubkey;
using test::openssl_sign_digest;

// What the scripted verify entries answer for a bad signature. The tests look for this same value
// in the error, which shows that the token's code reaches the caller unchanged.
constexpr ULONG kVerifyFailed = 0x0a000001;

// Fills an EccOps table with lambdas that stand in for the token. Function pointers cannot carry
// captures, so the lambdas record their calls in, and take their script from, the shared `vendor`
// object, which the tests set up before a call and inspect after it.
class EccOperations : public ::testing::Test {
protected:
    void SetUp() override {
        // `vendor` outlives the single test, so the log and script of the previous one have to be
        // cleared first.
        vendor = {};
        table.ecc_sign_data = [](HCONTAINER, BYTE* digest, ULONG length, PECCSIGNATUREBLOB blob) {
            vendor.log.push_back(fmt::format("ECCSignData({})", hex(digest, length)));
            const ULONG code = vendor.code();
            ++vendor.calls;
            // A nonzero scripted code is returned in place of a signature, and the blob is then
            // left unwritten.
            return code != 0 ? code : openssl_sign_digest(digest, length, blob);
        };
        // The check runs with token_key(). Of the key passed in, only BitLen is used, for the log.
        table.ecc_verify = [](DEVHANDLE, ECCPUBLICKEYBLOB* key, BYTE* digest, ULONG length, PECCSIGNATUREBLOB sig) {
            vendor.log.push_back(fmt::format("ECCVerify({},{})", key->BitLen, length));
            // OpenSSL takes an SM2 signature as DER, so the fixed-width blob is converted first. A
            // blob that cannot be converted counts as a failed verification.
            auto der = signature_blob_to_der(*sig);
            if (!der) return kVerifyFailed;
            std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)> ctx(EVP_PKEY_CTX_new(token_key(), nullptr),
                                                                            EVP_PKEY_CTX_free);
            EVP_PKEY_verify_init(ctx.get());
            // EVP_PKEY_verify gives 1 only for a match. Both 0 for a mismatch and negative values
            // for other errors become kVerifyFailed.
            return EVP_PKEY_verify(ctx.get(), der->data(), der->size(), digest, length) == 1 ? 0 : kVerifyFailed;
        };
        // OpenSSL encrypts; the output takes the blob form, unless the script says what CipherLen to report.
        table.ext_ecc_encrypt = [](DEVHANDLE, ECCPUBLICKEYBLOB*, BYTE* plain, ULONG length, PECCCIPHERBLOB out) {
            vendor.log.push_back(fmt::format("ExtECCEncrypt({})", length));
            auto der = sm2_peers::openssl_crypt(token_key(), {plain, length}, true);
            auto blob = cipher_blob_from_der(*der);
            // The blob writer adds one byte after the 164 + CipherLen bytes of content, and that
            // byte is not copied to the caller's buffer.
            std::memcpy(out, blob->bytes.data(), blob->bytes.size() - 1);
            // Only the reported length is replaced. The bytes already written remain those of the
            // real ciphertext.
            if (!vendor.cells.empty()) out->CipherLen = vendor.cells[0];
            return 0u;
        };
        table.ecc_decrypt = EccDecryptEntry{EccDecryptEntry::Vendor::Excelsecu, &test::openssl_decrypt_entry};
        // Answers with a 256-bit key whose X ends in 1, so the call itself can succeed while the
        // caller fails to read a key from the blob.
        table.gen_ecc_key_pair = [](HCONTAINER, ULONG alg, ECCPUBLICKEYBLOB* blob) {
            vendor.log.push_back(fmt::format("GenECCKeyPair({:#x})", alg));
            blob->BitLen = 256;
            blob->XCoordinate[63] = 1;  // not a point
            return vendor.answer("");
        };
    }

    std::string spki() const { return codec::base64_encode(der_of_pubkey(token_key())); }

    // SetUp fills five of the entries. A test that needs another one sets it itself, as the import
    // test does with import_ecc_key_pair.
    EccOps table;
    HCONTAINER container = test::handle(0xc1);
    DEVHANDLE device = test::handle(0xd1);
};

std::string b64(std::string_view text) { return codec::base64_encode(codec::bytes_of(text)); }
codec::ByteView view(std::string_view text) { return codec::bytes_of(text); }

// Every signature is checked twice: by OpenSSL directly, with the id given explicitly, and by our
// verify through the scripted entry. The first check catches a digest that our sign and verify
// would both compute wrongly in the same way.
TEST_F(EccOperations, SignaturesVerifyWithOpenSslUnderTheirId) {
    const std::string message = "message to sign";
    for (std::string_view uid : {"", "alice@example.com"}) {
        for (std::string_view encoding : {"asn1", "raw"}) {
            auto signature = sign(table, container, spki(), b64(message), view(uid), "SM3_SM2", false, encoding);
            ASSERT_TRUE(signature) << signature.error().display();
            auto bytes = *codec::base64_decode(*signature);
            Bytes der = bytes;
            // The raw form is r followed by s, 32 bytes each. The halves 0 to 31 and 32 to 63 are
            // wrapped in DER again because OpenSSL reads only that form.
            if (encoding == "raw") {
                ASSERT_EQ(bytes.size(), 64u);
                der = sm2_peers::der_of({Bytes(bytes.begin(), bytes.begin() + 32), Bytes(bytes.begin() + 32, bytes.end())});
            }
            // When no uid is given, the signature has to verify under the id 1234567812345678.
            const std::string_view id = uid.empty() ? std::string_view("1234567812345678") : uid;
            EXPECT_TRUE(sm2_peers::openssl_verify(token_key(), view(id), view(message), der)) << uid << encoding;
            EXPECT_TRUE(verify(table, device, spki(), b64(message), view(uid), *signature, "SM3_SM2", false, encoding));
            // One added character changes the digest, so the token refuses, and the error must
            // carry the token's code and not a parameter fault.
            auto changed = verify(table, device, spki(), b64(message + "!"), view(uid), *signature, "SM3_SM2", false,
                                  encoding);
            ASSERT_FALSE(changed);
            ASSERT_NE(changed.error().skf_code(), nullptr);
            EXPECT_EQ(changed.error().skf_code()->code, kVerifyFailed);
        }
    }
    // "SM3": the digest is SM3 of the data alone.
    auto plain = sign(table, container, "", b64(message), {}, "SM3", false, "raw");
    ASSERT_TRUE(plain);
    // The log holds the 32 digest bytes the token was given, so comparing it with a plain SM3 of
    // the message shows that no id or key was mixed in.
    EXPECT_EQ(vendor.log.back(), fmt::format("ECCSignData({})", hex(crypto::sm3_digest(message).data(), 32)));
}

TEST_F(EccOperations, SigningRefusals) {
    // A digest given by the caller goes to the token unchanged; sign_alg is not looked at.
    const std::string twenty(20, '\x5a');
    // The argument `true` marks the data as a finished digest. Twenty bytes, where SM3 gives 32,
    // show that the length is not checked on this path either.
    ASSERT_TRUE(sign(table, container, "", b64(twenty), {}, "MD5", true, "asn1"));
    EXPECT_EQ(vendor.log.back(), "ECCSignData(" + hex(view(twenty).data(), 20) + ")");

    struct Case {
        std::string data, uid, alg, encoding, message;
        // How many entries the token must have logged: 0 when the refusal comes before signing.
        std::size_t token_calls;
    };
    // The algorithm name is compared with its case, so sm3 is refused where SM3 is accepted. The
    // 1024-character uid fails while the id is being hashed, still ahead of the token.
    const std::vector<Case> cases = {
        {b64("x"), "", "sm3", "asn1", "sign_alg 必须为 SM3_SM2 或 SM3，实际: sm3", 0},
        {b64("x"), std::string(1024, 'u'), "SM3_SM2", "asn1", "ZA 计算失败: invalid UID: UID too long", 0},
        {"!!", "", "SM3", "asn1", "data base64 解码失败", 0},
        {b64("x"), "", "SM3", "der", "sig_encoding 必须为 asn1 或 raw", 1},  // after the token signed
    };
    for (const auto& c : cases) {
        // Clearing the log for each row makes its size the number of token calls of that row
        // alone.
        vendor = {};
        auto result = sign(table, container, spki(), c.data, view(c.uid), c.alg, false, c.encoding);
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error().display(), "Invalid parameter: " + c.message);
        EXPECT_EQ(vendor.log.size(), c.token_calls) << c.message;
    }
    // The key is valid base64 but not a key structure, so decoding passes and parsing fails. Only
    // the beginning of the message is compared, since the rest comes from the parser.
    auto bad_key = sign(table, container, b64("not a key"), b64("x"), {}, "SM3_SM2", false, "asn1");
    ASSERT_FALSE(bad_key);
    EXPECT_TRUE(bad_key.error().text()->starts_with("公钥 SPKI 解析失败: ")) << *bad_key.error().text();
    vendor = {};
    // A code refused by the token must come back as it was given, not turned into a parameter
    // error.
    vendor.codes = {0x0a000010};
    auto refused = sign(table, container, "", b64("x"), {}, "SM3", false, "raw");
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().skf_code()->code, 0x0a000010u);
}

// Most inputs here are wrong in two places at once, so the message that comes back tells which
// check runs first.
TEST_F(EccOperations, VerificationChecksInOrder) {
    // The raw length is checked before the data is decoded.
    auto short_raw = verify(table, device, spki(), "!!", {}, codec::base64_encode(Bytes(63, 1)), "SM3", false, "raw");
    ASSERT_FALSE(short_raw);
    EXPECT_EQ(*short_raw.error().text(), "raw 签名长度需为 64 字节，实际 63");
    // The order is signature base64, then DER, then the data, which is undecodable in both rows.
    // 30 00 is an empty DER sequence: well formed, but without r and s.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"!!", "签名 base64 解码失败"},
        {codec::base64_encode(Bytes{0x30, 0x00}), "DER 解码失败"},
    };
    for (const auto& [signature, message] : cases) {
        auto result = verify(table, device, spki(), "!!", {}, signature, "SM3", false, "asn1");
        ASSERT_FALSE(result);
        EXPECT_EQ(*result.error().text(), message);
    }
    // Signature and data both decode here, which leaves the unknown encoding as the fault.
    auto encoding = verify(table, device, spki(), b64("x"), {}, b64("x"), "SM3", false, "der");
    EXPECT_EQ(*encoding.error().text(), "sig_encoding 必须为 asn1 或 raw");
    EXPECT_TRUE(vendor.log.empty());
}

// Our ciphertext is decrypted both by OpenSSL and by our own decrypt, and OpenSSL's ciphertext by
// our decrypt, so an encoding error that our two directions share would still show.
TEST_F(EccOperations, EncryptionRoundTripsInEveryEncoding) {
    const std::string message = "secret message";
    for (std::string_view encoding : {"asn1", "raw", "raw_compressed"}) {
        auto ciphertext = encrypt(table, device, spki(), b64(message), encoding);
        ASSERT_TRUE(ciphertext) << ciphertext.error().display();
        const auto bytes = *codec::base64_decode(*ciphertext);
        if (encoding == "asn1") {
            EXPECT_EQ(sm2_peers::openssl_crypt(token_key(), bytes, false), Bytes(message.begin(), message.end()));
        } else {
            // The raw form is the point, a 32-byte hash and as many bytes as the message. For the
            // 14 characters here that is 65 + 32 + 14 = 111 bytes, or 33 + 32 + 14 = 79 with the
            // point compressed.
            EXPECT_EQ(bytes.size(), (encoding == "raw" ? 65u : 33u) + 32 + message.size());
        }
        auto plaintext = decrypt(table, container, true, *ciphertext, encoding);
        ASSERT_TRUE(plaintext) << plaintext.error().display();
        EXPECT_EQ(*plaintext, b64(message));
    }
    // One reader for both raw forms.
    auto compressed = encrypt(table, device, spki(), b64(message), "raw_compressed");
    EXPECT_EQ(decrypt(table, container, false, *compressed, "raw"), b64(message));
    // OpenSSL's own ciphertext.
    auto theirs = sm2_peers::openssl_crypt(token_key(), view(message), true);
    EXPECT_EQ(decrypt(table, container, true, codec::base64_encode(*theirs), "asn1"), b64(message));
    // Decryption calls the entry first for the length and then with a buffer. The last logged call
    // is the second one, offering exactly the 14 bytes the first one announced.
    EXPECT_EQ(vendor.log.back(), "ECCDecrypt(1,buf," + std::to_string(message.size()) + ")");
}

TEST_F(EccOperations, EncryptionOutputTheBufferCannotHoldIsRefused) {
    // The buffer holds 228 + n bytes: C2 may take n + 64 of them.
    for (ULONG reported : {0u, 5u + 65u, 0xffffffffu}) {
        vendor = {};
        vendor.cells = {reported};
        auto result = encrypt(table, device, spki(), b64("hello"), "asn1");
        ASSERT_FALSE(result) << reported;
        EXPECT_EQ(*result.error().text(), "加密输出缓冲区异常");
    }
    vendor.cells = {5u + 64u};  // fits: read as far as the buffer goes, then encoded
    EXPECT_TRUE(encrypt(table, device, spki(), b64("hello"), "raw"));
    // With no cells the entry reports its true length again, so the encoding name is what gets
    // refused.
    vendor.cells = {};
    auto encoding = encrypt(table, device, spki(), b64("hello"), "der");
    EXPECT_EQ(*encoding.error().text(), "cipher_encoding 必须为 asn1 / raw / raw_compressed");
    EXPECT_EQ(vendor.log.back(), "ExtECCEncrypt(5)");
}

TEST_F(EccOperations, DecryptionEntryAndBlobChecks) {
    // For three bytes of plaintext the blob is 164 + 3 bytes of content and the writer's final
    // byte, 168 in all.
    auto blob = *cipher_blob_from_der(*sm2_peers::openssl_crypt(token_key(), view("abc"), true));
    // No entry: nothing reaches the token.
    EccOps without = table;
    without.ecc_decrypt.reset();
    auto missing = decrypt(without, container, true, *encrypt(table, device, spki(), b64("abc"), "raw"), "raw");
    // The ciphertext in the argument above was itself made by a token call. Its log entry is
    // dropped so that the check for an empty log further down covers only the refused blobs.
    vendor = {};
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().kind(), UkeyErrorKind::OperationNotSupported);
    EXPECT_EQ(missing.error().display(), "Operation not supported: 当前厂商驱动不支持 ECC 解密");

    // A blob must hold its header and the CipherLen bytes it claims.
    Bytes claims(200, 0);
    // CipherLen follows X, Y and the hash at offset 64 + 64 + 32 = 160, low byte first. It claims
    // 100 bytes, while 200 - 164 leaves 36.
    claims[160] = 100;
    Bytes claims_most(170, 0);
    // All four bytes of CipherLen are set, giving 4294967295 against the 170 - 164 = 6 bytes
    // present. A 32-bit sum of header and length would wrap and let this through.
    std::fill(claims_most.begin() + 160, claims_most.begin() + 164, 0xFF);
    // The last row cuts a real blob to 166 bytes, which leaves 2 of the 3 it claims.
    const std::vector<std::pair<Bytes, std::string>> short_blobs = {
        {Bytes(163, 0), "SM2 密文长度不足 ECCCIPHERBLOB 下限 164，实际 163"},
        {claims, "ECCCIPHERBLOB 的 CipherLen 100 超出所含密文长度 36"},
        {claims_most, "ECCCIPHERBLOB 的 CipherLen 4294967295 超出所含密文长度 6"},
        {Bytes(blob.bytes.begin(), blob.bytes.begin() + 166), "ECCCIPHERBLOB 的 CipherLen 3 超出所含密文长度 2"},
    };
    for (const auto& [bytes, message] : short_blobs) {
        auto result = decrypt_ecc_cipher_blob(table.ecc_decrypt, container, true, bytes);
        ASSERT_FALSE(result);
        EXPECT_EQ(*result.error().text(), message);
    }
    EXPECT_TRUE(vendor.log.empty());
    // Exactly 164 + CipherLen, without the final byte the writer adds, is enough.
    auto exact = decrypt_ecc_cipher_blob(table.ecc_decrypt, container, false,
                                         codec::ByteView(blob.bytes).first(blob.bytes.size() - 1));
    ASSERT_TRUE(exact);
    EXPECT_EQ(Bytes(exact->begin(), exact->end()), Bytes({'a', 'b', 'c'}));

    // A first length of 0 is an empty result without a second call; a shorter second length cuts it.
    for (const auto& [lengths, expected, calls] :
         std::vector<std::tuple<std::vector<ULONG>, std::string, std::size_t>>{{{0}, "", 1}, {{3, 2}, b64("ab"), 2}}) {
        vendor = {};
        vendor.lengths = lengths;
        EXPECT_EQ(decrypt(table, container, true, codec::base64_encode(*sm2_peers::openssl_crypt(token_key(), view("abc"), true)), "asn1"),
                  expected);
        EXPECT_EQ(vendor.log.size(), calls);
    }
    vendor = {};
    EXPECT_EQ(*decrypt(table, container, true, "!!", "asn1").error().text(), "密文 base64 解码失败");
    // The ciphertext decodes here, so the unknown encoding is reached and reported. With "raw" the
    // same single byte is too short to hold a point.
    EXPECT_EQ(*decrypt(table, container, true, b64("x"), "der").error().text(),
              "cipher_encoding 必须为 asn1 / raw / raw_compressed");
    EXPECT_TRUE(decrypt(table, container, true, b64("x"), "raw").error().text()->starts_with("Raw 解码失败: "));
}

TEST_F(EccOperations, KeyGenerationAndEnvelopedKeyLength) {
    auto refused = gen_ecc_key_pair(table, container, kSgdSm2_1);
    // The scripted entry may answer with success, yet the result is an error, because the public
    // key is checked before it is handed back.
    ASSERT_FALSE(refused);  // the scripted blob holds no curve point
    EXPECT_EQ(vendor.log.front(), "GenECCKeyPair(0x20100)");

    table.import_ecc_key_pair = [](HCONTAINER, PENVELOPEDKEYBLOB) { return vendor.answer("ImportECCKeyPair"); };
    Bytes claims(380, 0);
    // The cipher blob starts at offset 208 of the enveloped key, and its CipherLen lies 160 bytes
    // further. The least size is therefore 208 + 164 = 372, and of the 380 bytes here only 8 are
    // left for the 100 claimed.
    claims[208 + 160] = 100;
    const std::vector<std::pair<Bytes, std::string>> short_blobs = {
        {Bytes(371, 0), "ENVELOPEDKEYBLOB 长度不足，至少 372，实际 371"},
        {claims, "ECCCIPHERBLOB 的 CipherLen 100 超出所含密文长度 8"},
    };
    vendor = {};
    for (const auto& [bytes, message] : short_blobs) {
        auto result = import_key_pair(table, container, bytes);
        ASSERT_FALSE(result);
        EXPECT_EQ(*result.error().text(), message);
    }
    EXPECT_TRUE(vendor.log.empty());
    // Exactly 372 zero bytes hold a CipherLen of 0, which fits, so the import reaches the token.
    // What the fields contain is not checked before that.
    EXPECT_TRUE(import_key_pair(table, container, Bytes(372, 0)));
    EXPECT_EQ(vendor.log, std::vector<std::string>{"ImportECCKeyPair"});
}

// ---- RSA -----------------------------------------------------------------------------------------------

std::string rsa_public_key(int bits) {
    // The bit count goes through a variadic call, which does no conversion, so it must be passed
    // as the size_t OpenSSL reads. Only the public half is kept, which is enough because no test
    // decrypts for real.
    EVP_PKEY* key = EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", static_cast<std::size_t>(bits));
    auto der = der_of_pubkey(key);
    EVP_PKEY_free(key);
    return codec::base64_encode(der);
}

// The key is generated on first use and then shared by the tests, since making an RSA key is slow.
const std::string& rsa_2048() {
    static const std::string key = rsa_public_key(2048);
    return key;
}

// Unlike the ECC fixture, no real cryptography runs here: the entries log their arguments and
// answer from `vendor.out`, `vendor.lengths` and `vendor.codes`. The tests check what reaches the
// token and how its answer is cut and encoded.
class RsaOperations : public ::testing::Test {
protected:
    void SetUp() override {
        vendor = {};
        table.rsa_sign_data = [](HCONTAINER, BYTE* data, ULONG length, BYTE* sig, ULONG* sig_length) {
            // The incoming *sig_length is the room the caller offers. It is put into the log text
            // before answer() can overwrite it with the scripted length.
            return vendor.answer(fmt::format("RSASignData({},{})", hex(data, length), *sig_length), sig, sig_length);
        };
        table.rsa_verify = [](DEVHANDLE, RSAPUBLICKEYBLOB* key, BYTE*, ULONG length, BYTE*, ULONG sig_length) {
            return vendor.answer(fmt::format("RSAVerify({},{},{})", key->BitLen, length, sig_length));
        };
        table.ext_rsa_pub_key_operation = [](DEVHANDLE, RSAPUBLICKEYBLOB*, BYTE* in, ULONG length, BYTE* out,
                                             ULONG* out_length) {
            return vendor.answer(fmt::format("ExtRSAPubKeyOperation({},{})", hex(in, length), *out_length), out,
                                 out_length);
        };
        table.rsa_decrypt = [](HCONTAINER, BYTE flag, BYTE*, ULONG length, BYTE* out, ULONG* out_length) {
            return vendor.answer(fmt::format("RSADecrypt({},{},{})", flag, length, *out_length), out, out_length);
        };
    }
    RsaOps table;
    HCONTAINER container = test::handle(0xc1);
    DEVHANDLE device = test::handle(0xd1);
};

TEST_F(RsaOperations, SigningHashesIntoTheSha256DigestInfo) {
    // The empty data's SHA-256 in its DigestInfo; a token answering fewer bytes gives that many.
    vendor.out = Bytes(256, 0x11);
    // The token is offered 256 bytes of room but reports 128, and the result must have the
    // reported length.
    vendor.lengths = {128};
    auto signature = sign(table, container, "");
    ASSERT_TRUE(signature);
    EXPECT_EQ(*codec::base64_decode(*signature), Bytes(128, 0x11));
    // The 19-byte prefix names SHA-256 and the 32-byte digest follows, so the token gets 51 bytes
    // and is left to add the padding.
    EXPECT_EQ(vendor.log.back(),
              "RSASignData(3031300d060960864801650304020105000420"
              "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855,256)");
    EXPECT_EQ(*sign(table, container, "!!").error().text(), "data base64 解码失败");
}

TEST_F(RsaOperations, VerificationAndEncryption) {
    EXPECT_TRUE(verify(table, device, rsa_2048(), b64("abc"), codec::base64_encode(Bytes(256, 1))));
    // 2048 is the bit length read from the key, 51 the size of the DigestInfo and 256 that of the
    // signature.
    EXPECT_EQ(vendor.log.back(), "RSAVerify(2048,51,256)");
    // Signature and data are both undecodable, and the message shows that the signature is decoded
    // first.
    EXPECT_EQ(*verify(table, device, rsa_2048(), "!!", "!!").error().text(), "signature base64 解码失败");
    vendor = {};
    vendor.codes = {kVerifyFailed};
    EXPECT_EQ(verify(table, device, rsa_2048(), b64("abc"), b64("s")).error().skf_code()->code, kVerifyFailed);

    // Ten bytes go to the token unpadded, with 10 + 512 bytes of room.
    vendor = {};
    vendor.out = Bytes(256, 0x22);
    vendor.lengths = {256};
    auto ciphertext = encrypt(table, device, rsa_2048(), codec::base64_encode(Bytes(10, 0x0a)));
    ASSERT_TRUE(ciphertext);
    EXPECT_EQ(*codec::base64_decode(*ciphertext), Bytes(256, 0x22));
    EXPECT_EQ(vendor.log.back(), "ExtRSAPubKeyOperation(0a0a0a0a0a0a0a0a0a0a,522)");
}

TEST_F(RsaOperations, DecryptionNeedsTheEntryAndTheModulusLength) {
    RsaOps without = table;
    without.rsa_decrypt.reset();
    // Both texts are undecodable, yet the missing entry is what gets reported: its check comes
    // before any decoding.
    auto missing = decrypt(without, container, true, "!!", "!!");
    EXPECT_EQ(missing.error().display(), "Operation not supported: 当前厂商驱动不支持 RSA 解密");

    // One byte short of the 2048 / 8 = 256 that the modulus takes, so the ciphertext is refused
    // here and not by the token.
    auto short_text = decrypt(table, container, true, codec::base64_encode(Bytes(255, 1)), rsa_2048());
    EXPECT_EQ(*short_text.error().text(), "密文长度须等于 RSA 模长字节数（256 字节），实际: 255 字节");
    EXPECT_EQ(*decrypt(table, container, true, "!!", rsa_2048()).error().text(), "data base64 解码失败");
    EXPECT_TRUE(vendor.log.empty());

    // A modulus of 2047 bits still takes 256 bytes.
    vendor.out = Bytes{'o', 'k', '!'};
    // Three bytes are scripted but two are reported, so the exclamation mark must not appear in
    // the result.
    vendor.lengths = {2};
    // The byte length is rounded up: 2047 bits are 255 bytes and 7 bits, hence 256. Rounding down
    // would refuse a proper ciphertext for this key.
    auto plaintext = decrypt(table, container, false, codec::base64_encode(Bytes(256, 1)), rsa_public_key(2047));
    ASSERT_TRUE(plaintext) << plaintext.error().display();
    EXPECT_EQ(*plaintext, b64("ok"));
    EXPECT_EQ(vendor.log.back(), "RSADecrypt(0,256,256)");
}

}  // namespace
