#include <gtest/gtest.h>

#include <botan/aead.h>
#include <openssl/evp.h>

#include <fstream>
#include <iterator>

#include "cert/key_text.hpp"
#include "cipher/machine_key.hpp"
#include "cipher/message_cipher.hpp"
#include "codec/base64.hpp"
#include "codec/der.hpp"
#include "codec/hex.hpp"
#include "codec/pem.hpp"

using namespace talv::cipher;

namespace {

namespace der = codec::der;

const talv::utils::MachineIdSource kMachineA = [] { return tl::expected<std::string, std::string>("4c4c4544-0042-4b10-8051-b4c04f4e3732"); };
const talv::utils::MachineIdSource kMachineB = [] { return tl::expected<std::string, std::string>("0d0e8f6c5b0a4e8c9a8f0b1c2d3e4f50"); };
const talv::utils::MachineIdSource kNoMachine = [] { return tl::expected<std::string, std::string>(tl::unexpect, "no identifier"); };

using codec::bytes_of;

// An EncryptedMessage built by hand, for the format checks.
std::string message(std::int64_t version, std::string_view oid, std::optional<codec::Bytes> nonce, codec::Bytes ct) {
    der::Writer w;
    auto seq = w.begin_sequence();
    w.write_int64(version);
    auto alg = w.begin_sequence();
    w.write_oid(oid);
    if (nonce) w.write_octet_string(*nonce);
    w.end(alg);
    w.write_octet_string(ct);
    w.end(seq);
    return codec::base64_encode(*w.finish());
}

constexpr std::string_view kOid = "1.2.840.113549.1.9.16.3.18";

}  // namespace

TEST(MachineKey, SealAndOpenOnTheSameMachineOnly) {
    const std::string key_text = "-----BEGIN PRIVATE KEY-----\r\nMIGHAgEA\r\n-----END PRIVATE KEY-----\r\n";
    auto a = seal_private_key_for_machine(key_text, kMachineA);
    auto b = seal_private_key_for_machine(key_text, kMachineA);
    ASSERT_TRUE(a && b);
    EXPECT_NE(*a, *b);  // fresh nonce each time
    EXPECT_EQ(*open_private_key_for_machine(*a, kMachineA), key_text);
    EXPECT_EQ(*open_private_key_for_machine(*b, kMachineA), key_text);
    auto moved = open_private_key_for_machine(*a, kMachineB);
    ASSERT_FALSE(moved);
    EXPECT_TRUE(moved.error().starts_with("解密私钥失败: 解密失败: ")) << moved.error();
    EXPECT_EQ(seal_private_key_for_machine(key_text, kNoMachine).error(), "获取机器UID失败: no identifier");
    EXPECT_EQ(open_private_key_for_machine(*a, kNoMachine).error(), "获取机器UID失败: no identifier");
    // The system source reads this machine's identifier (or says why it cannot).
    auto uid = talv::utils::machine_uid();
    if (uid) {
        EXPECT_FALSE(uid->empty());
    }
}

TEST(MachineKey, MessageFormatAgreesWithBotan) {
    const codec::Bytes key(32, 0x42);
    const std::string plain = "hello machine";
    auto text = encrypt_message(bytes_of(plain), key);
    ASSERT_TRUE(text);
    const auto der_bytes = *codec::base64_decode(*text);
    // 30 L { 02 01 01, 30 1B { OID, 04 0C nonce }, 04 n+16 ... }
    EXPECT_EQ(codec::hex_encode(codec::ByteView(der_bytes).subspan(2, 20)), "020101301b060b2a864886f70d0109100312040c");
    const codec::ByteView nonce = codec::ByteView(der_bytes).subspan(22, 12);
    EXPECT_EQ(der_bytes[34], 0x04);
    EXPECT_EQ(der_bytes[35], plain.size() + 16);
    auto botan = Botan::AEAD_Mode::create("ChaCha20Poly1305", Botan::DECRYPTION);
    botan->set_key(key.data(), key.size());
    botan->start(nonce.data(), nonce.size());
    Botan::secure_vector<std::uint8_t> buf(der_bytes.begin() + 36, der_bytes.end());
    botan->finish(buf);
    EXPECT_EQ(std::string(buf.begin(), buf.end()), plain);
    auto back = decrypt_message(*text, key);
    ASSERT_TRUE(back);
    EXPECT_EQ(std::string(back->begin(), back->end()), plain);
}

TEST(MachineKey, DecryptChecksInOrder) {
    const codec::Bytes key(32, 7);
    const codec::Bytes nonce(12, 1);
    const codec::Bytes ct(20, 9);
    struct Case {
        std::string text;
        codec::Bytes key;
        std::string error;  // whole text, or prefix when it ends in ": "
    };
    const Case cases[] = {
        {"not base64!", key, "base64解码失败: "},
        {codec::base64_encode(codec::Bytes{0x30, 0x00}), key, "解析加密消息失败: "},
        {message(2, "1.2.3", std::nullopt, ct), codec::Bytes(3), "不支持的版本号: 2"},
        {message(1, "1.2.840.113549.1.9.16.3.19", nonce, ct), key, "不支持的加密算法OID: 1.2.840.113549.1.9.16.3.19"},
        {message(1, kOid, std::nullopt, ct), key, "缺少加密算法参数(nonce)"},
        {message(1, kOid, codec::Bytes(8), ct), key, "无效的nonce长度: 8，预期12字节"},
        {message(1, kOid, nonce, ct), codec::Bytes(16), "密钥长度无效: "},
        {message(1, kOid, nonce, ct), key, "解密失败: "},
        {message(1, kOid, nonce, codec::Bytes(5)), key, "解密失败: "},
    };
    for (const auto& c : cases) {
        auto out = decrypt_message(c.text, c.key);
        ASSERT_FALSE(out) << c.error;
        if (c.error.ends_with(": ")) {
            EXPECT_TRUE(out.error().starts_with(c.error)) << out.error();
        } else {
            EXPECT_EQ(out.error(), c.error);
        }
    }
    EXPECT_NE(decrypt_message(codec::base64_encode(*codec::hex_decode("3003020101")), key).error().find("EncryptedMessage.algorithm"),
              std::string::npos);
    EXPECT_TRUE(encrypt_message(bytes_of("x"), codec::Bytes(31)).error().starts_with("密钥长度无效: "));
}

TEST(MachineKey, DerivedKeyText) {
    for (auto text : {"", "abc", "4c4c4544-0042-4b10-8051-b4c04f4e3732"}) {
        const auto k = derive_machine_key(text);
        EXPECT_EQ(k.size(), 16u);
        EXPECT_EQ(k.find_first_not_of("0123456789abcdef"), std::string::npos);
    }
    EXPECT_EQ(derive_machine_key("abc"), "ba7816bf8f01cfea");  // SHA-256("abc")
}

TEST(MessageCipher, Sm2ToCertificateAndBack) {
    auto pair = *talv::cert::generate_keypair_pem("sm2");
    // A certificate is not at hand for a fresh key: encrypt to the fixture's key, decrypt with its key.
    const auto dir = std::string(TALV_SOURCE_DIR) + "/client/tests/cert/data/";
    auto read = [](const std::string& path) {
        std::ifstream in(path, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), {});
    };
    const auto cert = read(dir + "sm2_utf8.pem");
    const auto key = read(dir + "sm2_key.pem");
    const std::string plain = "机密 data";
    auto ct = sm2_encrypt_to_cert(bytes_of(plain), cert);
    ASSERT_TRUE(ct) << ct.error();
    EXPECT_EQ(codec::base64_decode(*ct)->size(), 97 + plain.size());
    EXPECT_EQ(*sm2_decrypt_with_private_key(*ct, "\n" + key), plain);
    EXPECT_TRUE(sm2_decrypt_with_private_key(*ct, pair.private_key).error().starts_with("SM2 解密失败: "));
    EXPECT_TRUE(sm2_decrypt_with_private_key("@@", key).error().starts_with("Base64 解码失败: "));
    EXPECT_TRUE(sm2_decrypt_with_private_key(*ct, pair.public_key).error().starts_with("私钥解析失败: "));
    auto binary = sm2_encrypt_to_cert(codec::Bytes{0xFF, 0xFE}, cert);
    EXPECT_TRUE(sm2_decrypt_with_private_key(*binary, key).error().starts_with("UTF-8 解码失败: "));
    EXPECT_TRUE(sm2_encrypt_to_cert(bytes_of(plain), read(dir + "rsa_bmp.pem")).error().starts_with("从 X.509 证书提取公钥失败: "));
}

TEST(MessageCipher, Sm4HexTextAgreesWithOpenSsl) {
    const codec::Bytes key(16, 0x01);
    for (std::size_t n : {1u, 15u, 16u, 33u}) {
        const codec::Bytes data(n, 0x5A);
        auto hex = sm4_encrypt_hex_text(key, data);
        ASSERT_TRUE(hex);
        EXPECT_EQ(hex->size(), ((n / 16) + 1) * 32) << n;
        std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)> ctx(EVP_CIPHER_CTX_new(), EVP_CIPHER_CTX_free);
        codec::Bytes out(n + 16);
        int len = 0, fin = 0;
        EVP_EncryptInit_ex(ctx.get(), EVP_sm4_ecb(), nullptr, key.data(), nullptr);
        EVP_EncryptUpdate(ctx.get(), out.data(), &len, data.data(), static_cast<int>(n));
        EVP_EncryptFinal_ex(ctx.get(), out.data() + len, &fin);
        out.resize(static_cast<std::size_t>(len + fin));
        EXPECT_EQ(*hex, codec::hex_encode(out)) << n;
    }
    EXPECT_EQ(sm4_encrypt_hex_text(key, {}).error(), "PKCS7 填充失败: empty block");
    EXPECT_TRUE(sm4_encrypt_hex_text(codec::Bytes(15), codec::Bytes(3)).error().starts_with("SM4 密钥初始化失败: "));
}
