/*
 * Runs SM2 encryption forwards and backwards and pins the ciphertext layouts byte by byte. Fixing
 * the nonce makes encryption repeatable, so the DER and raw outputs of one message can be compared
 * with the published values and with each other. Further tests hand malformed, truncated and
 * altered ciphertexts to the decoders and to decryption, separating what is refused while parsing
 * from what fails at the check value. The last test compares the key derivation with a serial
 * computation under several thread limits.
 */
#include <gtest/gtest.h>
#include <tbb/task_arena.h>

#include <cstring>

#include "crypto/sm2/pke.hpp"
#include "sm2_vectors.hpp"
#include "test_util.hpp"

using crypto::Sm2Error;
using namespace crypto::sm2;
using crypto_test::Bytes;
using crypto_test::hex;

namespace {

const Bytes kD = hex(sm2_vectors::kD);
const Bytes kK = hex(sm2_vectors::kK);
const Bytes kC1 = hex(sm2_vectors::kC1);
const Bytes kC3 = hex(sm2_vectors::kC3);
const Bytes kC2 = hex(sm2_vectors::kC2);

constexpr CipherOptions kRaw{CipherOrder::C1C3C2, CipherEncoding::Raw};
constexpr CipherOptions kRawC2First{CipherOrder::C1C2C3, CipherEncoding::Raw};

Bytes cat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

const PrivateKey& private_key() {
    // Built once and kept for the whole run. public_key() below returns a reference into this
    // key's cache, which stays valid because the key is never destroyed between tests.
    static const PrivateKey key = private_key_from_bytes(kD).value();
    return key;
}
const PublicKey& public_key() { return *derive_public_key(private_key()).value(); }

// A nonce source that hands out k, the seam for the known answer.
RandomSource fixed_nonce(Bytes k) {
    // The bytes are captured by value because the source is used after fixed_nonce has returned.
    // It gives the same k on every call, and a request of another size is reported as a failure
    // instead of being filled in part.
    return [k](std::span<std::uint8_t> out) {
        if (out.size() != k.size()) return false;
        std::memcpy(out.data(), k.data(), k.size());
        return true;
    };
}

Sm2Error decryption_failed() { return Sm2Error::make(Sm2Error::Kind::DecryptionFailed); }

}  // namespace

// The published example: with k fixed, C1, C3 and C2 come out as given, in every form.
TEST(Sm2Pke, KnownAnswer) {
    const Bytes message(sm2_vectors::kPlaintext.begin(), sm2_vectors::kPlaintext.end());
    const auto raw = encrypt_message(public_key(), message, kRaw, fixed_nonce(kK)).value();
    EXPECT_EQ(raw, cat({kC1, kC3, kC2}));
    // 97 is 65 bytes of C1 (prefix, x and y) and 32 of C3; C2 is as long as the message.
    EXPECT_EQ(raw.size(), 97 + message.size());
    EXPECT_EQ(encrypt_message(public_key(), message, kRawC2First, fixed_nonce(kK)).value(), cat({kC1, kC2, kC3}));

    // Without options the output is DER.
    const auto der = encrypt_message(public_key(), message, std::nullopt, fixed_nonce(kK)).value();
    const auto record = ciphertext_from_der(der).value();
    // C1 begins with the prefix 04, so x is bytes 1 to 32 and y bytes 33 to 64.
    EXPECT_EQ(integer_to_be32(record.x), Bytes(kC1.begin() + 1, kC1.begin() + 33));
    EXPECT_EQ(integer_to_be32(record.y), Bytes(kC1.begin() + 33, kC1.end()));
    EXPECT_EQ(record.c3, kC3);
    EXPECT_EQ(record.c2, kC2);
    EXPECT_EQ(ciphertext_to_der(record).value(), der);

    for (const auto& [form, options] : {std::pair{der, std::optional<CipherOptions>{}}, std::pair{raw, std::optional{kRaw}}})
        EXPECT_EQ(decrypt_message(private_key(), form, options).value(), message);
}

// Both raw orders round-trip and hold the DER form's components; the other order does not decrypt.
TEST(Sm2Pke, RawFormsMatchDer) {
    std::mt19937_64 rng(31);
    const Bytes message = crypto_test::random_bytes(rng, 45);
    const auto der = encrypt_message(public_key(), message, std::nullopt, fixed_nonce(kK)).value();
    const auto record = ciphertext_from_der(der).value();
    // C1 is rebuilt from the integers of the DER record. DER drops leading zeros, so both
    // coordinates must be padded back to 32 bytes before they are joined.
    const Bytes c1 = cat({{0x04}, integer_to_be32(record.x), integer_to_be32(record.y)});
    for (const auto& [options, expected] : {std::pair{kRaw, cat({c1, record.c3, record.c2})},
                                            std::pair{kRawC2First, cat({c1, record.c2, record.c3})}}) {
        const auto raw = encrypt_message(public_key(), message, options, fixed_nonce(kK)).value();
        EXPECT_EQ(raw, expected);
        EXPECT_EQ(ciphertext_to_raw(record, options.order, PointForm::Uncompressed).value(), raw);
        EXPECT_EQ(decrypt_message(private_key(), raw, options).value(), message);
        const CipherOptions other{options.order == CipherOrder::C1C3C2 ? CipherOrder::C1C2C3 : CipherOrder::C1C3C2,
                                  CipherEncoding::Raw};
        // Both orders have the same total length, so the parser cannot notice the mix-up: the 77
        // bytes after C1 are merely split as 45 + 32 instead of 32 + 45. It is the check value
        // that fails.
        EXPECT_EQ(decrypt_message(private_key(), raw, other).error(), decryption_failed());
    }

    // The compressed form is written on request and read back, by the decoder and by decryption.
    const auto compressed = ciphertext_to_raw(record, CipherOrder::C1C3C2, PointForm::Compressed).value();
    // A compressed C1 takes 33 bytes, so the fixed part shrinks from 97 to 65.
    ASSERT_EQ(compressed.size(), 65 + message.size());
    // The prefix is 02 for an even y and 03 for an odd one.
    EXPECT_EQ(compressed[0], 0x02 | (integer_to_be32(record.y)[31] & 1));
    const auto parsed = ciphertext_from_raw(compressed, CipherOrder::C1C3C2).value();
    EXPECT_EQ(parsed.x, record.x);
    EXPECT_EQ(parsed.y, record.y);
    // The options do not mention the point form; the prefix byte tells the reader which one it
    // has.
    EXPECT_EQ(decrypt_message(private_key(), compressed, kRaw).value(), message);
}

TEST(Sm2Pke, RawDecoderLengthsAndPrefixes) {
    const Bytes c1 = kC1;
    struct Case { const char* name; Bytes input; const char* error; std::size_t c2_len; };
    // C2 must have at least one byte, so the shortest raw input is 98 bytes with an uncompressed
    // C1 and 66 with a compressed one. The prefix is judged before the length: a lone 05 is
    // reported as a bad prefix, not as too short. Empty input has no prefix and counts as too
    // short.
    const Case cases[] = {
        {"empty", {}, "invalid ciphertext: ciphertext too short", 0},
        {"97 bytes", cat({c1, Bytes(32)}), "invalid ciphertext: ciphertext too short", 0},
        {"98 bytes", cat({c1, Bytes(33)}), nullptr, 1},
        {"prefix 05", cat({{0x05}, Bytes(200)}), "invalid ciphertext: invalid C1 prefix", 0},
        {"prefix 05, short", {0x05}, "invalid ciphertext: invalid C1 prefix", 0},
        {"compressed, 65 bytes", cat({{0x02}, Bytes(c1.begin() + 1, c1.begin() + 33), Bytes(32)}),
         "invalid ciphertext: ciphertext too short", 0},
        {"point off the curve", cat({{0x04}, Bytes(64, 1), Bytes(40)}), "invalid ciphertext: invalid C1: ", 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto r = ciphertext_from_raw(c.input, CipherOrder::C1C3C2);
        if (c.error) {
            ASSERT_FALSE(r);
            EXPECT_EQ(r.error().kind, Sm2Error::Kind::InvalidCiphertext);
            // rfind with position 0 tests for a prefix, since the match may start only at the
            // beginning.
            EXPECT_EQ(r.error().display().rfind(c.error, 0), 0u) << r.error().display();
        } else {
            ASSERT_TRUE(r);
            EXPECT_EQ(r->c2.size(), c.c2_len);
            EXPECT_EQ(r->c3.size(), 32u);
        }
    }
}

TEST(Sm2Pke, CoordinateBytes) {
    // 33 bytes of FF cannot fit a 32-byte coordinate, so both the raw writer and the point
    // conversion must refuse it instead of cutting it down.
    Cipher long_x{crypto::BigInt::from_bytes(Bytes(33, 0xff)), crypto::BigInt::from_u64(1), {}, {}};
    EXPECT_EQ(ciphertext_to_raw(long_x, CipherOrder::C1C3C2, PointForm::Uncompressed).error().display(),
              "invalid ciphertext: C1 coordinate too long");
    EXPECT_EQ(ciphertext_c1_point(long_x).error().display(), "invalid ciphertext: C1 coordinate too long");
    // This is not a curve point, and the raw writer does not look: it only pads. x fills bytes 1
    // to 32, so 0x0102 ends up in bytes 31 and 32, y leaves bytes 33 to 64 at zero, and C3 and C2
    // follow.
    const Cipher small{crypto::BigInt::from_u64(0x0102), crypto::BigInt::from_u64(0), {0xaa}, {0xbb}};
    Bytes expected(65);
    expected[0] = 0x04;
    expected[31] = 0x01;
    expected[32] = 0x02;
    expected.push_back(0xaa);
    expected.push_back(0xbb);
    EXPECT_EQ(ciphertext_to_raw(small, CipherOrder::C1C3C2, PointForm::Uncompressed).value(), expected);
    // The fixed-width form keeps the last bytes of a longer value.
    EXPECT_EQ(integer_to_be_fixed(crypto::BigInt::from_u64(0x010203), 2), (Bytes{0x02, 0x03}));
    EXPECT_EQ(integer_to_be_fixed(crypto::BigInt::from_u64(0), 3), Bytes(3));
}

TEST(Sm2Pke, DerDecoding) {
    const Bytes message(10, 0x61);
    auto record = ciphertext_from_der(encrypt_message(public_key(), message).value()).value();

    // A point off the curve is refused with the point decoder's text.
    Cipher off = record;
    // The encoder writes this record without complaint; the curve check belongs to the decoder.
    off.y = off.y + crypto::BigInt::from_u64(1);
    const auto off_error = ciphertext_from_der(ciphertext_to_der(off).value()).error();
    EXPECT_EQ(off_error.kind, Sm2Error::Kind::InvalidCiphertext);
    EXPECT_EQ(off_error.display().rfind("invalid ciphertext: invalid C1: ", 0), 0u) << off_error.display();

    // A 20-byte check value decodes, then fails to decrypt.
    Cipher short_c3 = record;
    // Neither the DER encoder nor the decoder insists on 32 bytes for C3. Decryption does, and
    // reports the same error as for a wrong check value.
    short_c3.c3.resize(20);
    const auto der20 = ciphertext_to_der(short_c3).value();
    EXPECT_EQ(ciphertext_from_der(der20).value().c3.size(), 20u);
    EXPECT_EQ(decrypt_message(private_key(), der20).error(), decryption_failed());

    // Truncation names the field being read; bytes after the record are ignored.
    const auto der = ciphertext_to_der(record).value();
    const auto truncated = ciphertext_from_der(std::span(der).first(40)).error();
    EXPECT_EQ(truncated.kind, Sm2Error::Kind::Asn1Decoding);
    EXPECT_EQ(truncated.display().rfind("ASN.1 decoding error: failed to decode ciphertext: ", 0), 0u);
    // A complete SEQUENCE whose only member is x = 1, so the error has to name y as the field that
    // is missing.
    Bytes only_x = {0x30, 0x03, 0x02, 0x01, 0x01};
    EXPECT_NE(ciphertext_from_der(only_x).error().display().find("Cipher.y"), std::string::npos);
    EXPECT_EQ(decrypt_message(private_key(), cat({der, {0x00, 0x01}})).value(), message);
}

TEST(Sm2Pke, TamperingAndEmptyInput) {
    const Bytes message(50, 0x33);
    const auto raw = encrypt_message(public_key(), message, kRaw).value();
    // In this order C3 occupies bytes 65 to 96 and C2 starts at 97, so the positions are the first
    // and last byte of each. One flipped bit in either part gives the same error, which does not
    // tell the caller where the damage is.
    for (std::size_t pos : {std::size_t{65}, std::size_t{96}, std::size_t{97}, raw.size() - 1}) {
        Bytes forged = raw;
        forged[pos] ^= 0x01;
        EXPECT_EQ(decrypt_message(private_key(), forged, kRaw).error(), decryption_failed()) << pos;
    }
    // An empty message gives an empty output, with no C1 or C3 at all, and empty input decrypts to
    // an empty message in both forms. Decryption therefore has to return before decoding, as
    // ciphertext_from_raw refuses empty input.
    EXPECT_EQ(encrypt_message(public_key(), {}).value(), Bytes{});
    EXPECT_EQ(decrypt_message(private_key(), {}).value(), Bytes{});
    EXPECT_EQ(decrypt_message(private_key(), {}, kRaw).value(), Bytes{});
}

// Serial definition of the derivation: H1 ‖ H2 ‖ … cut to klen, for lengths around the pool threshold.
TEST(Sm2Kdf, MatchesDefinition) {
    crypto::Sm3Hasher z;
    z.update(crypto_test::pattern(64));
    Bytes stream;
    // The counter starts at 1. Forty digests of 32 bytes make 1280 bytes, exactly the longest klen
    // tried below, so a longer length there needs more rounds here. z is reused for each counter,
    // so the digest call must leave its state unchanged.
    for (std::uint32_t i = 1; i <= 40; ++i) {
        const auto h = crypto::sm3_counter_digest(z, i);
        stream.insert(stream.end(), h.begin(), h.end());
    }
    EXPECT_TRUE(crypto::sm3_kdf(z, 0).empty());
    // 33 needs one byte of a second digest; 127, 128 and 129 lie on either side of four whole
    // digests.
    for (std::size_t klen : {1u, 32u, 33u, 127u, 128u, 129u, 1280u}) {
        for (int threads : {1, 3, 8}) {
            SCOPED_TRACE(testing::Message() << klen << " bytes, " << threads << " threads");
            // The arena caps how many threads may take part, and the bytes must be the same
            // whether the blocks are computed by one thread or by several.
            tbb::task_arena(threads).execute(
                [&] { EXPECT_EQ(crypto::sm3_kdf(z, klen), Bytes(stream.begin(), stream.begin() + klen)); });
        }
    }
}
