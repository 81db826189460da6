// Public-key blobs to and from SubjectPublicKeyInfo, cross-checked with OpenSSL. RSA moduli are chosen
// numbers made into keys with EVP_PKEY_fromdata, so no large key is generated.

#include <gtest/gtest.h>

#include <cstring>
#include <memory>

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/obj_mac.h>
#include <openssl/param_build.h>
#include <openssl/x509.h>

#include "codec/base64.hpp"
#include "sm2_peers.hpp"
#include "vekta/crypto/public_key_blob.hpp"

namespace {

using namespace vekta;
using sm2_peers::Pkey;

// Checks the conversions between fixed-size ECC and RSA public-key blobs and DER or Base64
// SubjectPublicKeyInfo, with OpenSSL's output as the reference. The helpers build the inputs:
// `rsa_spki` turns a number from `modulus_of` into DER, and `sm2_point` gives coordinates that
// `ecc_blob` places in a blob. The tests convert one way, compare bytes, then convert back, so a
// layout error can't hide behind its own inverse. The refusal tests pin error texts, whole or by
// their start.
struct BnFree {
    void operator()(BIGNUM* bn) const { BN_free(bn); }
};
using Bn = std::unique_ptr<BIGNUM, BnFree>;

// The SPKI DER of the RSA key (n, e) as OpenSSL writes it.
codec::Bytes rsa_spki(const BIGNUM* n, unsigned long e_value) {
    Bn e(BN_new());
    BN_set_word(e.get(), e_value);
    // The builder keeps pointers to the BIGNUMs and copies them out in OSSL_PARAM_BLD_to_param, so
    // `n` and `e` must stay alive until that call. A temporary from `modulus_of` passed as the
    // argument does: it lives to the end of the caller's full expression.
    std::unique_ptr<OSSL_PARAM_BLD, decltype(&OSSL_PARAM_BLD_free)> bld(OSSL_PARAM_BLD_new(), OSSL_PARAM_BLD_free);
    OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_N, n);
    OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_E, e.get());
    std::unique_ptr<OSSL_PARAM, decltype(&OSSL_PARAM_free)> params(OSSL_PARAM_BLD_to_param(bld.get()), OSSL_PARAM_free);
    std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)> ctx(EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr),
                                                                    EVP_PKEY_CTX_free);
    EVP_PKEY* key = nullptr;
    // EXPECT rather than ASSERT, because ASSERT returns without a value and won't compile in a
    // function that returns bytes.
    EXPECT_EQ(EVP_PKEY_fromdata_init(ctx.get()), 1);
    EXPECT_EQ(EVP_PKEY_fromdata(ctx.get(), &key, EVP_PKEY_PUBLIC_KEY, params.get()), 1);
    Pkey owned(key);
    // With a null `der`, i2d_PUBKEY allocates the buffer itself, so the bytes are copied out
    // before OPENSSL_free releases it.
    unsigned char* der = nullptr;
    const int size = i2d_PUBKEY(key, &der);
    codec::Bytes out(der, der + size);
    OPENSSL_free(der);
    return out;
}

// An odd modulus of exactly `bits` bits: the top bit, the low bit and a pattern between.
Bn modulus_of(int bits) {
    Bn n(BN_new());
    BN_set_bit(n.get(), bits - 1);
    // The pattern stays below the top bit and so can't change the length: 16 bits sets bits 15, 0,
    // 7 and 14, giving 0xC081.
    for (int bit = 0; bit < bits - 1; bit += 7) BN_set_bit(n.get(), bit);
    BN_set_bit(n.get(), 0);
    return n;
}

// The SM2 point k·G as 32-byte x and y, by OpenSSL.
std::pair<codec::Bytes, codec::Bytes> sm2_point(unsigned long k) {
    std::unique_ptr<EC_GROUP, decltype(&EC_GROUP_free)> group(EC_GROUP_new_by_curve_name(NID_sm2), EC_GROUP_free);
    std::unique_ptr<EC_POINT, decltype(&EC_POINT_free)> point(EC_POINT_new(group.get()), EC_POINT_free);
    Bn scalar(BN_new());
    BN_set_word(scalar.get(), k);
    EC_POINT_mul(group.get(), point.get(), scalar.get(), nullptr, nullptr, nullptr);
    Bn x(BN_new()), y(BN_new());
    EC_POINT_get_affine_coordinates(group.get(), point.get(), x.get(), y.get(), nullptr);
    codec::Bytes xb(32), yb(32);
    // BN_bn2binpad fills up with leading zeros. BN_bn2bin would write 31 bytes for a coordinate
    // with a zero top byte and shift it by one place.
    BN_bn2binpad(x.get(), xb.data(), 32);
    BN_bn2binpad(y.get(), yb.data(), 32);
    return {xb, yb};
}

// The coordinate fields are 64 bytes wide and a 256-bit value sits at the low end, so the copies
// start at 32 and `blob{}` leaves the upper half zero. Both arguments must hold at least 32 bytes.
ECCPUBLICKEYBLOB ecc_blob(const codec::Bytes& x, const codec::Bytes& y) {
    ECCPUBLICKEYBLOB blob{};
    blob.BitLen = 256;
    std::memcpy(blob.XCoordinate + 32, x.data(), 32);
    std::memcpy(blob.YCoordinate + 32, y.data(), 32);
    return blob;
}

const std::uint8_t* raw(const auto& blob) { return reinterpret_cast<const std::uint8_t*>(&blob); }
template <class Blob>
bool same(const Blob& a, const Blob& b) {
    // Compares the unused leading bytes of the fields too, so a stray byte there counts as a
    // difference.
    return std::memcmp(&a, &b, sizeof(Blob)) == 0;
}

TEST(EccPublicKeyBlob, ToSpkiReadsOnlyTheLow32BytesOfEachCoordinate) {
    const auto [x, y] = sm2_point(7);
    const auto clean = ecc_blob(x, y);
    auto spki = ecc_public_key_blob_to_spki(clean);
    ASSERT_TRUE(spki) << spki.error().display();
    EXPECT_EQ(*spki, sm2_peers::spki_of([&] {
                  codec::Bytes point{0x04};
                  point.insert(point.end(), x.begin(), x.end());
                  point.insert(point.end(), y.begin(), y.end());
                  return point;
              }()));
    EXPECT_NE(sm2_peers::openssl_public_key(*spki), nullptr);

    // Garbage in the upper halves and a BitLen of 0 must give the same DER: this direction neither
    // checks BitLen nor reads those bytes.
    auto junk = clean;
    junk.BitLen = 0;
    std::memset(junk.XCoordinate, 0xee, 32);
    std::memset(junk.YCoordinate, 0x11, 32);
    EXPECT_EQ(*ecc_public_key_blob_to_spki(junk), *spki);

    // And back: BitLen 256 and zero above the coordinates.
    auto back = spki_to_ecc_public_key_blob(*spki);
    ASSERT_TRUE(back);
    EXPECT_EQ(std::memcmp(raw(*back), raw(clean), sizeof(clean)), 0);
    EXPECT_TRUE(same(*ecc_public_key_blob_from_base64(*ecc_public_key_blob_to_base64(clean)), *back));
}

TEST(EccPublicKeyBlob, LeadingZeroInXRoundTrips) {
    // Walks k upward until x has a zero top byte, which about one point in 256 has. Code that
    // stored x at its minimal length would lose that byte.
    unsigned long k = 2;
    auto point = sm2_point(k);
    while (point.first[0] != 0) point = sm2_point(++k);
    const auto blob = ecc_blob(point.first, point.second);
    // BitLen takes 4 bytes and the unused half of x another 32, so offset 36 is the first byte of
    // x itself.
    EXPECT_EQ(raw(blob)[36], 0);
    auto spki = ecc_public_key_blob_to_spki(blob);
    ASSERT_TRUE(spki);
    auto back = spki_to_ecc_public_key_blob(*spki);
    ASSERT_TRUE(back);
    EXPECT_EQ(std::memcmp(raw(*back), raw(blob), sizeof(blob)), 0);
}

TEST(EccPublicKeyBlob, Refusals) {
    auto [x, y] = sm2_point(3);
    // Flipping the low bit of y takes the point off the curve while both coordinates keep their
    // length, so the refusal comes from the point check.
    y[31] ^= 1;
    auto off = ecc_public_key_blob_to_spki(ecc_blob(x, y));
    ASSERT_FALSE(off);
    EXPECT_TRUE(off.error().display().starts_with("Invalid parameter: SM2 公钥点无效: ")) << off.error().display();

    const auto spki = *ecc_public_key_blob_to_spki(ecc_blob(sm2_point(3).first, sm2_point(3).second));
    auto text = codec::base64_encode(spki);
    text.pop_back();  // 91 bytes end in one "="
    EXPECT_EQ(ecc_public_key_blob_from_base64(text).error().display(), "Invalid parameter: 公钥 base64 解码失败");
    const auto rsa = rsa_spki(modulus_of(1024).get(), 65537);
    EXPECT_TRUE(spki_to_ecc_public_key_blob(rsa).error().display().starts_with("Invalid parameter: SPKI DER 解码失败: "));
}

// The result is big-endian and right-aligned: 0x0102 ends up as 0x01 at index 30 and 0x02 at index
// 31. Thirty-three bytes of 0x01 have no leading zero to drop, so that number can't fit and is
// refused.
TEST(EccPublicKeyBlob, CoordinateBytes) {
    EXPECT_EQ(coordinate_to_32_bytes(crypto::BigInt::from_u64(0x0102))->at(31), 0x02);
    EXPECT_EQ(coordinate_to_32_bytes(crypto::BigInt::from_u64(0x0102))->at(30), 0x01);
    const codec::Bytes big(33, 0x01);
    EXPECT_EQ(coordinate_to_32_bytes(crypto::BigInt::from_bytes(big)).error().display(),
              "Invalid parameter: SM2 公钥坐标超长（不应发生）");
}

TEST(RsaPublicKeyBlob, LayoutsAndRoundTrips) {
    struct Case {
        int bits;
        std::size_t first_used;  // offset of n's first byte in the blob
    };
    // The modulus ends at offset 264 whatever its size, so 256 bytes start at 264 - 256 = 8 and
    // 128 bytes at 264 - 128 = 136. For 2048 bits the zero check below covers an empty range.
    for (const auto c : {Case{2048, 8}, Case{1024, 136}}) {
        SCOPED_TRACE(c.bits);
        const auto n = modulus_of(c.bits);
        const auto spki = rsa_spki(n.get(), 65537);
        auto blob = der_to_rsa_public_key_blob(spki);
        ASSERT_TRUE(blob) << blob.error().display();
        EXPECT_EQ(blob->AlgID, 0x00010000u);
        EXPECT_EQ(blob->BitLen, static_cast<ULONG>(c.bits));
        const auto* bytes = raw(*blob);
        EXPECT_TRUE(std::all_of(bytes + 8, bytes + c.first_used, [](std::uint8_t b) { return b == 0; }));
        codec::Bytes modulus(static_cast<std::size_t>(c.bits / 8));
        BN_bn2bin(n.get(), modulus.data());
        EXPECT_EQ(codec::Bytes(bytes + c.first_used, bytes + 264), modulus);
        // The exponent fills the last four bytes, big-endian: 65537 is 00 01 00 01.
        EXPECT_EQ(codec::Bytes(bytes + 264, bytes + 268), (codec::Bytes{0x00, 0x01, 0x00, 0x01}));

        auto der = rsa_public_key_blob_to_der(*blob);
        ASSERT_TRUE(der) << der.error().display();
        EXPECT_EQ(*der, spki);
        EXPECT_EQ(codec::base64_decode(*rsa_public_key_blob_to_base64(*blob)).value(), spki);
    }
}

// The two directions accept the same keys: a modulus of any length the DER side takes gives a blob
// whose BitLen counts whole bytes (2047 bits give 2048), which reads back to the same DER and blob.
// Every bit length of the first and last two bytes; between them every byte length, the bits short
// of whole bytes going round all eight counts.
TEST(RsaPublicKeyBlob, EveryModulusLengthRoundTrips) {
    std::vector<int> lengths;
    for (int bits = 1; bits <= 16; ++bits) lengths.push_back(bits);
    for (int bytes = 3; bytes <= 254; ++bytes) lengths.push_back(bytes * 8 - bytes % 8);
    for (int bits = 2033; bits <= 2048; ++bits) lengths.push_back(bits);
    for (const int bits : lengths) {
        SCOPED_TRACE(bits);
        const auto spki = rsa_spki(modulus_of(bits).get(), 65537);
        auto blob = der_to_rsa_public_key_blob(spki);
        ASSERT_TRUE(blob) << blob.error().display();
        // For example, 21 bits take 3 bytes, so BitLen is (21 + 7) / 8 * 8 = 24. The exact count
        // is lost, but the DER integer depends on the value alone.
        EXPECT_EQ(blob->BitLen, static_cast<ULONG>((bits + 7) / 8 * 8));
        auto der = rsa_public_key_blob_to_der(*blob);
        ASSERT_TRUE(der) << der.error().display();
        EXPECT_EQ(*der, spki);
        EXPECT_TRUE(same(*der_to_rsa_public_key_blob(*der), *blob));
    }
}

TEST(RsaPublicKeyBlob, Pkcs1IsReadToo) {
    const auto n = modulus_of(1024);
    const auto spki = rsa_spki(n.get(), 3);
    // d2i_PUBKEY advances the pointer it is given, so it gets a copy.
    const unsigned char* at = spki.data();
    Pkey key(d2i_PUBKEY(nullptr, &at, static_cast<long>(spki.size())));
    unsigned char* pkcs1 = nullptr;
    const int size = i2d_PublicKey(key.get(), &pkcs1);
    const codec::Bytes der(pkcs1, pkcs1 + size);
    OPENSSL_free(pkcs1);
    auto blob = der_to_rsa_public_key_blob(der);
    ASSERT_TRUE(blob) << blob.error().display();
    EXPECT_EQ(blob->PublicExponent[3], 3);
    // The blob doesn't record which form it was read from: PKCS#1 goes in and SubjectPublicKeyInfo
    // comes out.
    EXPECT_EQ(*rsa_public_key_blob_to_der(*blob), spki);
    EXPECT_TRUE(same(*rsa_public_key_blob_from_base64(codec::base64_encode(der)), *blob));
}

TEST(RsaPublicKeyBlob, Refusals) {
    const auto spki = rsa_spki(modulus_of(2048).get(), 65537);
    auto blob = *der_to_rsa_public_key_blob(spki);
    // Zero, not a multiple of 8, more than the 256-byte field holds, and less than one byte.
    for (const ULONG bits : {0u, 2047u, 2056u, 4u}) {
        auto bad = blob;
        bad.BitLen = bits;
        EXPECT_EQ(rsa_public_key_blob_to_der(bad).error().display(),
                  fmt::format("Invalid parameter: RSA BitLen 无效: {}", bits));
    }
    EXPECT_EQ(der_to_rsa_public_key_blob(rsa_spki(modulus_of(4096).get(), 65537)).error().display(),
              "Invalid parameter: RSA 模数过长: 512 字节");
    // 0x10000000001 needs 41 bits, hence 6 bytes, and the exponent field has 4.
    EXPECT_EQ(der_to_rsa_public_key_blob(rsa_spki(modulus_of(1024).get(), 0x10000000001ul)).error().display(),
              "Invalid parameter: RSA 公开指数过长: 6 字节");


    // A key whose Base64 ends in padding, without its last "=".
    std::string text;
    // Base64 is padded when the DER length is no multiple of three, and each step adds a byte:
    // 1024 bits give 162 bytes and no "=", 1032 bits give 163 and stop the loop.
    for (int bits = 1024; text.empty() || text.back() != '='; bits += 8) {
        text = codec::base64_encode(rsa_spki(modulus_of(bits).get(), 65537));
    }
    text.pop_back();
    EXPECT_EQ(rsa_public_key_blob_from_base64(text).error().display(), "Invalid parameter: 公钥 base64 解码失败");
    EXPECT_TRUE(der_to_rsa_public_key_blob(codec::Bytes{0x30, 0x00})
                    .error()
                    .display()
                    .starts_with("Invalid parameter: RSA 公钥 DER 解码失败: "));
    // An SM2 key is no RSA key.
    const auto [x, y] = sm2_point(5);
    EXPECT_FALSE(der_to_rsa_public_key_blob(*ecc_public_key_blob_to_spki(ecc_blob(x, y))));
}

}  // namespace
