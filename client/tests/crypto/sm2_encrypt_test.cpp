// SM2 encryption and its key derivation: the published example, both component orders and C1 forms,
// and every refusal of decryption. Ciphertexts exchanged with OpenSSL and Botan are in the interop table.

#include <gtest/gtest.h>

#include "client_crypto/sm2/p256_ecc.hpp"
#include "crypto/sm3.hpp"
#include "sm2_vectors.hpp"
#include "test_support.hpp"

namespace {

using namespace talv::crypto;
using ctest::Bytes;
using ctest::bytes_of;
using ctest::hex;
using ctest::to_hex;

// Checks SM2 encryption from the key derivation upwards. The first test rebuilds KDF blocks with
// plain SM3, the next pins the whole ciphertext by fixing the nonce, and the round trips then
// compare the two component orders byte for byte. The refusal tests start from valid ciphertexts
// or DER records and damage one part at a time, so that each expected error points at one check.
// The flags for compression and order are not stored in the raw ciphertext, so encryption and
// decryption have to be given the same pair.
const Bytes kD = hex(sm2_vectors::kD);
const Bytes kK = hex(sm2_vectors::kK);
const std::string kC1(sm2_vectors::kC1);
const std::string kC3(sm2_vectors::kC3);
const std::string kC2(sm2_vectors::kC2);

// Unwraps without a check, which holds as long as kD lies in the range of valid private keys; the
// public key is computed from it.
Sm2PrivateKey example_key() { return *sm2_keypair_from_bytes(kD); }

TEST(Sm2Kdf, BlockRules) {
    const Bytes z = hex("0102030405");
    // One KDF block by hand: SM3 over z followed by a four-byte big-endian counter. Counters start
    // at 1, and a single byte is enough for the two blocks compared here.
    auto block = [&](std::uint8_t counter) {
        Bytes in = z;
        in.insert(in.end(), {0, 0, 0, counter});
        return ::crypto::sm3_digest(in);
    };
    const auto first = block(1), second = block(2);
    // A requested length of 0 yields one whole block rather than nothing, so it equals the 32-byte
    // result.
    EXPECT_EQ(to_hex(sm2_kdf(z, 0)), to_hex(first));
    EXPECT_EQ(to_hex(sm2_kdf(z, 32)), to_hex(first));
    EXPECT_EQ(to_hex(sm2_kdf(z, 5)), to_hex(first).substr(0, 10));
    // 33 bytes cross the block border: 32 from counter 1, then the first byte (two hex digits) of
    // counter 2.
    EXPECT_EQ(to_hex(sm2_kdf(z, 33)), to_hex(first) + to_hex(second).substr(0, 2));
    EXPECT_EQ(sm2_kdf(z, 1000).size(), 1000u);

    // Unequal lengths are refused instead of being cut to the shorter one. In the second check
    // 0F^F0 gives FF and 0F^0F gives 00.
    EXPECT_FALSE(xor_bytes(hex("01"), hex("0102")));
    EXPECT_EQ(to_hex(*xor_bytes(hex("0F0F"), hex("F00F"))), "FF00");
}

TEST(Sm2Encrypt, PublishedExample) {
    const Sm2PrivateKey key = example_key();
    const auto message = bytes_of(sm2_vectors::kPlaintext);
    std::vector<std::uint8_t> c;
    {
        // The fixed nonce is what makes the output comparable with the example. It lives only in
        // this block, and the second encryption below sets up its own, since one draw is queued
        // for each.
        ctest::FixedRandom nonce({kK});
        auto out = sm2_encrypt(key.public_key, message, false, true);
        ASSERT_TRUE(out);
        c = *out;
    }
    EXPECT_EQ(to_hex(c), to_hex(hex(kC1 + kC3 + kC2)));
    {
        ctest::FixedRandom nonce({kK});
        EXPECT_EQ(to_hex(*sm2_encrypt(key.public_key, message, false, false)), to_hex(hex(kC1 + kC2 + kC3)));
    }
    auto plain = sm2_decrypt(key, c, false, true);
    ASSERT_TRUE(plain);
    EXPECT_EQ(std::string(plain->begin(), plain->end()), "encryption standard");
}

TEST(Sm2Encrypt, FormsRoundTrip) {
    const Sm2PrivateKey key = example_key();
    // A constant seed repeats the same messages and nonces on each run. Message lengths fall
    // between 1 and 100, as an empty message is refused.
    std::mt19937 rng(21);
    for (bool compressed : {false, true}) {
        const std::size_t c1_len = compressed ? 33 : 65;
        const Bytes message = ctest::random_bytes(rng, 1 + rng() % 100);
        const Bytes k = ctest::random_bytes(rng, 32);
        Bytes by_order[2];
        for (bool c1c3c2 : {false, true}) {
            SCOPED_TRACE(std::to_string(compressed) + std::to_string(c1c3c2));
            // Both orders reuse the same k; with different nonces C1, C2 and C3 would all change
            // and the comparison after the loop would mean nothing.
            ctest::FixedRandom nonce({k});
            auto c = sm2_encrypt(key.public_key, message, compressed, c1c3c2);
            ASSERT_TRUE(c);
            ASSERT_EQ(c->size(), c1_len + 32 + message.size());
            EXPECT_EQ(sm2_decrypt(key, *c, compressed, c1c3c2), message);
            // The flag serves as index: 0 holds C1 C2 C3 and 1 holds C1 C3 C2.
            by_order[c1c3c2] = *c;
        }
        // the same three components: C3 right after C1, or at the end
        const std::span a(by_order[1]), b(by_order[0]);
        EXPECT_EQ(to_hex(a.first(c1_len)), to_hex(b.first(c1_len)));
        EXPECT_EQ(to_hex(a.subspan(c1_len, 32)), to_hex(b.last(32)));
        EXPECT_EQ(to_hex(a.subspan(c1_len + 32)), to_hex(b.subspan(c1_len, message.size())));
    }
    // one byte of message: 98 bytes uncompressed, 66 compressed
    EXPECT_EQ(sm2_encrypt(key.public_key, hex("AA"), false, true)->size(), 98u);
    EXPECT_EQ(sm2_encrypt(key.public_key, hex("AA"), true, true)->size(), 66u);
    // The DER form takes no flags, because the record keeps the components in separate fields.
    auto der = sm2_encrypt_der(key.public_key, bytes_of("der form"));
    ASSERT_TRUE(der);
    auto back = sm2_decrypt_der(key, *der);
    ASSERT_TRUE(back);
    EXPECT_EQ(std::string(back->begin(), back->end()), "der form");
}

TEST(Sm2Encrypt, Refusals) {
    const Sm2PrivateKey key = example_key();
    // An empty message is refused at encryption already, with the error that decryption uses for a
    // ciphertext without C2.
    EXPECT_EQ(sm2_encrypt(key.public_key, {}, false, true).error(), Sm2ErrorKind::InvalidCiphertext);
    EXPECT_EQ(sm2_encrypt_der(key.public_key, {}).error(), Sm2ErrorKind::InvalidCiphertext);
    auto at_infinity = sm2_encrypt(Sm2PublicKey{sm2_point_infinity()}, hex("01"), false, true);
    ASSERT_FALSE(at_infinity);
    EXPECT_EQ(sm2_error_text(at_infinity.error()), "cannot convert the infinite point to affine");
    // a key off the curve (the hexadecimal reader does not test it) is refused before any draw
    Bytes off_point = sm2_encode_point(key.public_key.point, false);
    off_point.back() ^= 1;
    const Sm2PublicKey off_curve = *sm2_public_key_from_hex(codec::hex_encode(off_point));
    EXPECT_EQ(sm2_encrypt(off_curve, hex("01"), false, true).error(), Sm2ErrorKind::InvalidPublicKey);
    EXPECT_EQ(sm2_encrypt_der(off_curve, hex("01")).error(), Sm2ErrorKind::InvalidPublicKey);

    // The lengths are chosen around 97, the size of uncompressed C1 plus C3. The three ciphertexts
    // have 137, 105 and 75 bytes, so the 105-byte one is long enough to be read as uncompressed
    // and fails on its C1 prefix, while the 75-byte one fails on length first.
    const Bytes uncompressed = *sm2_encrypt(key.public_key, Bytes(40, 7), false, true);
    const Bytes compressed = *sm2_encrypt(key.public_key, Bytes(40, 7), true, true);
    const Bytes short_compressed = *sm2_encrypt(key.public_key, Bytes(10, 7), true, true);
    // Takes the bytes by value, so the shared ciphertext stays intact for the other cases.
    auto flipped = [](Bytes b, std::size_t at) {
        b[at] ^= 1;
        return b;
    };
    // Byte 32 is the last byte of x after the one-byte prefix. About half of all field elements
    // give no square root, so stepping this byte soon finds such an x; the error kind is tested so
    // that no other failure ends the search.
    Bytes no_root = compressed;
    for (std::uint8_t t = 0;; ++t) {  // an x with no point on the curve
        no_root[32] = t;
        auto p = sm2_decode_point(std::span(no_root).first(33));
        if (!p && p.error() == Sm2ErrorKind::FieldSqrt) break;
    }
    // The text is checked beside the error kind, so a change in either one shows.
    struct Case {
        const char* name;
        Bytes c;
        bool compressed;
        Sm2ErrorKind error;
        const char* text;
    };
    // Offsets in the uncompressed C1 C3 C2 form: C1 takes bytes 0 to 64, C3 bytes 65 to 96, C2
    // bytes 97 to 136. Hence 64 hits the end of y, 70 falls in C3 and 110 in C2.
    const Case cases[] = {
        {"exactly C1 and C3", Bytes(uncompressed.begin(), uncompressed.begin() + 97), false,
         Sm2ErrorKind::InvalidCiphertext, "invalid ciphertext"},
        {"uncompressed read as compressed", uncompressed, true, Sm2ErrorKind::InvalidPublicKey, "invalid public key"},
        {"compressed read as uncompressed", compressed, false, Sm2ErrorKind::InvalidPublicKey, "invalid public key"},
        {"short compressed read as uncompressed", short_compressed, false, Sm2ErrorKind::InvalidCiphertext,
         "invalid ciphertext"},
        {"C1 without a root", no_root, true, Sm2ErrorKind::FieldSqrt, "field elem sqrt error"},
        {"C1 off the curve", flipped(uncompressed, 64), false, Sm2ErrorKind::CheckPoint, "check point error"},
        {"C3 changed", flipped(uncompressed, 70), false, Sm2ErrorKind::HashMismatch, "hash and cipher not equal"},
        {"C2 changed", flipped(uncompressed, 110), false, Sm2ErrorKind::HashMismatch, "hash and cipher not equal"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto r = sm2_decrypt(key, c.c, c.compressed, true);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error(), c.error);
        EXPECT_EQ(sm2_error_text(r.error()), c.text);
    }
    // the wrong order shows up as a digest mismatch
    EXPECT_EQ(sm2_decrypt(key, uncompressed, false, false).error(), Sm2ErrorKind::HashMismatch);
}

TEST(Sm2Encrypt, DerRecordRules) {
    const Sm2PrivateKey key = example_key();
    auto der = sm2_encrypt_der(key.public_key, bytes_of("record"));
    ASSERT_TRUE(der);
    auto cipher = decode_sm2_cipher_der(*der);
    ASSERT_TRUE(cipher);
    EXPECT_EQ(cipher->c3.size(), 32u);
    // Decoding and encoding again must give identical bytes; the cases below rely on that, since
    // their records differ from a valid one only by the change made.
    EXPECT_EQ(to_hex(*encode_sm2_cipher_der(*cipher)), to_hex(*der));

    // Changes a copy of the decoded record and encodes it again. The encoder does not enforce the
    // length of c3 or c2, which lets the malformed records reach decryption.
    auto with = [&](auto change) {
        Cipher c = *cipher;
        change(c);
        return *encode_sm2_cipher_der(c);
    };
    struct Case {
        const char* name;
        Bytes der;
        Sm2ErrorKind error;
    };
    // "3003020101" is a SEQUENCE with a single INTEGER, so it fails as a record. A c3 of the wrong
    // length still parses and is reported as a digest mismatch instead.
    const Case cases[] = {
        {"not DER", hex("3003020101"), Sm2ErrorKind::InvalidDer},
        {"c3 of 31 bytes", with([](Cipher& c) { c.c3.pop_back(); }), Sm2ErrorKind::HashMismatch},
        {"c3 of 33 bytes", with([](Cipher& c) { c.c3.push_back(0); }), Sm2ErrorKind::HashMismatch},
        {"empty c2", with([](Cipher& c) { c.c2.clear(); }), Sm2ErrorKind::InvalidCiphertext},
        {"y changed", with([](Cipher& c) { c.y.back() ^= 1; }), Sm2ErrorKind::CheckPoint},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto r = sm2_decrypt_der(key, c.der);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error(), c.error);
    }
    EXPECT_EQ(sm2_error_text(Sm2ErrorKind::InvalidDer), "invalid der");
    // the decoder names the failing field
    auto bad = decode_sm2_cipher_der(hex("3006 020101 020101"));
    ASSERT_FALSE(bad);
    EXPECT_NE(bad.error().description().find("Cipher.c3"), std::string::npos) << bad.error().description();
    // a coordinate with its top bit set is written with a leading zero (33 bytes) and still reads
    for (int i = 0; i < 16; ++i) {
        auto c = decode_sm2_cipher_der(*sm2_encrypt_der(key.public_key, bytes_of("x")));
        if (c->x.size() != 33) continue;
        EXPECT_EQ(c->x[0], 0);
        EXPECT_TRUE(sm2_decrypt_der(key, *encode_sm2_cipher_der(*c)));
        break;
    }
}

}  // namespace
