/*
 * Checks HMAC-SM3 and PBKDF2 over it in two ways: against fixed answers, and against OpenSSL
 * computing the same inputs through the two helpers at the top. Both sides are compared as hex, so
 * a mismatch prints readably. Inputs come from a repeatable pattern, with lengths chosen around
 * the 64-byte block and the 32-byte digest, where padding and block counting change. The remaining
 * tests cover the limits on count, salt and output length, the order in which they are reported,
 * and keys derived with a random salt.
 */
#include <openssl/core_names.h>
#include <openssl/evp.h>

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>

#include "crypto/sm3_kdf.hpp"
#include "test_hex.hpp"

using crypto::CryptoError;
using crypto::HmacSm3;
using crypto::hmac_sm3;
using crypto::pbkdf2_hmac_sm3;
using crypto_test::bytes_of;
using crypto_test::pattern;
using crypto_test::to_hex;

namespace {

std::string openssl_hmac_sm3(std::span<const std::uint8_t> key, std::span<const std::uint8_t> data) {
    std::unique_ptr<EVP_MAC, decltype(&EVP_MAC_free)> mac(EVP_MAC_fetch(nullptr, "HMAC", nullptr), &EVP_MAC_free);
    std::unique_ptr<EVP_MAC_CTX, decltype(&EVP_MAC_CTX_free)> ctx(EVP_MAC_CTX_new(mac.get()), &EVP_MAC_CTX_free);
    // A writable array, because the parameter constructor takes a non-const pointer. The size 0
    // passed with it makes OpenSSL measure the string itself. The parameter only points here, so
    // the array has to live until the init call is done.
    char digest[] = "SM3";
    const OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, digest, 0),
                                 OSSL_PARAM_construct_end()};
    // OpenSSL wants a non-null key pointer even for an empty key.
    const unsigned char empty = 0;
    EXPECT_EQ(EVP_MAC_init(ctx.get(), key.empty() ? &empty : key.data(), key.size(), params), 1);
    EXPECT_EQ(EVP_MAC_update(ctx.get(), data.data(), data.size()), 1);
    unsigned char out[EVP_MAX_MD_SIZE];
    size_t len = 0;
    EXPECT_EQ(EVP_MAC_final(ctx.get(), out, &len, sizeof out), 1);
    // The buffer has room for the largest digest OpenSSL supports; only the len bytes written are
    // converted.
    return to_hex({out, len});
}

std::string openssl_pbkdf2(std::span<const std::uint8_t> password, std::span<const std::uint8_t> salt, int iterations,
                           std::size_t length) {
    std::vector<unsigned char> out(length);
    EXPECT_EQ(PKCS5_PBKDF2_HMAC(reinterpret_cast<const char*>(password.data()), static_cast<int>(password.size()),
                                salt.data(), static_cast<int>(salt.size()), iterations, EVP_sm3(),
                                static_cast<int>(length), out.data()),
              1);
    return to_hex(out);
}

}  // namespace

TEST(HmacSm3, KnownAnswers) {
    EXPECT_EQ(to_hex(hmac_sm3(bytes_of("key"), bytes_of("abc"))),
              "28e63256e7c5a087b1f073265dc53092163f7b82729735d06f28f10af9d52393");
    // 65 bytes is one more than a block, so this key goes through the hash before use.
    EXPECT_EQ(to_hex(hmac_sm3(bytes_of(std::string(65, 'k')), bytes_of("abc"))),
              "658228fe546af0045d7b5f69a7e5d64706ac9ec7f3967e39b932cc5230137d74");
}

// Keys on either side of the block size (64 copied as is, 65 hashed first, empty = zero block) and
// messages on either side of the padding boundaries, fed in two pieces.
TEST(HmacSm3, AgreesWithOpenSsl) {
    for (std::size_t key_len : {0, 1, 3, 32, 63, 64, 65, 100, 200}) {
        const auto key = pattern(key_len, 1);
        // SM3 padding takes at least 9 bytes, a marker and a 64-bit length. 55 + 9 just fills a
        // block, while 56 spills into another. The key block hashed ahead of the message is 64
        // bytes long and does not shift these boundaries.
        for (std::size_t msg_len : {0, 1, 31, 55, 56, 64, 65, 1000}) {
            SCOPED_TRACE(testing::Message() << "key " << key_len << ", message " << msg_len);
            const auto msg = pattern(msg_len, 2);
            const std::span<const std::uint8_t> all(msg);
            HmacSm3 mac(key);
            // Lengths 0 and 1 make the first piece empty, and 1000 splits into 333 and 667, so
            // both pieces end inside a block.
            mac.update(all.first(msg_len / 3));
            mac.update(all.subspan(msg_len / 3));
            EXPECT_EQ(to_hex(mac.finalize()), openssl_hmac_sm3(key, msg));
        }
    }
}

TEST(HmacSm3, LongKeyEqualsItsDigestAsKey) {
    // HMAC replaces a key longer than the block by its digest, so the long key and its 32-byte
    // digest must give the same MAC.
    const auto key = pattern(65, 3);
    const auto digest = crypto::sm3_digest(key);
    EXPECT_EQ(hmac_sm3(key, bytes_of("message")), hmac_sm3(digest, bytes_of("message")));
}

TEST(Pbkdf2HmacSm3, KnownAnswer) {
    const auto key = pbkdf2_hmac_sm3(bytes_of("password"), bytes_of("saltsalt"), 10000, 32);
    ASSERT_TRUE(key.has_value());
    EXPECT_EQ(to_hex(*key), "0434074ebf372537111bba531f23fbb0a6385cc32ff8fe821b8c3b6a29449d25");
}

// Output lengths of part blocks (33 keeps 1 byte of the second), passwords around the block size and
// salts up to the limit. The iteration counts stay near the minimum: this runs in sanitizer builds.
TEST(Pbkdf2HmacSm3, AgreesWithOpenSsl) {
    struct Case { std::size_t password; std::size_t salt; int iterations; std::size_t length; };
    // A length of 70 needs three blocks, 32 + 32 + 6, and 64 exactly two. The 65-byte and 200-byte
    // passwords are HMAC keys that get hashed first.
    const Case cases[] = {
        {8, 8, 10000, 1},  {0, 0, 10000, 32}, {64, 64, 10000, 33}, {65, 16, 10001, 31},
        {3, 1, 10002, 64}, {200, 63, 10000, 70},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << "password " << c.password << ", salt " << c.salt << ", iterations "
                                        << c.iterations << ", length " << c.length);
        const auto password = pattern(c.password, 4);
        const auto salt = pattern(c.salt, 5);
        const auto key = pbkdf2_hmac_sm3(password, salt, c.iterations, c.length);
        ASSERT_TRUE(key.has_value());
        EXPECT_EQ(key->size(), c.length);
        EXPECT_EQ(to_hex(*key), openssl_pbkdf2(password, salt, c.iterations, c.length));
    }
}

// Limits are checked before any work: with an output length of 0 even the maximum count returns at once.
TEST(Pbkdf2HmacSm3, Limits) {
    const auto password = bytes_of("pw");
    // The rows below hold spans into these vectors, so the vectors must outlive the table.
    const auto salt64 = pattern(64), salt65 = pattern(65);
    struct Case {
        const char* name;
        std::uint64_t iterations;
        std::span<const std::uint8_t> salt;
        std::uint64_t length;
        std::optional<CryptoError> error;
    };
    // Accepted rows ask for length 0, so no block is derived. The last row is the largest 64-bit
    // value: adding 31 to round it up to whole blocks would wrap to 30, so the limit has to be
    // applied to the length itself.
    const Case cases[] = {
        {"count below minimum", 9999, {}, 32, CryptoError::invalid_iteration_count(9999, 10000, 16777215)},
        {"count above maximum", 16777216, {}, 32, CryptoError::invalid_iteration_count(16777216, 10000, 16777215)},
        {"maximum count", 16777215, {}, 0, std::nullopt},
        {"minimum count", 10000, {}, 0, std::nullopt},
        {"salt of 64 bytes", 10000, salt64, 0, std::nullopt},
        {"salt of 65 bytes", 10000, salt65, 0, CryptoError::invalid_salt_length(65, 64)},
        {"count reported before salt", 9999, salt65, 0, CryptoError::invalid_iteration_count(9999, 10000, 16777215)},
        // Hardening: one block more than the 32-bit counter can number.
        {"block counter would wrap", 10000, {}, crypto::kPbkdf2MaxOutputLength + 1,
         CryptoError::invalid_key_length(crypto::kPbkdf2MaxOutputLength + 1)},
        {"largest length", 10000, {}, ~std::uint64_t{0}, CryptoError::invalid_key_length(~std::uint64_t{0})},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto key = pbkdf2_hmac_sm3(password, c.salt, c.iterations, c.length);
        // No expected error means success, and the key must then be empty; a new accepted row
        // therefore needs length 0 as well.
        if (c.error) {
            ASSERT_FALSE(key.has_value());
            EXPECT_EQ(key.error(), *c.error);
        } else {
            ASSERT_TRUE(key.has_value());
            EXPECT_TRUE(key->empty());
        }
    }
    EXPECT_EQ(CryptoError::invalid_iteration_count(9999, 10000, 16777215).display(),
              "invalid PBKDF2 iteration count: 9999, must be between 10000 and 16777215");
    EXPECT_EQ(CryptoError::invalid_salt_length(65, 64).display(), "invalid salt length: 65, maximum allowed is 64");
}

TEST(Pbkdf2HmacSm3, RandomSaltKeysReproduce) {
    const auto password = bytes_of("correct horse");
    const auto first = crypto::derive_key_with_random_salt(password);
    const auto second = crypto::derive_key_with_random_salt(password);
    ASSERT_TRUE(first.has_value());
    ASSERT_TRUE(second.has_value());
    EXPECT_EQ(first->key.size(), 32u);
    EXPECT_EQ(first->salt.size(), 8u);
    EXPECT_NE(first->salt, second->salt);
    EXPECT_NE(first->key, second->key);
    // Repeating the derivation with the returned salt ties the helper to 10000 iterations and 32
    // bytes. A change to either default would make stored salts yield other keys, and this line
    // would fail.
    EXPECT_EQ(pbkdf2_hmac_sm3(password, first->salt, 10000, 32).value(), first->key);
}
