#include <gtest/gtest.h>

#include <botan/aead.h>
#include <botan/base64.h>
#include <botan/hex.h>
#include <botan/pwdhash.h>

#include <openssl/evp.h>
#include <openssl/rand.h>

#include <random>

#include "cipher/pin_seal.hpp"

using namespace talv::cipher;

namespace {

constexpr std::string_view kPem =
    "-----BEGIN PRIVATE KEY-----\r\nMIGHAgEAMBMGByqGSM49AgEGCCqBHM9VAYItBG0wawIBAQQg\r\n-----END PRIVATE KEY-----\r\n";
constexpr std::string_view kWrong = "PIN 码错误或私钥已损坏";

std::vector<std::uint8_t> botan_pbkdf2(std::string_view pin, std::span<const std::uint8_t> salt) {
    auto family = Botan::PasswordHashFamily::create("PBKDF2(SHA-256)");
    auto hash = family->from_params(kPinKeyIterations);
    std::vector<std::uint8_t> out(32);
    hash->derive_key(out.data(), out.size(), pin.data(), pin.size(), salt.data(), salt.size());
    return out;
}

std::vector<std::uint8_t> decoded(const std::string& sealed) {
    auto bytes = Botan::base64_decode(sealed);
    return {bytes.begin(), bytes.end()};
}

std::string encoded(const std::vector<std::uint8_t>& bytes) { return Botan::base64_encode(bytes.data(), bytes.size()); }

using codec::bytes_of;

std::string open_error(const std::string& sealed, std::string_view pin) {
    auto opened = open_private_key(sealed, pin);
    return opened ? std::string{"(opened)"} : opened.error();
}

}  // namespace

TEST(PinKey, AgreesWithBotanPbkdf2) {
    // Empty, short, multi-byte and longer than the 64-byte HMAC block (hashed first).
    const std::string pins[] = {"", "123456", "密码 pin", std::string(100, 'p')};
    for (const auto& pin : pins) {
        SCOPED_TRACE(pin.size());
        std::array<std::uint8_t, 16> salt{};
        ASSERT_EQ(RAND_bytes(salt.data(), salt.size()), 1);
        auto key = derive_pin_key(bytes_of(pin), salt);
        ASSERT_TRUE(key) << key.error();
        const auto expected = botan_pbkdf2(pin, salt);
        EXPECT_TRUE(std::equal(key->bytes().begin(), key->bytes().end(), expected.begin(), expected.end()));
    }
}

// The published PBKDF2-HMAC-SHA256 examples (RFC 7914, section 11), and OpenSSL's PBKDF2 on random
// passwords, salts, counts and lengths: passwords beyond the 64-byte block, salts that spill into a
// second block, outputs of several blocks.
TEST(PinKey, Pbkdf2MatchesThePublishedVectorsAndOpenSsl) {
    struct Vector {
        std::string_view password, salt;
        std::uint32_t iterations;
        std::string_view hex;
    };
    const Vector vectors[] = {
        {"passwd", "salt", 1,
         "55ac046e56e3089fec1691c22544b605f94185216dde0465e68b9d57c20dacbc"
         "49ca9cccf179b645991664b39d77ef317c71b845b1e30bd509112041d3a19783"},
        {"Password", "NaCl", 80000,
         "4ddcd8f60b98be21830cee5ef22701f9641a4418d04c0414aeff08876b34ab56"
         "a1d425a1225833549adb841b51c9b3176a272bdebba1d078478f62b397f33c8d"},
    };
    for (const auto& v : vectors) {
        SCOPED_TRACE(v.password);
        std::vector<std::uint8_t> out(64);
        pbkdf2_hmac_sha256(bytes_of(v.password), bytes_of(v.salt), v.iterations, out);
        EXPECT_EQ(Botan::hex_encode(out, false), v.hex);
    }
    std::mt19937 rng(17);
    auto random_bytes = [&](std::size_t n) {
        std::vector<std::uint8_t> b(n);
        for (auto& x : b) x = static_cast<std::uint8_t>(rng());
        return b;
    };
    for (int round = 0; round < 40; ++round) {
        const auto password = random_bytes(rng() % 150);
        const auto salt = random_bytes(rng() % 100);
        const std::uint32_t iterations = 1 + rng() % 300;
        std::vector<std::uint8_t> ours(1 + rng() % 100), theirs(ours.size());
        pbkdf2_hmac_sha256(password, salt, iterations, ours);
        static const char kEmpty = 0;
        ASSERT_EQ(PKCS5_PBKDF2_HMAC(password.empty() ? &kEmpty : reinterpret_cast<const char*>(password.data()),
                                    static_cast<int>(password.size()), salt.data(), static_cast<int>(salt.size()),
                                    static_cast<int>(iterations), EVP_sha256(), static_cast<int>(theirs.size()),
                                    theirs.data()),
                  1);
        EXPECT_EQ(ours, theirs) << password.size() << " " << salt.size() << " " << iterations;
    }
}

TEST(PinSeal, RoundTripsWithFreshSaltAndNonceInTheStoredLayout) {
    auto a = seal_private_key(kPem, "123456");
    auto b = seal_private_key(kPem, "123456");
    ASSERT_TRUE(a && b);
    EXPECT_NE(*a, *b);
    const std::size_t n = kPem.size();
    EXPECT_EQ(decoded(*a).size(), n + 44);
    EXPECT_EQ(a->size(), 4 * ((n + 44 + 2) / 3));
    for (const auto* sealed : {&*a, &*b}) {
        auto opened = open_private_key(*sealed, "123456");
        ASSERT_TRUE(opened) << opened.error();
        EXPECT_EQ(opened->view(), kPem);
    }

    // An independent reader of the layout: Botan's PBKDF2 and AES-256/GCM over salt||nonce||ct||tag.
    const auto raw = decoded(*a);
    const std::span<const std::uint8_t> salt{raw.data(), 16};
    const auto key = botan_pbkdf2("123456", salt);
    auto gcm = Botan::AEAD_Mode::create("AES-256/GCM", Botan::DECRYPTION);
    ASSERT_TRUE(gcm);
    gcm->set_key(key.data(), key.size());
    gcm->start(raw.data() + 16, 12);
    Botan::secure_vector<std::uint8_t> body(raw.begin() + 28, raw.end());
    gcm->finish(body);
    EXPECT_EQ(std::string(body.begin(), body.end()), kPem);
}

TEST(PinSeal, EmptyPinAndEmptyTextAreSealable) {
    auto sealed = seal_private_key("", "");
    ASSERT_TRUE(sealed);
    EXPECT_EQ(decoded(*sealed).size(), 44u);
    auto opened = open_private_key(*sealed, "");
    ASSERT_TRUE(opened) << opened.error();
    EXPECT_TRUE(opened->empty());
}

TEST(PinSeal, WrongPinAndEveryDamagedFieldLookTheSame) {
    auto sealed = seal_private_key(kPem, "123456");
    ASSERT_TRUE(sealed);
    EXPECT_EQ(open_error(*sealed, "654321"), kWrong);
    EXPECT_EQ(open_error(*sealed, "123456 "), kWrong);  // no trimming here

    const auto raw = decoded(*sealed);
    struct Flip {
        const char* field;
        std::size_t byte;
        int bit;
    };
    const Flip flips[] = {
        {"salt", 0, 0}, {"salt", 15, 7}, {"nonce", 16, 3}, {"nonce", 27, 1},
        {"ciphertext", 28, 0}, {"ciphertext", raw.size() - 17, 5}, {"tag", raw.size() - 16, 2}, {"tag", raw.size() - 1, 7},
    };
    for (const auto& f : flips) {
        SCOPED_TRACE(std::string{f.field} + " " + std::to_string(f.byte));
        auto damaged = raw;
        damaged[f.byte] ^= static_cast<std::uint8_t>(1u << f.bit);
        EXPECT_EQ(open_error(encoded(damaged), "123456"), kWrong);
    }
}

TEST(PinSeal, ShortAndMalformedTexts) {
    struct Case {
        const char* name;
        std::string sealed;
        std::string error;
    };
    const std::vector<Case> cases = {
        {"empty", "", "加密数据长度不足"},
        {"27 bytes", encoded(std::vector<std::uint8_t>(27, 1)), "加密数据长度不足"},
        {"28 bytes", encoded(std::vector<std::uint8_t>(28, 1)), std::string{kWrong}},
        {"43 bytes", encoded(std::vector<std::uint8_t>(43, 1)), std::string{kWrong}},
        {"line break", encoded(std::vector<std::uint8_t>(30, 1)) + "\n", "base64 解码失败: invalid length 41"},
        {"space", "AAAA AAA", "base64 解码失败: invalid byte 0x20 at offset 4"},
        {"missing padding", "AAA", "base64 解码失败: invalid length 3"},
        {"url alphabet", "AA-_", "base64 解码失败: invalid byte 0x2d at offset 2"},
        {"padding inside", "AA==AAAA", "base64 解码失败: invalid byte 0x3d at offset 2"},
        {"stray bits", "AB==", "base64 解码失败: non-canonical trailing bits at offset 1"},
        {"lone padding", "A===", "base64 解码失败: invalid byte 0x3d at offset 1"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(open_error(c.sealed, "123456"), c.error);
    }
}

TEST(PinSeal, PlaintextThatIsNotUtf8IsRefused) {
    auto sealed = seal_private_key("ok\xC3(", "1");
    ASSERT_TRUE(sealed);
    EXPECT_EQ(open_error(*sealed, "1"), "私钥 UTF-8 解码失败: invalid utf-8 sequence of 1 bytes from index 2");
}

