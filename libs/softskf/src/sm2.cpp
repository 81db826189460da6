/*
 * Implements SM2 keys, signatures and encryption, plus SM4-ECB decryption. Signing and
 * verification are computed directly with curve and BIGNUM arithmetic, because the input is
 * already the digest number and must not be hashed again. Encryption and decryption go through
 * EVP, whose DER ciphertext is converted to and from the fixed blob layout. In the blobs each
 * 32-byte number sits in the low half of a 64-byte field, and the upper half is ignored on
 * reading. Operations build their own curve context, so they share no state here.
 */
#include "sm2.hpp"

#include <openssl/core_names.h>
#include <openssl/obj_mac.h>
#include <openssl/rand.h>

#include <algorithm>
#include <cstring>

#include "codec/der.hpp"
#include "ossl.hpp"

namespace softskf {

namespace {

// Serves both as the length of a number and as its offset in a 64-byte blob field, since 64 - 32
// is 32.
constexpr std::size_t kCoordinate = 32;

// Group and scratch context for one operation. Either allocation can fail, so test the object
// before use. The pointer from order() belongs to the group and is valid only while the Curve
// lives.
struct Curve {
    EcGroupPtr group{EC_GROUP_new_by_curve_name(NID_sm2)};
    BnCtxPtr ctx{BN_CTX_new()};
    explicit operator bool() const { return group && ctx; }
    const BIGNUM* order() const { return EC_GROUP_get0_order(group.get()); }
};

BnPtr bn(codec::ByteView bytes) { return BnPtr(BN_bin2bn(bytes.data(), static_cast<int>(bytes.size()), nullptr)); }

// The call returns the padded length, or -1 when the value needs more than 32 bytes, so a number
// that does not fit is reported instead of cut.
bool bn_to_32(const BIGNUM* value, std::uint8_t* out) { return BN_bn2binpad(value, out, kCoordinate) == kCoordinate; }

// The low 32 bytes of a right-aligned 64-byte field.
codec::ByteView low_half(const BYTE (&field)[64]) { return codec::ByteView(field + kCoordinate, kCoordinate); }

// Gives null for coordinates that are not a point of the curve, which is how callers recognise an
// unusable public key. An all-zero pair is refused in this way too.
EcPointPtr point_of(const Curve& curve, codec::ByteView x, codec::ByteView y) {
    EcPointPtr point(EC_POINT_new(curve.group.get()));
    BnPtr bx = bn(x), by = bn(y);
    if (!point || !bx || !by ||
        EC_POINT_set_affine_coordinates(curve.group.get(), point.get(), bx.get(), by.get(), curve.ctx.get()) != 1 ||
        EC_POINT_is_on_curve(curve.group.get(), point.get(), curve.ctx.get()) != 1) {
        return nullptr;
    }
    return point;
}

// Returns x then y, 32 bytes each with leading zeros kept. The point at infinity has no affine
// coordinates and gives an empty result.
std::optional<std::array<std::uint8_t, 64>> xy_of(const Curve& curve, const EC_POINT* point) {
    BnPtr x(BN_new()), y(BN_new());
    std::array<std::uint8_t, 64> out{};
    if (!x || !y || EC_POINT_get_affine_coordinates(curve.group.get(), point, x.get(), y.get(), curve.ctx.get()) != 1 ||
        !bn_to_32(x.get(), out.data()) || !bn_to_32(y.get(), out.data() + kCoordinate)) {
        return std::nullopt;
    }
    return out;
}

// An EVP key of the point, with the private scalar when `d` is given.
PkeyPtr evp_key(const std::array<std::uint8_t, 64>& xy, const BIGNUM* d) {
    // 0x04 marks an uncompressed point: one marker byte, 32 bytes of x and 32 of y make 65.
    std::array<std::uint8_t, 65> octets{0x04};
    std::copy(xy.begin(), xy.end(), octets.begin() + 1);
    ParamBldPtr builder(OSSL_PARAM_BLD_new());
    if (!builder || !OSSL_PARAM_BLD_push_utf8_string(builder.get(), OSSL_PKEY_PARAM_GROUP_NAME, SN_sm2, 0) ||
        (d && !OSSL_PARAM_BLD_push_BN(builder.get(), OSSL_PKEY_PARAM_PRIV_KEY, d)) ||
        !OSSL_PARAM_BLD_push_octet_string(builder.get(), OSSL_PKEY_PARAM_PUB_KEY, octets.data(), octets.size())) {
        return nullptr;
    }
    ParamsPtr params(OSSL_PARAM_BLD_to_param(builder.get()));
    PkeyCtxPtr ctx(EVP_PKEY_CTX_new_from_name(nullptr, SN_sm2, nullptr));
    EVP_PKEY* key = nullptr;
    // The selection must match what was pushed: a key pair when d is present, otherwise the public
    // part alone.
    if (!params || !ctx || EVP_PKEY_fromdata_init(ctx.get()) != 1 ||
        EVP_PKEY_fromdata(ctx.get(), &key, d ? EVP_PKEY_KEYPAIR : EVP_PKEY_PUBLIC_KEY, params.get()) != 1) {
        return nullptr;
    }
    return PkeyPtr(key);
}

// Returns an owned copy of the scalar, or null for a key that has only a public part.
BnPtr private_scalar(EVP_PKEY* key) {
    BIGNUM* d = nullptr;
    if (EVP_PKEY_get_bn_param(key, OSSL_PKEY_PARAM_PRIV_KEY, &d) != 1) return nullptr;
    // Asks BIGNUM routines to take their constant-time paths for this secret value.
    BN_set_flags(d, BN_FLG_CONSTTIME);
    return BnPtr(d);
}

// The ciphertext DER of EVP's SM2: SEQUENCE { INTEGER x, INTEGER y, OCTET STRING C3, OCTET STRING C2 }.
bool cipher_from_der(codec::ByteView der, std::size_t c2_size, ECCCIPHERBLOB* cipher) {
    codec::der::Reader outer(der);
    auto sequence = outer.enter_sequence();
    if (!sequence) return false;
    auto x = sequence->read_unsigned_integer();
    auto y = sequence->read_unsigned_integer();
    auto c3 = sequence->read_octet_string();
    auto c2 = sequence->read_octet_string();
    // The length of C2 must equal the plaintext's, since that is the room the caller provides in
    // Cipher. All checks precede the first write, so a refusal leaves the blob untouched.
    if (!x || !y || !c3 || !c2 || x->size() > kCoordinate || y->size() > kCoordinate || c3->size() != 32 ||
        c2->size() != c2_size) {
        return false;
    }
    // Clears just the fixed fields before Cipher; the size of the whole variable-length blob is
    // not known from its type.
    std::memset(cipher, 0, offsetof(ECCCIPHERBLOB, Cipher));
    // DER drops leading zeros, so x can be shorter than 32 bytes. One of 31 bytes starts at 64 -
    // 31 = 33 and stays right-aligned.
    std::copy(x->begin(), x->end(), cipher->XCoordinate + 64 - x->size());
    std::copy(y->begin(), y->end(), cipher->YCoordinate + 64 - y->size());
    std::copy(c3->begin(), c3->end(), cipher->HASH);
    cipher->CipherLen = static_cast<ULONG>(c2->size());
    std::copy(c2->begin(), c2->end(), cipher->Cipher);
    return true;
}

}  // namespace

// Derives the public point from the scalar and packs both into an EVP key. Null covers a wrong
// length, a scalar out of range and any OpenSSL failure alike.
PkeyPtr sm2_key_from_scalar(codec::ByteView scalar) {
    Curve curve;
    if (scalar.size() != kCoordinate || !curve) return nullptr;
    BnPtr d = bn(scalar);
    // The order is borrowed from the group, so a copy is reduced. The accepted range is 1 to n -
    // 2: with d = n - 1, 1 + d would be 0 mod n and have no inverse for signing.
    BnPtr limit(BN_dup(curve.order()));
    if (!d || !limit || !BN_sub_word(limit.get(), 2) || BN_is_zero(d.get()) || BN_cmp(d.get(), limit.get()) > 0) {
        return nullptr;
    }
    BN_set_flags(d.get(), BN_FLG_CONSTTIME);
    EcPointPtr public_point(EC_POINT_new(curve.group.get()));
    if (!public_point ||
        !EC_POINT_mul(curve.group.get(), public_point.get(), d.get(), nullptr, nullptr, curve.ctx.get())) {
        return nullptr;
    }
    auto xy = xy_of(curve, public_point.get());
    if (!xy) return nullptr;
    return evp_key(*xy, d.get());
}

PkeyPtr sm2_generate_key() {
    // A scalar drawn until it is in range gives the same distribution as a generator would.
    for (int attempt = 0; attempt < 16; ++attempt) {
        codec::SecureBytes scalar(kCoordinate);
        // A failing random source ends generation at once; only a rejected scalar leads to another
        // draw.
        if (RAND_priv_bytes(scalar.data(), static_cast<int>(scalar.size())) != 1) return nullptr;
        if (PkeyPtr key = sm2_key_from_scalar(scalar)) return key;
    }
    return nullptr;
}

// Needs the point in uncompressed form, 65 bytes starting with 04, and otherwise returns nothing.
// BitLen is set to 256 and the unused upper halves stay zero.
std::optional<ECCPUBLICKEYBLOB> sm2_public_blob(EVP_PKEY* key) {
    std::array<std::uint8_t, 65> octets{};
    std::size_t size = 0;
    if (EVP_PKEY_get_octet_string_param(key, OSSL_PKEY_PARAM_PUB_KEY, octets.data(), octets.size(), &size) != 1 ||
        size != octets.size() || octets[0] != 0x04) {
        return std::nullopt;
    }
    ECCPUBLICKEYBLOB blob{};
    blob.BitLen = 256;
    std::copy(octets.begin() + 1, octets.begin() + 33, blob.XCoordinate + kCoordinate);
    std::copy(octets.begin() + 33, octets.end(), blob.YCoordinate + kCoordinate);
    return blob;
}

// Checks that the blob holds a curve point and returns its coordinates as 64 contiguous bytes.
// BitLen is not consulted.
std::optional<std::array<std::uint8_t, 64>> sm2_blob_point(const ECCPUBLICKEYBLOB& blob) {
    Curve curve;
    if (!curve || !point_of(curve, low_half(blob.XCoordinate), low_half(blob.YCoordinate))) return std::nullopt;
    std::array<std::uint8_t, 64> xy{};
    std::copy_n(blob.XCoordinate + kCoordinate, kCoordinate, xy.begin());
    std::copy_n(blob.YCoordinate + kCoordinate, kCoordinate, xy.begin() + kCoordinate);
    return xy;
}

// Signs e as a plain number, with neither hashing nor a signer identity mixed in; that belongs to
// the caller. Nothing is written to the signature until r and s have passed their checks.
ULONG sm2_sign(EVP_PKEY* key, codec::ByteView e_bytes, ECCSIGNATUREBLOB& signature) {
    Curve curve;
    BnPtr d = private_scalar(key);
    BnPtr e = bn(e_bytes);
    if (!curve || !d || !e) return SAR_FAIL;
    const BIGNUM* n = curve.order();
    BN_CTX* ctx = curve.ctx.get();
    BnPtr k(BN_new()), x1(BN_new()), r(BN_new()), s(BN_new()), rd(BN_new()), inverse(BN_new()), one_plus_d(BN_dup(d.get()));
    EcPointPtr kg(EC_POINT_new(curve.group.get()));
    // The inverse of 1 + d depends on the key alone, so it is computed once, outside the retry
    // loop.
    if (!k || !x1 || !r || !s || !rd || !inverse || !one_plus_d || !kg || !BN_add_word(one_plus_d.get(), 1) ||
        !BN_mod_inverse(inverse.get(), one_plus_d.get(), n, ctx)) {
        return SAR_FAIL;
    }
    BN_set_flags(k.get(), BN_FLG_CONSTTIME);
    for (int attempt = 0; attempt < 64; ++attempt) {
        // The draw covers 0 to n - 1, so zero has to be skipped separately.
        if (BN_priv_rand_range(k.get(), n) != 1) return SAR_FAIL;
        if (BN_is_zero(k.get())) continue;
        if (!EC_POINT_mul(curve.group.get(), kg.get(), k.get(), nullptr, nullptr, ctx) ||
            !EC_POINT_get_affine_coordinates(curve.group.get(), kg.get(), x1.get(), nullptr, ctx) ||
            !BN_mod_add(r.get(), e.get(), x1.get(), n, ctx)) {
            return SAR_FAIL;
        }
        // r = 0 or r + k = n would leak k.
        BnPtr r_plus_k(BN_new());
        // A plain sum without reduction: both terms are below n, so n itself is the only non-zero
        // multiple it can reach. With n = 11, r = 4 and k = 7 give 11, and s would then equal k.
        if (!r_plus_k || !BN_add(r_plus_k.get(), r.get(), k.get())) return SAR_FAIL;
        if (BN_is_zero(r.get()) || BN_cmp(r_plus_k.get(), n) == 0) continue;
        // s = (1 + d)⁻¹ · (k − r·d) mod n
        if (!BN_mod_mul(rd.get(), r.get(), d.get(), n, ctx) || !BN_mod_sub(s.get(), k.get(), rd.get(), n, ctx) ||
            !BN_mod_mul(s.get(), s.get(), inverse.get(), n, ctx)) {
            return SAR_FAIL;
        }
        // Verification refuses s = 0, so such a signature is dropped and a new k drawn.
        if (BN_is_zero(s.get())) continue;
        std::memset(&signature, 0, sizeof signature);
        if (!bn_to_32(r.get(), signature.r + kCoordinate) || !bn_to_32(s.get(), signature.s + kCoordinate)) {
            return SAR_FAIL;
        }
        return SAR_OK;
    }
    return SAR_FAIL;
}

// A public key off the curve gives SAR_INVALIDPARAMERR; a signature that is out of range or does
// not match gives SAR_FAIL, as do internal errors.
ULONG sm2_verify(const ECCPUBLICKEYBLOB& key, codec::ByteView e_bytes, const ECCSIGNATUREBLOB& signature) {
    Curve curve;
    if (!curve) return SAR_FAIL;
    EcPointPtr public_point = point_of(curve, low_half(key.XCoordinate), low_half(key.YCoordinate));
    if (!public_point) return SAR_INVALIDPARAMERR;
    const BIGNUM* n = curve.order();
    BN_CTX* ctx = curve.ctx.get();
    BnPtr e = bn(e_bytes), r = bn(low_half(signature.r)), s = bn(low_half(signature.s));
    BnPtr t(BN_new()), x1(BN_new()), expected(BN_new());
    EcPointPtr sum(EC_POINT_new(curve.group.get()));
    if (!e || !r || !s || !t || !x1 || !expected || !sum) return SAR_FAIL;
    // Both halves must lie in 1 to n - 1.
    auto in_range = [&](const BIGNUM* value) { return !BN_is_zero(value) && BN_cmp(value, n) < 0; };
    if (!in_range(r.get()) || !in_range(s.get())) return SAR_FAIL;
    // (x1, y1) = s·G + t·P with t = (r + s) mod n ≠ 0; valid when (e + x1) mod n = r.
    if (!BN_mod_add(t.get(), r.get(), s.get(), n, ctx) || BN_is_zero(t.get())) return SAR_FAIL;
    // For a genuine signature the sum is s(1 + d) + r·d = k times G, so x1 is the signer's value
    // again. Infinity is tested first because it has no x coordinate.
    if (!EC_POINT_mul(curve.group.get(), sum.get(), s.get(), public_point.get(), t.get(), ctx) ||
        EC_POINT_is_at_infinity(curve.group.get(), sum.get()) ||
        !EC_POINT_get_affine_coordinates(curve.group.get(), sum.get(), x1.get(), nullptr, ctx) ||
        !BN_mod_add(expected.get(), e.get(), x1.get(), n, ctx)) {
        return SAR_FAIL;
    }
    return BN_cmp(expected.get(), r.get()) == 0 ? SAR_OK : SAR_FAIL;
}

// EVP is called twice, first without an output buffer to learn the size, then to encrypt.
ULONG sm2_encrypt(const ECCPUBLICKEYBLOB& key, codec::ByteView plain, ECCCIPHERBLOB* cipher) {
    auto xy = sm2_blob_point(key);
    if (!xy) return SAR_INVALIDPARAMERR;
    PkeyPtr public_key = evp_key(*xy, nullptr);
    PkeyCtxPtr ctx(public_key ? EVP_PKEY_CTX_new_from_pkey(nullptr, public_key.get(), nullptr) : nullptr);
    std::size_t size = 0;
    if (!ctx || EVP_PKEY_encrypt_init(ctx.get()) != 1 ||
        EVP_PKEY_encrypt(ctx.get(), nullptr, &size, plain.data(), plain.size()) != 1) {
        return SAR_FAIL;
    }
    codec::Bytes der(size);
    if (EVP_PKEY_encrypt(ctx.get(), der.data(), &size, plain.data(), plain.size()) != 1) return SAR_FAIL;
    // The first size is an upper bound; the DER integers may come out shorter, so the buffer is
    // cut to what was written before parsing.
    der.resize(size);
    return cipher_from_der(der, plain.size(), cipher) ? SAR_OK : SAR_FAIL;
}

// Rebuilds the DER that EVP expects, in the order x, y, hash, data. Cipher must be followed by
// CipherLen readable bytes, a length the exported functions bound beforehand.
tl::expected<codec::SecureBytes, ULONG> sm2_decrypt(EVP_PKEY* key, const ECCCIPHERBLOB* cipher) {
    codec::der::Writer writer;
    auto sequence = writer.begin_sequence();
    writer.write_unsigned_integer(low_half(cipher->XCoordinate));
    writer.write_unsigned_integer(low_half(cipher->YCoordinate));
    writer.write_octet_string(codec::ByteView(cipher->HASH, sizeof cipher->HASH));
    writer.write_octet_string(codec::ByteView(cipher->Cipher, cipher->CipherLen));
    writer.end(sequence);
    auto der = writer.finish();
    PkeyCtxPtr ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, key, nullptr));
    std::size_t size = 0;
    if (!der || !ctx || EVP_PKEY_decrypt_init(ctx.get()) != 1 ||
        EVP_PKEY_decrypt(ctx.get(), nullptr, &size, der->data(), der->size()) != 1) {
        return tl::unexpected(SAR_INDATAERR);
    }
    codec::SecureBytes plain(size);
    // EVP recomputes the hash over the decrypted data, so altered ciphertext or the wrong key
    // fails here, with the same SAR_INDATAERR as malformed input.
    if (EVP_PKEY_decrypt(ctx.get(), plain.data(), &size, der->data(), der->size()) != 1) {
        return tl::unexpected(SAR_INDATAERR);
    }
    plain.resize(size);
    return plain;
}

std::optional<codec::SecureBytes> sm4_ecb_decrypt(codec::ByteView key, codec::ByteView data) {
    CipherCtxPtr ctx(EVP_CIPHER_CTX_new());
    // EVP may need up to one extra block of output room, hence the 16 spare bytes that are trimmed
    // at the end.
    codec::SecureBytes plain(data.size() + 16);
    int written = 0, last = 0;
    // Padding is off, so the input must be whole 16-byte blocks and the plaintext keeps its full
    // length: 32 bytes in, 32 out.
    if (key.size() != 16 || data.size() % 16 != 0 || !ctx ||
        EVP_DecryptInit_ex(ctx.get(), EVP_sm4_ecb(), nullptr, key.data(), nullptr) != 1 ||
        EVP_CIPHER_CTX_set_padding(ctx.get(), 0) != 1 ||
        EVP_DecryptUpdate(ctx.get(), plain.data(), &written, data.data(), static_cast<int>(data.size())) != 1 ||
        EVP_DecryptFinal_ex(ctx.get(), plain.data() + written, &last) != 1) {
        return std::nullopt;
    }
    plain.resize(static_cast<std::size_t>(written + last));
    return plain;
}

}  // namespace softskf
