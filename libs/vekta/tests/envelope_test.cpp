// SM2 envelopes: the reader's checks, and the import of the key pair they carry into a scripted token
// whose SM2 decryption is OpenSSL's. Envelopes are built here: OpenSSL encrypts the session key to the
// container's key and SM4-ECB-encrypts the padded private-key record, our DER writer wraps them.

#include <openssl/evp.h>

#include <gtest/gtest.h>
#include <oneapi/tbb/task_arena.h>

#include <cstring>

#include "codec/base64.hpp"
#include "codec/der.hpp"
#include "crypto/sm2/key.hpp"
#include "crypto/sm4.hpp"
#include "fake_vendor.hpp"
#include "openssl_token.hpp"
#include "testing/sm2_envelope.hpp"
#include "vekta/crypto/envelope.hpp"
#include "vekta/skf/envelope.hpp"

namespace {

using namespace vekta;
using codec::Bytes;
using test::vendor;

using talv::testing::pkcs7_pad;
using talv::testing::sm4_ecb_openssl;
using Envelope = talv::testing::Sm2Envelope;

// The session key encrypted to the token's key, as a cipher blob.
Bytes key_blob(codec::ByteView session_key) {
    // SM2 encryption is randomized, so two calls with one session key give different blobs. For 16
    // bytes the blob has 164 + 16 + 1 = 181.
    auto der = sm2_peers::openssl_crypt(test::token_key(), session_key, true);
    return cipher_blob_from_der(*der)->bytes;
}

// Each row gets past the earlier checks and fails at the next: content type, content, recipient,
// key length, cipher, encrypted content, its length. Moving a check changes which message a doubly
// wrong envelope gets, though these rows mostly break one thing at a time.
TEST(Sm2Envelope, ChecksInOrder) {
    const Bytes key = key_blob(Bytes(16, 0x42));
    const Bytes content(32, 0x11);
    struct Case {
        Envelope envelope;
        std::string message;
    };
    // The row with keys of 100 and 181 bytes fails on the 100: a good second recipient does not
    // make up for a bad first one.
    const std::vector<Case> cases = {
        {{"1.2.840.113549.1.7.3", true, {key}, "1.2.156.10197.1.104", content}, "SM2 信封内容类型不支持: 1.2.840.113549.1.7.3"},
        {{"1.2.156.10197.6.1.4.2.4", false}, "SM2 信封缺少 content 内容"},
        {{"1.2.156.10197.6.1.4.2.4", true, {}, "1.2.156.10197.1.104", content}, "SM2 信封缺少 RecipientInfo"},
        {{"1.2.840.113549.1.7.4", true, {Bytes(100, 1), key}, "1.2.156.10197.1.104", content},
         "SM2 密文长度不足 ECCCIPHERBLOB 下限 164，实际 100"},
        {{"1.2.156.10197.6.1.4.2.4", true, {Bytes(163, 1)}, "1.2.156.10197.1.104", content},
         "SM2 密文长度不足 ECCCIPHERBLOB 下限 164，实际 163"},
        {{"1.2.156.10197.6.1.4.2.4", true, {key}, "1.2.156.10197.1.102", content}, "SM2 信封内容加密算法非 SM4: 1.2.156.10197.1.102"},
        {{"1.2.156.10197.6.1.4.2.4", true, {key}, "1.2.156.10197.1.104", std::nullopt}, "SM2 信封缺少加密内容"},
        {{"1.2.156.10197.6.1.4.2.4", true, {key}, "1.2.156.10197.1.104", Bytes{}}, "SM2 信封加密内容长度非法: 0"},
        {{"1.2.156.10197.6.1.4.2.4", true, {key}, "1.2.156.10197.1.104", Bytes(4095, 0)}, "SM2 信封加密内容长度非法: 4095"},
    };
    for (const auto& c : cases) {
        auto parts = parse_sm2_envelope(c.envelope.der());
        ASSERT_FALSE(parts) << c.message;
        EXPECT_EQ(parts.error().display(), c.message);
    }
    // A key of exactly 164 bytes passes; the first of two recipients is the one taken.
    for (std::size_t size : {32u, 4080u, 4096u}) {
        // The content length must be a non-zero multiple of 16, so 4080 and 4096 pass where 4095
        // did not. The 164 bytes of 9 pass too, as the reader checks the key's length but not what
        // it holds.
        Envelope e{"1.2.156.10197.6.1.4.2.4", true, {Bytes(164, 9), key}, "1.2.156.10197.1.104", Bytes(size, 0x11)};
        auto parts = parse_sm2_envelope(e.der());
        ASSERT_TRUE(parts) << parts.error().display();
        EXPECT_EQ(parts->encrypted_key, Bytes(164, 9));
        EXPECT_EQ(parts->encrypted_content, Bytes(size, 0x11));
    }
    Envelope good{"1.2.156.10197.6.1.4.2.4", true, {Bytes(164, 9), key}, "1.2.156.10197.1.104", content};

    // The outer header promises 3 bytes and only 2 follow.
    auto garbage = parse_sm2_envelope(Bytes{0x30, 0x03, 0x06, 0x01});
    ASSERT_FALSE(garbage);
    EXPECT_TRUE(garbage.error().display().starts_with("SM2 信封 ASN.1 解析失败: ")) << garbage.error().display();
    // A broken field is named in the message.
    Bytes broken = good.der();
    // The key begins with the zero padding of its x field, so this finds the first run of eight
    // zeros; the first recipient's key, made of 9s, has none. The header of a 181-byte OCTET
    // STRING is 04 81 b5, hence three steps back to the tag.
    auto at = std::search(broken.begin(), broken.end(), key.begin(), key.begin() + 8) - 3;
    *at = 0x05;  // the second recipient's key is no longer an OCTET STRING
    auto named = parse_sm2_envelope(broken);
    ASSERT_FALSE(named);
    // Only the first recipient is used, yet a broken second one still fails the parse.
    EXPECT_NE(named.error().display().find("SignedAndEnvelopedData.recipient_infos"), std::string::npos)
        << named.error().display();
}

// ---- The import -------------------------------------------------------------------------------------------

Bytes private_key_record(std::int64_t version, const Bytes& tlv) {
    return talv::testing::envelope_private_key_record(version, tlv);
}

// `head` is written as given, tag and length included, so a test can state a length or form that
// does not suit the scalar.
Bytes tlv(std::initializer_list<std::uint8_t> head, const Bytes& scalar) {
    Bytes out(head);
    out.insert(out.end(), scalar.begin(), scalar.end());
    return out;
}

// A scalar whose first byte is not zero.
Bytes scalar_bytes() {
    Bytes d(32);
    // Runs from 0x31 to 0x50, so the bytes are distinct and a shifted or cut copy shows.
    for (std::size_t i = 0; i < d.size(); ++i) d[i] = static_cast<std::uint8_t>(0x31 + i);
    return d;
}

// An import asks the decrypt entry for the session key, opens the content with it, and hands a
// rebuilt blob to the import entry, which keeps a copy in `imported`. Tests compare that copy and
// the order of calls in `vendor.log`.
class EnvelopeImport : public ::testing::Test {
protected:
    void SetUp() override {
        vendor = {};
        // Being static, it would otherwise still hold the previous test's blob.
        imported.clear();
        table.ecc_decrypt = EccDecryptEntry{EccDecryptEntry::Vendor::Longmai, &test::openssl_decrypt_entry};
        table.import_ecc_key_pair = [](HCONTAINER, PENVELOPEDKEYBLOB blob) {
            const auto* bytes = reinterpret_cast<const std::uint8_t*>(blob);
            // Copied during the call, from a pointer that belongs to the caller. The length is 208
            // bytes up to the cipher blob, its 164-byte header, and as many C2 bytes as CipherLen
            // says.
            imported.assign(bytes, bytes + 208 + 164 + blob->ECCCipherBlob.CipherLen);
            return vendor.answer("ImportECCKeyPair");
        };
    }

    // `session_key` changes only what the recipient's blob carries. The content is encrypted under
    // sixteen 0x42 bytes regardless, so a test passing another key must fail before the content
    // matters.
    std::string envelope(const Bytes& record, const Bytes& session_key = Bytes(16, 0x42)) const {
        Envelope e{"1.2.156.10197.6.1.4.2.4", true, {key_blob(session_key)}, "1.2.156.10197.1.104",
                   sm4_ecb_openssl(Bytes(16, 0x42), pkcs7_pad(record))};
        return codec::base64_encode(e.der());
    }

    // Static because the import lambda has no captures and cannot see the fixture object.
    inline static Bytes imported;
    EccOps table;
    HCONTAINER container = test::handle(0xc1);
};

TEST_F(EnvelopeImport, ImportsTheKeyRewrappedUnderTheSessionKey) {
    const Bytes d = scalar_bytes();
    ASSERT_TRUE(import_sm2_envelope(table, container, envelope(private_key_record(1, tlv({0x04, 0x20}, d)))));
    // The session key is read in two calls, size then data, and the import comes only after both.
    EXPECT_EQ(vendor.log, (std::vector<std::string>{"ECCDecrypt(1,null,0)", "ECCDecrypt(1,buf,16)", "ImportECCKeyPair"}));
    ASSERT_EQ(imported.size(), 208u + 164 + 16);
    // Three little-endian 32-bit fields: 1, 0x401 and 256.
    EXPECT_EQ(Bytes(imported.begin(), imported.begin() + 12), (Bytes{1, 0, 0, 0, 1, 4, 0, 0, 0, 1, 0, 0}));
    // The encrypted scalar sits in the lower half of a 64-byte field starting at 12, so bytes 12
    // to 43 stay zero.
    EXPECT_EQ(Bytes(imported.begin() + 12, imported.begin() + 44), Bytes(32, 0));
    // 32 bytes are exactly two SM4 blocks, so the scalar is encrypted without padding and keeps
    // its length.
    EXPECT_EQ(Bytes(imported.begin() + 44, imported.begin() + 76), sm4_ecb_openssl(Bytes(16, 0x42), d));
    // The point OpenSSL derives from the same scalar.
    auto key = crypto::sm2::private_key_from_bytes(d);
    auto point = crypto::sm2::public_key_to_uncompressed_sec1(**crypto::sm2::derive_public_key(*key));
    // `point` opens with its form byte, so x starts at 1 and y at 33. In the blob both fill the
    // lower halves of 64-byte fields that start at 80 and 144.
    EXPECT_EQ(Bytes(imported.begin() + 112, imported.begin() + 144), Bytes(point.begin() + 1, point.begin() + 33));
    EXPECT_EQ(Bytes(imported.begin() + 176, imported.begin() + 208), Bytes(point.begin() + 33, point.end()));
}

TEST_F(EnvelopeImport, PrivateKeyRecordForms) {
    const Bytes d = scalar_bytes();
    // The range ends at n-2, so n-1 is the first value above it to be refused.
    Bytes n_minus_1 = {0xFF, 0xFF, 0xFF, 0xFE, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF,
                       0x72, 0x03, 0xDF, 0x6B, 0x21, 0xC6, 0x05, 0x2B, 0x53, 0xBB, 0xF4, 0x09, 0x39, 0xD5, 0x41, 0x22};
    struct Case {
        Bytes record;
        std::string message;  // empty: imported
    };
    Bytes longer = d;
    longer.insert(longer.end(), {0xEE, 0xEE});
    Bytes trailed = d;
    trailed.push_back(0x55);
    // The inner message has its own "Invalid parameter: " and the import wraps it in a second one,
    // so the full text carries the words twice.
    const std::string prefix = "信封私钥解析失败: Invalid parameter: ";
    // The first 32 content bytes count, after one leading 00 of a 33-byte value is dropped: 00 + d
    // gives d, and d + 55 also gives d. Fewer than 32 are refused, as is the long length form 81
    // 20, even though it states the right length.
    const std::vector<Case> cases = {
        {private_key_record(1, tlv({0x02, 0x21, 0x00}, d)), ""},
        {private_key_record(1, tlv({0x02, 0x21}, trailed)), ""},  // 33 led by a non-zero byte: the first 32
        {private_key_record(1, tlv({0x04, 0x22}, longer)), ""},  // more than 32: the first 32
        {private_key_record(0, tlv({0x04, 0x20}, d)), prefix + "信封私钥 version 非 1"},
        {private_key_record(2, tlv({0x04, 0x20}, d)), prefix + "信封私钥 version 非 1"},
        {private_key_record(1, tlv({0x02, 0x1F}, Bytes(d.begin(), d.begin() + 31))), prefix + "信封私钥内容不足 32 字节"},
        {private_key_record(1, tlv({0x04, 0x81, 0x20}, d)), prefix + "信封私钥 TLV 非法"},
        {private_key_record(1, tlv({0x04, 0x20}, n_minus_1)),
         prefix + "私钥标量非法: invalid private key: private key must be in range [1, n-2]"},
    };
    for (const auto& c : cases) {
        // Clears the log, so the count of two below belongs to this row alone.
        vendor = {};
        auto result = import_sm2_envelope(table, container, envelope(c.record));
        if (c.message.empty()) {
            EXPECT_TRUE(result) << result.error().display();
            // The accepted rows encode the same d in different ways, so they must lead to the same
            // encrypted scalar.
            EXPECT_EQ(Bytes(imported.begin() + 44, imported.begin() + 76), sm4_ecb_openssl(Bytes(16, 0x42), d));
            continue;
        }
        ASSERT_FALSE(result) << c.message;
        EXPECT_EQ(result.error().display(), "Invalid parameter: " + c.message);
        EXPECT_EQ(vendor.log.size(), 2u) << "only the session-key decryption reached the token";
    }
    // An empty OCTET STRING stands where the record's SEQUENCE should be. `text()` gives the
    // message without the outer prefix that `display()` adds.
    auto not_der = import_sm2_envelope(table, container, envelope(Bytes{0x04, 0x00}));
    EXPECT_TRUE(not_der.error().text()->starts_with("信封私钥解析失败: Invalid parameter: 信封私钥 DER 解码失败: "));
}

TEST_F(EnvelopeImport, SessionKeyPaddingAndEntryFailures) {
    const Bytes record = private_key_record(1, tlv({0x04, 0x20}, scalar_bytes()));
    // The key decrypts without error but has 24 bytes, so the refusal comes from the length check
    // on the result.
    auto long_key = import_sm2_envelope(table, container, envelope(record, Bytes(24, 0x42)));
    EXPECT_EQ(*long_key.error().text(), "SM2 解密所得密钥长度非 16 字节，实际 24");

    // Padding: last byte 0, above 16, or bytes that differ from it.
    Bytes body = record;
    // 48 bytes are three whole blocks, so decryption itself succeeds and only the padding can be
    // wrong.
    body.resize(48, 0x07);
    // 0 and 17 lie just outside the valid padding range of 1 to 16.
    for (std::uint8_t last : {0x00, 0x11}) {
        Bytes content = body;
        content.back() = last;
        // Built by hand because `envelope()` would append correct padding after the broken bytes.
        Envelope e{"1.2.156.10197.6.1.4.2.4", true, {key_blob(Bytes(16, 0x42))}, "1.2.156.10197.1.104",
                   sm4_ecb_openssl(Bytes(16, 0x42), content)};
        EXPECT_EQ(*import_sm2_envelope(table, container, codec::base64_encode(e.der())).error().text(),
                  "SM4 解密后填充非法");
    }
    Bytes unequal = body;
    // The last byte claims three bytes of 03, but the one before it is 02, so looking at the last
    // byte alone would not be enough.
    unequal.back() = 0x03;
    unequal[unequal.size() - 2] = 0x02;
    Envelope e{"1.2.156.10197.6.1.4.2.4", true, {key_blob(Bytes(16, 0x42))}, "1.2.156.10197.1.104",
               sm4_ecb_openssl(Bytes(16, 0x42), unequal)};
    EXPECT_EQ(*import_sm2_envelope(table, container, codec::base64_encode(e.der())).error().text(), "SM4 解密后填充非法");

    EXPECT_EQ(*import_sm2_envelope(table, container, "!").error().text(), "信封 base64 解码失败");
    EXPECT_TRUE(import_sm2_envelope(table, container, codec::base64_encode(Bytes{0x30, 0x00}))
                    .error()
                    .text()
                    ->starts_with("信封解析失败: SM2 信封 ASN.1 解析失败: "));

    // No decrypt entry: nothing reaches the token.
    vendor = {};
    // With the entry gone, the otherwise valid envelope must be refused before a single call.
    table.ecc_decrypt.reset();
    auto unsupported = import_sm2_envelope(table, container, envelope(record));
    EXPECT_EQ(unsupported.error().display(), "Operation not supported: 当前厂商驱动不支持 ECC 解密");
    EXPECT_TRUE(vendor.log.empty());
}

TEST_F(EnvelopeImport, EnvelopedKeyBlobLengths) {
    // 372 bytes are the fixed part, 208 + 164, so 8 are left for the ciphertext.
    Bytes claims(380, 0);
    // Offset 368 is the low byte of CipherLen: the blob claims 100 bytes and holds 8. Passing it
    // on would let the token read past the buffer.
    claims[208 + 160] = 100;
    const std::vector<std::pair<Bytes, std::string>> cases = {
        {Bytes(371, 0), "ENVELOPEDKEYBLOB 长度不足，至少 372，实际 371"},
        {claims, "ECCCIPHERBLOB 的 CipherLen 100 超出所含密文长度 8"},
    };
    for (const auto& [blob, message] : cases) {
        EXPECT_EQ(*import_enveloped_key(table, container, codec::base64_encode(blob)).error().text(), message);
    }
    EXPECT_TRUE(vendor.log.empty());
    // The smallest accepted blob: CipherLen is 0, and the zeroed fields are handed to the token
    // without further checks.
    EXPECT_TRUE(import_enveloped_key(table, container, codec::base64_encode(Bytes(372, 0))));
    EXPECT_EQ(vendor.log, std::vector<std::string>{"ImportECCKeyPair"});
    EXPECT_EQ(*import_enveloped_key(table, container, "!").error().text(), "信封 base64 解码失败");

    // The built blob: a 165-byte recipient blob gives 373 bytes.
    auto built = build_enveloped_key_blob(Bytes(165, 0), Bytes(32, 1), Bytes(32, 2), Bytes(32, 3));
    ASSERT_TRUE(built);
    EXPECT_EQ(built->size(), 373u);
    EXPECT_EQ(Bytes(built->begin(), built->begin() + 12), (Bytes{1, 0, 0, 0, 1, 4, 0, 0, 0, 1, 0, 0}));
    // The builder repeats the reader's 164-byte minimum, since it can be called with a blob that
    // did not come from the reader.
    EXPECT_EQ(*build_enveloped_key_blob(Bytes(163, 0), Bytes(32, 1), Bytes(32, 2), Bytes(32, 3)).error().text(),
              "SM2 密文长度不足 ECCCIPHERBLOB 下限 164，实际 163");
    EXPECT_EQ(*build_enveloped_key_blob(Bytes(164, 0), Bytes(31, 1), Bytes(32, 2), Bytes(32, 3)).error().text(),
              "priv_encrypt/x/y 长度须各为 32 字节");
}

TEST_F(EnvelopeImport, LargeContentsGiveTheSerialResultInEveryArena) {
    // The private-key record is far below 4096 bytes, so the import's ECB pass is checked on its own on
    // both sides of the pool threshold, against OpenSSL.
    const Bytes key(16, 0x42);
    auto sm4 = crypto::Sm4Key::create(key);
    // 4080 is 255 blocks and 4096 is 256, one block on either side of the threshold.
    for (std::size_t size : {4080u, 4096u}) {
        Bytes plain(size);
        // The pattern repeats only after 256 bytes, so neighbouring blocks differ and a block
        // written to the wrong place shows.
        for (std::size_t i = 0; i < size; ++i) plain[i] = static_cast<std::uint8_t>(i * 7);
        const Bytes encrypted = sm4_ecb_openssl(key, plain);
        for (int threads : {1, 2, 8}) {
            Bytes out(size, 0);
            // The arena caps the threads available to the call. A failed ASSERT leaves only the
            // lambda; the comparison after it still runs, against the zeros in `out`.
            tbb::task_arena(threads).execute([&] { ASSERT_TRUE(crypto::sm4_ecb_decrypt(*sm4, out, encrypted)); });
            EXPECT_EQ(out, plain) << size << " bytes, " << threads << " threads";
        }
    }
}

}  // namespace
