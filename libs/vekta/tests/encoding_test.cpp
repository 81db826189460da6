// The signature and cipher blobs against their standard forms: layouts byte by byte, the refusals with
// their texts, and OpenSSL reading what we write (and we what it writes).

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "codec/hex.hpp"
#include "crypto/sm2/key.hpp"
#include "crypto/sm2/za.hpp"
#include "sm2_peers.hpp"
#include "sm2_vectors.hpp"
#include "vekta/crypto/encoding.hpp"

namespace {

using namespace vekta;
using codec::Bytes;
using crypto::sm2::PointForm;

Bytes hex(std::string_view text) {
    return codec::hex_decode(text).value();
}

// Lets an expected layout be read from left to right. An inner `{0x00}` is a one-byte part holding
// 0, not a length.
Bytes cat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const auto& part : parts) out.insert(out.end(), part.begin(), part.end());
    return out;
}

Bytes zeros(std::size_t n) {
    return Bytes(n, 0);
}

// The sample key on OpenSSL's side.
sm2_peers::Pkey sample_key() {
    // The scalar travels through our PKCS#8 writer, so OpenSSL also has to accept that encoding
    // before any test using the key can pass.
    auto key = crypto::sm2::private_key_from_bytes(hex(sm2_vectors::kD)).value();
    const auto pkcs8 = crypto::sm2::pkcs8_private_key_to_der(key).value();
    return sm2_peers::openssl_private_key(pkcs8);
}

// The sample ciphertext, C1 ‖ C3 ‖ C2 with C1 uncompressed.
Bytes sample_raw() {
    // 65 bytes of C1, 32 of C3 and 19 of C2 give 116 bytes.
    return cat({hex(sm2_vectors::kC1), hex(sm2_vectors::kC3), hex(sm2_vectors::kC2)});
}

// Returns a marker on success, so a comparison with an expected message fails readably and
// `error()` is not called on a good result.
std::string failure(const UkeyResult<CipherBlob>& result) {
    return result ? std::string("<ok>") : result.error().display();
}

// Both converters use only the lower 32 bytes of each 64-byte half. The DER writer refuses r or s
// when it is 0 or reaches n; the raw writer copies whatever is there.
TEST(SignatureBlob, ToDerChecksTheRangeAndToRawCopies) {
    const Bytes r = hex(sm2_vectors::kR), s = hex(sm2_vectors::kS);
    struct Case {
        std::string_view name;
        Bytes r_field, s_field;  // the blob's two 64-byte halves
        std::string_view error;  // empty: accepted
    };
    const Case kCases[] = {
        {"sample signature", cat({zeros(32), r}), cat({zeros(32), s}), ""},
        {"upper halves ignored", cat({Bytes(32, 0xAB), r}), cat({Bytes(32, 0xCD), s}), ""},
        {"zero r", zeros(64), cat({zeros(32), s}), "Invalid parameter: 签名值非法: invalid signature: r is out of range"},
        {"zero s", cat({zeros(32), r}), zeros(64), "Invalid parameter: 签名值非法: invalid signature: s is out of range"},
        {"r = n", cat({zeros(32), hex(sm2_vectors::kN)}), cat({zeros(32), s}),
         "Invalid parameter: 签名值非法: invalid signature: r is out of range"},
    };
    const auto key = sample_key();
    const std::string_view id = crypto::sm2::kDefaultUid;
    const std::string_view message = sm2_vectors::kMessage;
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.name);
        ECCSIGNATUREBLOB blob{};
        std::copy(c.r_field.begin(), c.r_field.end(), blob.r);
        std::copy(c.s_field.begin(), c.s_field.end(), blob.s);

        // This runs for the refused rows too: zero r and r = n must still come through raw
        // unchanged.
        const auto raw = signature_blob_to_raw(blob);
        // Bytes 32 to 63 of each half, r first. The 0xAB and 0xCD filler must not show up.
        EXPECT_EQ(Bytes(raw.begin(), raw.end()), cat({Bytes(c.r_field.begin() + 32, c.r_field.end()),
                                                     Bytes(c.s_field.begin() + 32, c.s_field.end())}));
        auto der = signature_blob_to_der(blob);
        if (!c.error.empty()) {
            ASSERT_FALSE(der);
            EXPECT_EQ(der.error().display(), c.error);
            continue;
        }
        ASSERT_TRUE(der) << der.error().display();
        // Expected from the sample r and s rather than from the row's fields, so the row with
        // filled upper halves has to give the same DER.
        EXPECT_EQ(*der, sm2_peers::der_signature(sm2_peers::integer_content(r), sm2_peers::integer_content(s)));
        // A signature check by OpenSSL catches r and s being swapped or cut, which a comparison
        // with our own expectation might share.
        EXPECT_TRUE(sm2_peers::openssl_verify(key.get(), {reinterpret_cast<const std::uint8_t*>(id.data()), id.size()},
                                              {reinterpret_cast<const std::uint8_t*>(message.data()), message.size()},
                                              *der));
    }
}

// Each INTEGER is stripped of its sign byte and set against the right end of a 64-byte field.
// Range is not checked in this direction, unlike in `signature_blob_to_der`; refused are broken
// DER, negative numbers and values wider than 32 bytes.
TEST(SignatureBlob, FromDerRightAlignsAndRefusesWhatItCannotWrite) {
    const Bytes r = hex(sm2_vectors::kR);  // top bit set: its INTEGER has a leading 00
    const Bytes s = hex(sm2_vectors::kS);
    // 0x42 has its top bit clear, so these 31 bytes are a valid positive INTEGER without a leading
    // 00.
    const Bytes short_r = Bytes(31, 0x42);
    const Bytes n = hex(sm2_vectors::kN);
    struct Case {
        std::string_view name;
        Bytes der;
        std::optional<Bytes> r_field;  // empty: refused with "DER 解码失败"
    };
    // Worked through: a 31-byte r lands after 33 zeros, and a leading 00 disappears, leaving 32
    // zeros and 32 bytes. 01 followed by r is r + 2^256 and does not fit. The "not DER" row
    // announces 3 content bytes and holds 2.
    const Case kCases[] = {
        {"leading 00", sm2_peers::der_signature(cat({{0x00}, r}), cat({{0x00}, s})), cat({zeros(32), r})},
        {"31-byte r", sm2_peers::der_signature(short_r, cat({{0x00}, s})), cat({zeros(33), short_r})},
        // Out-of-range values are the token's to refuse.
        {"zero r", sm2_peers::der_signature(Bytes{0x00}, cat({{0x00}, s})), zeros(64)},
        {"r = n", sm2_peers::der_signature(cat({{0x00}, n}), cat({{0x00}, s})), cat({zeros(32), n})},
        // r = −r0 and r0 + 2^256 would reach the token as r0.
        {"negative r", sm2_peers::der_signature(r, cat({{0x00}, s})), std::nullopt},
        {"negative s", sm2_peers::der_signature(cat({{0x00}, r}), s), std::nullopt},
        {"33-byte r", sm2_peers::der_signature(cat({{0x01}, r}), cat({{0x00}, s})), std::nullopt},
        {"not DER", Bytes{0x30, 0x03, 0x02, 0x01}, std::nullopt},
        {"non-minimal INTEGER", sm2_peers::der_signature(cat({{0x00, 0x00}, r}), cat({{0x00}, s})), std::nullopt},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.name);
        auto blob = signature_blob_from_der(c.der);
        if (!c.r_field) {
            ASSERT_FALSE(blob);
            EXPECT_EQ(blob.error().display(), "Invalid parameter: DER 解码失败");
            continue;
        }
        ASSERT_TRUE(blob) << blob.error().display();
        EXPECT_EQ(Bytes(blob->r, blob->r + 64), *c.r_field);
        // The accepted rows share the sample s, so one expectation serves them and shows that an
        // odd r does not disturb its neighbour.
        EXPECT_EQ(Bytes(blob->s, blob->s + 64), cat({zeros(32), s}));
    }
}

TEST(SignatureBlob, FromRawTakesExactly64Bytes) {
    const Bytes raw = cat({hex(sm2_vectors::kR), hex(sm2_vectors::kS)});
    auto blob = signature_blob_from_raw(raw);
    ASSERT_TRUE(blob);
    // Raw bytes 0 to 31 go to the lower half of `r` and 32 to 63 to the lower half of `s`, with
    // zeros in front.
    EXPECT_EQ(Bytes(blob->r, blob->r + 64), cat({zeros(32), hex(sm2_vectors::kR)}));
    EXPECT_EQ(Bytes(blob->s, blob->s + 64), cat({zeros(32), hex(sm2_vectors::kS)}));
    // One byte short, one byte long and nothing at all; the message repeats the actual size.
    for (const std::size_t size : {63, 65, 0}) {
        auto refused = signature_blob_from_raw(Bytes(size, 1));
        ASSERT_FALSE(refused);
        EXPECT_EQ(refused.error().display(), fmt::format("Invalid parameter: raw 签名长度需为 64 字节，实际 {}", size));
    }
}

// Offsets in the blob: x field 0, y field 64, hash 128, CipherLen 160, C2 from 164. Coordinates
// fill the lower half of their 64-byte fields, and one zero byte follows C2, so the size is 165
// plus the length of C2, here 184.
TEST(CipherBlob, LayoutOfABuiltBlob) {
    auto blob = cipher_blob_from_raw(sample_raw());
    ASSERT_TRUE(blob) << failure(blob);
    // C1 starts with its form byte, which the blob does not store. That is why x is taken from
    // index 1 and y from index 33.
    const Bytes c1 = hex(sm2_vectors::kC1), c3 = hex(sm2_vectors::kC3), c2 = hex(sm2_vectors::kC2);
    // `{19, 0, 0, 0}` is CipherLen as a little-endian 32-bit number.
    const Bytes expected = cat({zeros(32), Bytes(c1.begin() + 1, c1.begin() + 33), zeros(32),
                                Bytes(c1.begin() + 33, c1.end()), c3, Bytes{19, 0, 0, 0}, c2, Bytes{0}});
    EXPECT_EQ(blob->bytes, expected);
    EXPECT_EQ(blob->c2_length, 19u);
}

// For a blob as a token writes it, raw and back gives the same bytes, and DER is what OpenSSL decrypts.
TEST(CipherBlob, RoundTripsThroughBothRawFormsAndOpenSsl) {
    const Bytes blob = cipher_blob_from_raw(sample_raw()).value().bytes;
    const std::size_t n = hex(sm2_vectors::kC2).size();
    for (const auto form : {PointForm::Uncompressed, PointForm::Compressed}) {
        SCOPED_TRACE(form == PointForm::Compressed ? "compressed" : "uncompressed");
        auto raw = cipher_blob_to_raw(blob, n, form);
        ASSERT_TRUE(raw) << raw.error().display();
        // Compressed C1 is 33 bytes and uncompressed 65; with the 32 bytes of C3 that makes 65 or
        // 97 ahead of C2.
        EXPECT_EQ(raw->size(), (form == PointForm::Compressed ? 65u : 97u) + n);
        if (form == PointForm::Uncompressed) {
            EXPECT_EQ(*raw, sample_raw());
        }
        // For the compressed form y has to be worked out again from x and the parity in the
        // prefix, so equal blobs prove the recovery as well.
        auto back = cipher_blob_from_raw(*raw);
        ASSERT_TRUE(back) << failure(back);
        EXPECT_EQ(back->bytes, blob);
    }

    const auto key = sample_key();
    auto der = cipher_blob_to_der(blob, n);
    ASSERT_TRUE(der) << der.error().display();
    // The last argument picks the direction: false decrypts, true encrypts.
    const auto plain = sm2_peers::openssl_crypt(key.get(), *der, false);
    ASSERT_TRUE(plain);
    EXPECT_EQ(std::string(plain->begin(), plain->end()), sm2_vectors::kPlaintext);

    // OpenSSL's own ciphertext reads into a blob that gives back its DER unchanged.
    const Bytes message(100, 0x5A);
    const auto theirs = sm2_peers::openssl_crypt(key.get(), message, true);
    ASSERT_TRUE(theirs);
    auto read = cipher_blob_from_der(*theirs);
    ASSERT_TRUE(read) << failure(read);
    EXPECT_EQ(read->c2_length, message.size());
    // DER allows one encoding for a given set of values, so byte equality is a fair demand even on
    // another writer's output.
    EXPECT_EQ(cipher_blob_to_der(read->bytes, read->c2_length).value(), *theirs);
}

TEST(CipherBlob, RawInputRefusals) {
    const Bytes raw = sample_raw();  // 97 + 19 bytes
    // C1 and C3 complete, C2 absent: the longest uncompressed input that must still be refused.
    const Bytes header(raw.begin(), raw.begin() + 97);
    // The same ciphertext with a 33-byte C1, 84 bytes in all, from which the rows cut 65 and 66.
    const Bytes compressed = cipher_blob_to_raw(cipher_blob_from_raw(raw).value().bytes, 19, PointForm::Compressed).value();
    struct Case {
        std::string_view name;
        Bytes input;
        std::string_view error;        // empty: accepted
        // For one byte of C2 this is 164 + 1 + 1 = 166, whichever form C1 came in.
        std::size_t blob_size = 0;
    };
    const Case kCases[] = {
        {"97 bytes, no C2", header, "Invalid parameter: Raw 解码失败: invalid ciphertext: ciphertext too short"},
        {"98 bytes", cat({header, {0x77}}), "", 166},
        {"compressed, 65 bytes", Bytes(compressed.begin(), compressed.begin() + 65),
         "Invalid parameter: Raw 解码失败: invalid ciphertext: ciphertext too short"},
        {"compressed, 66 bytes", Bytes(compressed.begin(), compressed.begin() + 66), "", 166},
        {"prefix 05", cat({{0x05}, Bytes(raw.begin() + 1, raw.end())}),
         "Invalid parameter: Raw 解码失败: invalid ciphertext: invalid C1 prefix"},
        {"empty", Bytes{}, "Invalid parameter: Raw 解码失败: invalid ciphertext: ciphertext too short"},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.name);
        auto blob = cipher_blob_from_raw(c.input);
        if (!c.error.empty()) {
            EXPECT_EQ(failure(blob), c.error);
            continue;
        }
        ASSERT_TRUE(blob) << failure(blob);
        EXPECT_EQ(blob->bytes.size(), c.blob_size);
        // Both accepted rows carry a single C2 byte.
        EXPECT_EQ(blob->c2_length, 1u);
    }
}

TEST(CipherBlob, DerInputAndTheHashField) {
    const auto sample = cipher_blob_to_ciphertext(cipher_blob_from_raw(sample_raw()).value().bytes, 19);
    // Re-encodes the sample with another hash through the record writer, which does not hold C3 to
    // 32 bytes, so the reader's own length rule is what gets tested.
    auto with_c3 = [&](Bytes c3) {
        auto cipher = sample;
        cipher.c3 = std::move(c3);
        return crypto::sm2::cipher_record_to_der(cipher).value();
    };
    // Raising y by one while keeping x takes the point off the curve but leaves the DER well
    // formed.
    auto off_curve = sample;
    off_curve.y = off_curve.y + crypto::BigInt::from_u64(1);

    auto long_c3 = cipher_blob_from_der(with_c3(Bytes(33, 0x11)));
    EXPECT_EQ(failure(long_c3), "Invalid parameter: c3 长度需 <= 32，实际 33");

    auto short_c3 = cipher_blob_from_der(with_c3(Bytes(20, 0x11)));
    ASSERT_TRUE(short_c3) << failure(short_c3);
    // A short hash is set against the left end of its field: 20 bytes, then 12 zeros. The integers
    // of this format go the other way, to the right end.
    EXPECT_EQ(Bytes(short_c3->bytes.begin() + 128, short_c3->bytes.begin() + 160), cat({Bytes(20, 0x11), zeros(12)}));

    auto bad_point = cipher_blob_from_der(crypto::sm2::cipher_record_to_der(off_curve).value());
    ASSERT_FALSE(bad_point);
    // The tail of the message is left open; it gives the reason from the point check.
    EXPECT_TRUE(failure(bad_point).starts_with("Invalid parameter: DER 解码失败: invalid ciphertext: invalid C1: "))
        << failure(bad_point);
    EXPECT_TRUE(failure(cipher_blob_from_der(Bytes{0x30, 0x00})).starts_with("Invalid parameter: DER 解码失败: "));

    // An empty C2 still builds the smallest blob.
    auto empty_c2 = sample;
    // The raw reader refuses an empty C2, but the builder takes it: 164 bytes of header plus the
    // closing zero give 165.
    empty_c2.c2.clear();
    auto smallest = build_ecc_cipher_blob(empty_c2);
    ASSERT_TRUE(smallest);
    EXPECT_EQ(smallest->bytes.size(), 165u);
    EXPECT_EQ(smallest->c2_length, 0u);
}

// The C2 read is the smallest of the limit, CipherLen and the bytes that follow offset 164. A
// length field larger than the buffer must shorten the read, not run past its end.
TEST(CipherBlob, ReadingTakesTheLimitTheCipherLenAndTheBuffer) {
    Bytes blob = cipher_blob_from_raw(sample_raw()).value().bytes;  // CipherLen 19
    const Bytes c2 = hex(sm2_vectors::kC2);
    struct Case {
        std::string_view name;
        std::uint32_t cipher_len;
        std::size_t limit;
        std::size_t buffer;  // bytes of the blob handed over
        std::size_t c2_read;
    };
    // The full blob has 184 bytes, so 20 lie after the header: 19 of C2 and the closing zero. With
    // CipherLen and limit both 1000 those 20 are returned, the zero included.
    const Case kCases[] = {
        {"limit below CipherLen", 19, 5, blob.size(), 5},
        {"CipherLen below limit", 7, 19, blob.size(), 7},
        {"CipherLen 0", 0, 19, blob.size(), 0},
        {"limit 0", 19, 0, blob.size(), 0},
        {"CipherLen past the buffer", 1000, 1000, blob.size(), 20},
        {"header only", 19, 19, 164, 0},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.name);
        // Works on a copy, so one row's CipherLen does not reach the next.
        Bytes edited = blob;
        // Stores CipherLen low byte first: 1000 becomes e8 03 00 00.
        for (int i = 0; i < 4; ++i) edited[160 + i] = static_cast<std::uint8_t>(c.cipher_len >> (8 * i));
        const auto cipher = cipher_blob_to_ciphertext(codec::ByteView(edited).first(c.buffer), c.limit);
        ASSERT_EQ(cipher.c2.size(), c.c2_read);
        // Compared with the edited buffer because one row reads a byte more than the sample C2
        // has.
        EXPECT_TRUE(std::equal(cipher.c2.begin(), cipher.c2.end(), edited.begin() + 164));
        // Hash and coordinates lie before offset 160, so no length in the table may change them.
        EXPECT_EQ(cipher.c3, hex(sm2_vectors::kC3));
        EXPECT_EQ(cipher.x.magnitude_bytes(), Bytes(edited.begin() + 32, edited.begin() + 64));
    }
}

}  // namespace
