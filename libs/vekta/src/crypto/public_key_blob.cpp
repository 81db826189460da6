/*
 * Converts public keys between the fixed-size SKF blob structs and DER or Base64 text, for SM2 and
 * RSA. Going out, the numbers are taken from the right-hand end of their blob fields, built into a
 * key object and encoded as SubjectPublicKeyInfo. Coming in, the DER is parsed to a key, its
 * numbers are reduced to big-endian bytes and written back right-aligned over zeros. The Base64
 * functions are thin layers over the DER ones, and no state is kept between calls. Failures found
 * here are reported as InvalidParameter with a text naming the step.
 */
#include "vekta/crypto/public_key_blob.hpp"

#include <algorithm>
#include <cstring>
#include <memory>

#include <fmt/format.h>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>
#include <openssl/x509.h>

#include "codec/base64.hpp"
#include "crypto/openssl_error.hpp"
#include "crypto/sm2/key.hpp"

namespace vekta {
namespace {

constexpr ULONG kSgdRsa = 0x00010000;
// An SM2 coordinate is 256 bits, so 32 bytes, while the blob's coordinate fields are wider and
// hold it at their end.
constexpr std::size_t kCoordinateSize = 32;
constexpr std::size_t kEccXEnd = 68;   // x ends at byte 67 of the blob
constexpr std::size_t kEccYEnd = 132;  // y ends at byte 131
// Both limits come from the struct itself, so the bounds checks and offsets below follow its
// declaration.
constexpr std::size_t kMaxRsaModulus = sizeof(RSAPUBLICKEYBLOB::Modulus);
constexpr std::size_t kMaxRsaExponent = sizeof(RSAPUBLICKEYBLOB::PublicExponent);

UkeyError invalid(std::string text) { return UkeyError::invalid_parameter(std::move(text)); }

// OpenSSL's queued error texts, oldest first; the queue is left empty.
std::string openssl_error_text() { return ::crypto::openssl_error("unknown OpenSSL error", ::crypto::OpensslErrors::All); }

// The deleters let unique_ptr release OpenSSL objects through their own free functions, so the
// early error returns below leak nothing.
struct PkeyFree {
    void operator()(EVP_PKEY* key) const noexcept { EVP_PKEY_free(key); }
};
struct BnFree {
    void operator()(BIGNUM* bn) const noexcept { BN_free(bn); }
};
struct BldFree {
    void operator()(OSSL_PARAM_BLD* bld) const noexcept { OSSL_PARAM_BLD_free(bld); }
};
struct ParamFree {
    void operator()(OSSL_PARAM* params) const noexcept { OSSL_PARAM_free(params); }
};
struct CtxFree {
    void operator()(EVP_PKEY_CTX* ctx) const noexcept { EVP_PKEY_CTX_free(ctx); }
};
using Pkey = std::unique_ptr<EVP_PKEY, PkeyFree>;
using Bn = std::unique_ptr<BIGNUM, BnFree>;

// Magnitude bytes without leading zeros (zero as one 00 byte).
codec::Bytes minimal_bytes(const BIGNUM* bn) {
    // BN_num_bytes gives 0 for the number zero, hence the minimum of one byte, which keeps its
    // initial 00.
    codec::Bytes out(static_cast<std::size_t>(std::max(BN_num_bytes(bn), 1)), 0);
    if (!BN_is_zero(bn)) BN_bn2bin(bn, out.data());
    return out;
}

// Copies `value` so that it ends at `end` in `field`, the bytes before it zero.
void right_align(std::uint8_t* field, std::size_t field_size, codec::ByteView value) {
    // The value must not be longer than the field: the unsigned subtraction below would wrap and
    // the copy would land outside it. Callers check the size first. For example, 65537 is 01 00 01
    // and becomes 00 01 00 01 in a 4-byte field.
    std::memset(field, 0, field_size);
    std::memcpy(field + field_size - value.size(), value.data(), value.size());
}

// Builds a public-only RSA key from modulus and exponent. Both numbers stay owned by the caller
// and must live until OSSL_PARAM_BLD_to_param has run, because the builder keeps only pointers to
// them.
UkeyResult<Pkey> rsa_key_from(const BIGNUM* n, const BIGNUM* e) {
    std::unique_ptr<OSSL_PARAM_BLD, BldFree> bld(OSSL_PARAM_BLD_new());
    if (!bld || !OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_N, n) ||
        !OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_E, e)) {
        return tl::unexpected(invalid(fmt::format("RSA 公钥构造失败: {}", openssl_error_text())));
    }
    std::unique_ptr<OSSL_PARAM, ParamFree> params(OSSL_PARAM_BLD_to_param(bld.get()));
    std::unique_ptr<EVP_PKEY_CTX, CtxFree> ctx(EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr));
    EVP_PKEY* key = nullptr;
    if (!params || !ctx || EVP_PKEY_fromdata_init(ctx.get()) <= 0 ||
        EVP_PKEY_fromdata(ctx.get(), &key, EVP_PKEY_PUBLIC_KEY, params.get()) <= 0) {
        return tl::unexpected(invalid(fmt::format("RSA 公钥构造失败: {}", openssl_error_text())));
    }
    // fromdata handed over a new key through the raw pointer; from here Pkey owns it.
    return Pkey(key);
}

// The RSA key of SubjectPublicKeyInfo DER, else of PKCS#1 RSAPublicKey DER.
UkeyResult<Pkey> rsa_key_from_der(codec::ByteView der) {
    const unsigned char* at = der.data();
    Pkey key(d2i_PUBKEY(nullptr, &at, static_cast<long>(der.size())));
    // The d2i functions move `at` past what they consumed, so comparing it with the end refuses
    // input with trailing bytes. A key that is not RSA also falls through to the second attempt.
    if (key && EVP_PKEY_is_a(key.get(), "RSA") && at == der.data() + der.size()) return key;
    // Drops the errors of the first attempt, so that a failure text describes only the PKCS#1
    // attempt. The cursor is rewound as well, since the first parse may have moved it.
    ERR_clear_error();
    at = der.data();
    key.reset(d2i_PublicKey(EVP_PKEY_RSA, nullptr, &at, static_cast<long>(der.size())));
    if (!key || at != der.data() + der.size()) {
        // With leftover bytes the parse itself succeeded and OpenSSL has no error queued, so the
        // text is supplied here.
        const auto text = key ? std::string("trailing bytes after RSAPublicKey") : openssl_error_text();
        return tl::unexpected(invalid(fmt::format("RSA 公钥 DER 解码失败: {}", text)));
    }
    return key;
}

UkeyResult<Bn> rsa_param(const EVP_PKEY* key, const char* name) {
    // Starting from null makes OpenSSL allocate the number; the caller then owns it through Bn.
    BIGNUM* bn = nullptr;
    if (!EVP_PKEY_get_bn_param(key, name, &bn)) {
        return tl::unexpected(invalid(fmt::format("RSA 公钥 DER 解码失败: {}", openssl_error_text())));
    }
    return Bn(bn);
}

}  // namespace

// Reads each coordinate as the 32 bytes before its end offset: x from bytes 36 to 67, y from bytes
// 100 to 131. The key is rebuilt from the point before encoding, so a point the SM2 code refuses
// ends in an error and not in DER.
UkeyResult<codec::Bytes> ecc_public_key_blob_to_spki(const ECCPUBLICKEYBLOB& blob) {
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(&blob);
    std::array<std::uint8_t, 65> point{};
    // 04 marks an uncompressed SEC1 point, followed by x and y: 1 + 32 + 32 = 65 bytes.
    point[0] = 0x04;
    std::memcpy(point.data() + 1, bytes + kEccXEnd - kCoordinateSize, kCoordinateSize);
    std::memcpy(point.data() + 1 + kCoordinateSize, bytes + kEccYEnd - kCoordinateSize, kCoordinateSize);
    auto key = crypto::sm2::public_key_from_sec1(point);
    if (!key) return tl::unexpected(invalid(fmt::format("SM2 公钥点无效: {}", key.error().display())));
    auto der = crypto::sm2::public_key_to_spki_der(*key);
    if (!der) return tl::unexpected(invalid(fmt::format("SPKI DER 编码失败: {}", der.error().display())));
    return std::move(*der);
}

// Pads a coordinate on the left to a fixed width, because its magnitude can be shorter than 32
// bytes. A 31-byte magnitude fills out[1] to out[31] and leaves out[0] zero; without this, the
// number would be shifted by a byte.
UkeyResult<std::array<std::uint8_t, 32>> coordinate_to_32_bytes(const crypto::BigInt& coordinate) {
    const auto magnitude = coordinate.magnitude_bytes();
    if (magnitude.size() > kCoordinateSize) return tl::unexpected(invalid("SM2 公钥坐标超长（不应发生）"));
    std::array<std::uint8_t, 32> out{};
    std::copy(magnitude.begin(), magnitude.end(), out.end() - static_cast<std::ptrdiff_t>(magnitude.size()));
    return out;
}

UkeyResult<ECCPUBLICKEYBLOB> spki_to_ecc_public_key_blob(codec::ByteView der) {
    auto key = crypto::sm2::public_key_from_spki_der(der);
    if (!key) return tl::unexpected(invalid(fmt::format("SPKI DER 解码失败: {}", key.error().display())));
    auto x = coordinate_to_32_bytes(key->x().to_integer());
    if (!x) return tl::unexpected(std::move(x.error()));
    auto y = coordinate_to_32_bytes(key->y().to_integer());
    if (!y) return tl::unexpected(std::move(y.error()));
    ECCPUBLICKEYBLOB blob;
    // Clears the whole struct, so the leading 32 bytes of each coordinate field stay zero when
    // only the trailing 32 are written.
    std::memset(&blob, 0, sizeof(blob));
    blob.BitLen = 256;
    std::memcpy(blob.XCoordinate + sizeof(blob.XCoordinate) - kCoordinateSize, x->data(), kCoordinateSize);
    std::memcpy(blob.YCoordinate + sizeof(blob.YCoordinate) - kCoordinateSize, y->data(), kCoordinateSize);
    return blob;
}

UkeyResult<ECCPUBLICKEYBLOB> ecc_public_key_blob_from_base64(std::string_view text) {
    auto der = codec::base64_decode(text);
    if (!der) return tl::unexpected(invalid("公钥 base64 解码失败"));
    return spki_to_ecc_public_key_blob(*der);
}

UkeyResult<std::string> ecc_public_key_blob_to_base64(const ECCPUBLICKEYBLOB& blob) {
    auto der = ecc_public_key_blob_to_spki(blob);
    if (!der) return tl::unexpected(std::move(der.error()));
    return codec::base64_encode(*der);
}

UkeyResult<codec::Bytes> rsa_public_key_blob_to_der(const RSAPUBLICKEYBLOB& blob) {
    const ULONG bits = blob.BitLen;
    // The size must be whole bytes and fit the field. This has to come before the pointer
    // arithmetic below, where a larger size would wrap the subtraction.
    if (bits == 0 || bits % 8 != 0 || bits > kMaxRsaModulus * 8) {
        return tl::unexpected(invalid(fmt::format("RSA BitLen 无效: {}", bits)));
    }
    const std::size_t modulus_size = bits / 8;
    // The modulus sits at the end of its field: with a 256-byte field, BitLen 1024 skips 128 bytes
    // and reads the last 128. The exponent needs no such offset, as leading zeros do not change
    // its value.
    Bn n(BN_bin2bn(blob.Modulus + kMaxRsaModulus - modulus_size, static_cast<int>(modulus_size), nullptr));
    Bn e(BN_bin2bn(blob.PublicExponent, static_cast<int>(kMaxRsaExponent), nullptr));
    if (!n || !e) return tl::unexpected(invalid(fmt::format("RSA 公钥构造失败: {}", openssl_error_text())));
    auto key = rsa_key_from(n.get(), e.get());
    if (!key) return tl::unexpected(std::move(key.error()));
    // The first call only measures. The second writes and advances its pointer, which is why it
    // gets the copy `out`.
    const int size = i2d_PUBKEY(key->get(), nullptr);
    if (size <= 0) return tl::unexpected(invalid(fmt::format("SPKI DER 编码失败: {}", openssl_error_text())));
    codec::Bytes der(static_cast<std::size_t>(size));
    unsigned char* out = der.data();
    if (i2d_PUBKEY(key->get(), &out) != size) {
        return tl::unexpected(invalid(fmt::format("SPKI DER 编码失败: {}", openssl_error_text())));
    }
    return der;
}

UkeyResult<RSAPUBLICKEYBLOB> der_to_rsa_public_key_blob(codec::ByteView der) {
    auto key = rsa_key_from_der(der);
    if (!key) return tl::unexpected(std::move(key.error()));
    auto n = rsa_param(key->get(), OSSL_PKEY_PARAM_RSA_N);
    if (!n) return tl::unexpected(std::move(n.error()));
    auto e = rsa_param(key->get(), OSSL_PKEY_PARAM_RSA_E);
    if (!e) return tl::unexpected(std::move(e.error()));
    const auto modulus = minimal_bytes(n->get());
    const auto exponent = minimal_bytes(e->get());
    // Both length checks guard right_align, which relies on the value fitting its field.
    if (modulus.size() > kMaxRsaModulus) {
        return tl::unexpected(invalid(fmt::format("RSA 模数过长: {} 字节", modulus.size())));
    }
    if (exponent.size() > kMaxRsaExponent) {
        return tl::unexpected(invalid(fmt::format("RSA 公开指数过长: {} 字节", exponent.size())));
    }
    RSAPUBLICKEYBLOB blob;
    std::memset(&blob, 0, sizeof(blob));
    blob.AlgID = kSgdRsa;
    // Whole bytes, as the reader above and the tokens take BitLen: a 2047-bit modulus is a 2048-bit
    // key whose top bit is zero.
    blob.BitLen = static_cast<ULONG>(modulus.size() * 8);
    right_align(blob.Modulus, kMaxRsaModulus, modulus);
    right_align(blob.PublicExponent, kMaxRsaExponent, exponent);
    return blob;
}

UkeyResult<RSAPUBLICKEYBLOB> rsa_public_key_blob_from_base64(std::string_view text) {
    auto der = codec::base64_decode(text);
    if (!der) return tl::unexpected(invalid("公钥 base64 解码失败"));
    return der_to_rsa_public_key_blob(*der);
}

UkeyResult<std::string> rsa_public_key_blob_to_base64(const RSAPUBLICKEYBLOB& blob) {
    auto der = rsa_public_key_blob_to_der(blob);
    if (!der) return tl::unexpected(std::move(der.error()));
    return codec::base64_encode(*der);
}

// Any blob that is not RSA is taken as ECC; std::get throws if the variant does not hold that
// type.
UkeyResult<std::string> public_key_blob_to_base64(const PublicKeyBlob& blob) {
    if (const auto* rsa = std::get_if<RSAPUBLICKEYBLOB>(&blob)) return rsa_public_key_blob_to_base64(*rsa);
    return ecc_public_key_blob_to_base64(std::get<ECCPUBLICKEYBLOB>(blob));
}

}  // namespace vekta
