#pragma once
// OpenSSL and Botan as the independent peers of the SM2 interop tables, set up the way their own
// tools use them, and the crafted inputs that the tables hand to every party alike.

#include <openssl/bn.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/obj_mac.h>
#include <openssl/x509.h>

#include <botan/auto_rng.h>
#include <botan/cipher_mode.h>
#include <botan/data_src.h>
#include <botan/ec_group.h>
#include <botan/pubkey.h>
#include <botan/sm2.h>
#include <botan/x509_key.h>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace sm2_peers {

using Bytes = std::vector<std::uint8_t>;
using ByteView = std::span<const std::uint8_t>;

struct PkeyFree {
    void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
using Pkey = std::unique_ptr<EVP_PKEY, PkeyFree>;

// ---- OpenSSL -----------------------------------------------------------------------------------------

inline Pkey openssl_private_key(ByteView pkcs8_or_sec1) {
    const unsigned char* p = pkcs8_or_sec1.data();
    return Pkey(d2i_AutoPrivateKey(nullptr, &p, static_cast<long>(pkcs8_or_sec1.size())));
}
// Null when OpenSSL refuses the key (a point off the curve, the point at infinity, …).
inline Pkey openssl_public_key(ByteView spki) {
    const unsigned char* p = spki.data();
    return Pkey(d2i_PUBKEY(nullptr, &p, static_cast<long>(spki.size())));
}

namespace detail {
struct MdCtxFree {
    void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};
struct PkeyCtxFree {
    void operator()(EVP_PKEY_CTX* c) const { EVP_PKEY_CTX_free(c); }
};
// A digest-sign or digest-verify context with the distinguishing ID set, as OpenSSL's SM2 needs it.
struct DigestOp {
    std::unique_ptr<EVP_PKEY_CTX, PkeyCtxFree> pctx;
    std::unique_ptr<EVP_MD_CTX, MdCtxFree> md;
    DigestOp(EVP_PKEY* key, ByteView id, bool sign) : pctx(EVP_PKEY_CTX_new(key, nullptr)), md(EVP_MD_CTX_new()) {
        EVP_PKEY_CTX_set1_id(pctx.get(), id.data(), id.size());
        EVP_MD_CTX_set_pkey_ctx(md.get(), pctx.get());
        if (sign) {
            EVP_DigestSignInit(md.get(), nullptr, EVP_sm3(), nullptr, key);
        } else {
            EVP_DigestVerifyInit(md.get(), nullptr, EVP_sm3(), nullptr, key);
        }
    }
    ~DigestOp() { md.reset(); }  // the message context borrows pctx: it goes first
};
}  // namespace detail

// DER signature of SM3(Z ‖ message).
inline Bytes openssl_sign(EVP_PKEY* key, ByteView id, ByteView message) {
    detail::DigestOp op(key, id, true);
    std::size_t len = 0;
    EVP_DigestSign(op.md.get(), nullptr, &len, message.data(), message.size());
    Bytes sig(len);
    if (EVP_DigestSign(op.md.get(), sig.data(), &len, message.data(), message.size()) != 1) return {};
    sig.resize(len);
    return sig;
}

inline bool openssl_verify(EVP_PKEY* key, ByteView id, ByteView message, ByteView der) {
    if (key == nullptr) return false;
    detail::DigestOp op(key, id, false);
    return EVP_DigestVerify(op.md.get(), der.data(), der.size(), message.data(), message.size()) == 1;
}

// DER ciphertext, or nothing when OpenSSL refuses.
inline std::optional<Bytes> openssl_crypt(EVP_PKEY* key, ByteView in, bool encrypt) {
    std::unique_ptr<EVP_PKEY_CTX, detail::PkeyCtxFree> ctx(EVP_PKEY_CTX_new(key, nullptr));
    if ((encrypt ? EVP_PKEY_encrypt_init(ctx.get()) : EVP_PKEY_decrypt_init(ctx.get())) != 1) return std::nullopt;
    auto run = encrypt ? EVP_PKEY_encrypt : EVP_PKEY_decrypt;
    std::size_t len = 0;
    if (run(ctx.get(), nullptr, &len, in.data(), in.size()) != 1) return std::nullopt;
    Bytes out(len);
    if (run(ctx.get(), out.data(), &len, in.data(), in.size()) != 1) return std::nullopt;
    out.resize(len);
    return out;
}

// CBC decryption with PKCS#7 padding by the named cipher ("SM4-CBC", "AES-128-CBC"); nothing when
// OpenSSL refuses the padding.
inline std::optional<Bytes> openssl_cbc_decrypt(const char* cipher, ByteView key, ByteView iv, ByteView in) {
    std::unique_ptr<EVP_CIPHER, decltype(&EVP_CIPHER_free)> c(EVP_CIPHER_fetch(nullptr, cipher, nullptr), EVP_CIPHER_free);
    std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)> ctx(EVP_CIPHER_CTX_new(), EVP_CIPHER_CTX_free);
    Bytes out(in.size() + 16);
    int len = 0, tail = 0;
    if (EVP_DecryptInit_ex2(ctx.get(), c.get(), key.data(), iv.data(), nullptr) != 1 ||
        EVP_DecryptUpdate(ctx.get(), out.data(), &len, in.data(), static_cast<int>(in.size())) != 1 ||
        EVP_DecryptFinal_ex(ctx.get(), out.data() + len, &tail) != 1)
        return std::nullopt;
    out.resize(static_cast<std::size_t>(len + tail));
    return out;
}

// ---- Botan -------------------------------------------------------------------------------------------

// The same by Botan's cipher mode ("SM4/CBC/PKCS7", "AES-128/CBC/PKCS7").
inline std::optional<Bytes> botan_cbc_decrypt(const std::string& mode, ByteView key, ByteView iv, ByteView in) {
    try {
        auto dec = Botan::Cipher_Mode::create_or_throw(mode, Botan::DECRYPTION);
        dec->set_key(key.data(), key.size());
        dec->start(iv.data(), iv.size());
        Botan::secure_vector<std::uint8_t> buf(in.begin(), in.end());
        dec->finish(buf);
        return Bytes(buf.begin(), buf.end());
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

// One key on Botan's side, from our 32 bytes of d.
class BotanPeer {
public:
    explicit BotanPeer(ByteView d)
        : m_key(m_rng, Botan::EC_Group("sm2p256v1"), Botan::BigInt(d.data(), d.size())) {}

    // r ‖ s, 64 bytes.
    Bytes sign(const std::string& id, ByteView message) {
        Botan::PK_Signer signer(m_key, m_rng, id + ",SM3");
        const auto sig = signer.sign_message(message.data(), message.size(), m_rng);
        return Bytes(sig.begin(), sig.end());
    }
    // A DER signature; Botan refuses one that is not the canonical encoding by throwing.
    bool verify_der(const std::string& id, ByteView message, ByteView der) {
        try {
            Botan::PK_Verifier verifier(m_key, id + ",SM3", Botan::DER_SEQUENCE);
            return verifier.verify_message(message.data(), message.size(), der.data(), der.size());
        } catch (const std::exception&) {
            return false;
        }
    }
    Bytes encrypt(ByteView message) {
        Botan::PK_Encryptor_EME encryptor(m_key, m_rng, "SM3");
        const auto out = encryptor.encrypt(message.data(), message.size(), m_rng);
        return Bytes(out.begin(), out.end());
    }
    std::optional<Bytes> decrypt(ByteView ciphertext) {
        try {
            Botan::PK_Decryptor_EME decryptor(m_key, m_rng, "SM3");
            const auto out = decryptor.decrypt(ciphertext.data(), ciphertext.size());
            return Bytes(out.begin(), out.end());
        } catch (const std::exception&) {
            return std::nullopt;
        }
    }

private:
    Botan::AutoSeeded_RNG m_rng;
    Botan::SM2_PrivateKey m_key;
};

// Whether Botan takes these bytes as a SubjectPublicKeyInfo of an SM2 key.
inline bool botan_accepts_public_key(ByteView spki) {
    try {
        Botan::DataSource_Memory source(spki.data(), spki.size());
        std::unique_ptr<Botan::Public_Key> key(Botan::X509::load_key(source));
        Botan::AutoSeeded_RNG rng;
        return key != nullptr && key->check_key(rng, false);
    } catch (const std::exception&) {
        return false;
    }
}

// ---- Crafted inputs ----------------------------------------------------------------------------------

namespace detail {
struct BnFree {
    void operator()(BIGNUM* b) const { BN_free(b); }
};
using Bn = std::unique_ptr<BIGNUM, BnFree>;
inline Bn bn(ByteView be) { return Bn(BN_bin2bn(be.data(), static_cast<int>(be.size()), nullptr)); }
inline Bytes be32(const BIGNUM* v) {
    Bytes out(32);
    BN_bn2binpad(v, out.data(), 32);
    return out;
}
}  // namespace detail

// r and s as 32-byte magnitudes.
struct SignatureValues {
    Bytes r, s;
};

// A signature whose s·G + t·P is the point at infinity, for P = d·G and the digest e: with t = r + s,
// s + t·d ≡ 0 takes s = −r·d·(1 + d)⁻¹, and r = e mod n is what a verifier reading infinity as
// x1 = 0 would accept.
inline SignatureValues sum_at_infinity(ByteView d, ByteView digest) {
    std::unique_ptr<EC_GROUP, decltype(&EC_GROUP_free)> group(EC_GROUP_new_by_curve_name(NID_sm2), EC_GROUP_free);
    std::unique_ptr<BN_CTX, decltype(&BN_CTX_free)> ctx(BN_CTX_new(), BN_CTX_free);
    const BIGNUM* n = EC_GROUP_get0_order(group.get());
    auto dv = detail::bn(d), r = detail::bn(digest), s = detail::Bn(BN_new()), one_plus_d = detail::Bn(BN_new());
    BN_nnmod(r.get(), r.get(), n, ctx.get());
    BN_add(one_plus_d.get(), dv.get(), BN_value_one());
    BN_mod_inverse(one_plus_d.get(), one_plus_d.get(), n, ctx.get());
    BN_mod_mul(s.get(), r.get(), dv.get(), n, ctx.get());
    BN_mod_mul(s.get(), s.get(), one_plus_d.get(), n, ctx.get());
    BN_mod_sub(s.get(), n, s.get(), n, ctx.get());
    return {detail::be32(r.get()), detail::be32(s.get())};
}

// A signature that passes under the point at infinity as public key: t·P vanishes, so any s with
// r = e + x(s·G) does.
inline SignatureValues forged_under_infinity(ByteView digest) {
    std::unique_ptr<EC_GROUP, decltype(&EC_GROUP_free)> group(EC_GROUP_new_by_curve_name(NID_sm2), EC_GROUP_free);
    std::unique_ptr<BN_CTX, decltype(&BN_CTX_free)> ctx(BN_CTX_new(), BN_CTX_free);
    std::unique_ptr<EC_POINT, decltype(&EC_POINT_free)> point(EC_POINT_new(group.get()), EC_POINT_free);
    const BIGNUM* n = EC_GROUP_get0_order(group.get());
    auto s = detail::Bn(BN_new()), x = detail::Bn(BN_new()), r = detail::bn(digest);
    BN_set_word(s.get(), 12345);
    EC_POINT_mul(group.get(), point.get(), s.get(), nullptr, nullptr, ctx.get());
    EC_POINT_get_affine_coordinates(group.get(), point.get(), x.get(), nullptr, ctx.get());
    BN_mod_add(r.get(), r.get(), x.get(), n, ctx.get());
    return {detail::be32(r.get()), detail::be32(s.get())};
}

// SEQUENCE { INTEGER r, INTEGER s } with the contents exactly as given (minimal or not).
inline Bytes der_signature(ByteView r_content, ByteView s_content) {
    const std::size_t body = 4 + r_content.size() + s_content.size();
    Bytes out(2 + body);
    auto at = out.begin();
    const auto put = [&at](std::uint8_t tag, std::size_t length) {
        *at++ = tag;
        *at++ = static_cast<std::uint8_t>(length);
    };
    put(0x30, body);
    put(0x02, r_content.size());
    at = std::copy(r_content.begin(), r_content.end(), at);
    put(0x02, s_content.size());
    std::copy(s_content.begin(), s_content.end(), at);
    return out;
}

// The minimal INTEGER contents of a 32-byte magnitude: leading zeros dropped, a 00 where the top bit is set.
inline Bytes integer_content(ByteView magnitude) {
    std::size_t skip = 0;
    while (skip + 1 < magnitude.size() && magnitude[skip] == 0) ++skip;
    Bytes out(magnitude.begin() + static_cast<std::ptrdiff_t>(skip), magnitude.end());
    if (out.front() & 0x80) out.insert(out.begin(), 0x00);
    return out;
}

// ---- The tables every layer is checked with ----------------------------------------------------------

inline Bytes der_of(const SignatureValues& v) { return der_signature(integer_content(v.r), integer_content(v.s)); }

inline SignatureValues values_of_der(ByteView der) {
    // SEQUENCE, INTEGER r, INTEGER s with short lengths: as OpenSSL writes SM2 signatures
    const std::size_t r_len = der[3];
    const ByteView r = der.subspan(4, r_len), s = der.subspan(6 + r_len, der[5 + r_len]);
    auto magnitude = [](ByteView c) {
        Bytes out(32, 0);
        if (c.size() > 32) c = c.subspan(c.size() - 32);
        std::copy(c.begin(), c.end(), out.end() - static_cast<std::ptrdiff_t>(c.size()));
        return out;
    };
    return {magnitude(r), magnitude(s)};
}

struct SignatureCase {
    const char* name;
    SignatureValues values;  // r and s as 32-byte magnitudes
    Bytes der;               // what every party reads
    bool accepted;
    bool der_only = false;   // a fault of the DER form alone: its r and s are those of a good signature
};

// Signs `message` with the layer under test, drawing again until `wanted` holds for r and s.
using Signer = std::function<SignatureValues(ByteView message, const std::function<bool(const SignatureValues&)>& wanted)>;

// The signatures every party is handed for (key d, ID, message, digest e): made by each party, and
// crafted with each fault a careless verifier lets through.
inline std::vector<SignatureCase> signature_cases(const Signer& ours, EVP_PKEY* openssl, BotanPeer& botan,
                                                  const std::string& id, ByteView message, ByteView d, ByteView e) {
    auto any = [](const SignatureValues&) { return true; };
    auto with_prefix = [](Bytes content, std::uint8_t prefix) {
        content.insert(content.begin(), prefix);
        return content;
    };
    std::vector<SignatureCase> out;
    auto add = [&](const char* name, SignatureValues v, bool accepted) {
        Bytes der = der_of(v);
        out.push_back({name, std::move(v), std::move(der), accepted});
    };
    add("made by us", ours(message, any), true);
    add("made by OpenSSL", values_of_der(openssl_sign(openssl, ByteView(reinterpret_cast<const std::uint8_t*>(id.data()), id.size()), message)), true);
    const Bytes raw = botan.sign(id, message);
    add("made by Botan", {Bytes(raw.begin(), raw.begin() + 32), Bytes(raw.begin() + 32, raw.end())}, true);
    add("r of 33 bytes in DER, its top bit set", ours(message, [](const SignatureValues& v) { return (v.r[0] & 0x80) != 0; }), true);
    add("made over another message", ours(Bytes{1, 2, 3}, any), false);
    add("s·G + t·P at infinity", sum_at_infinity(d, e), false);
    // r and s with no leading 00 of their own, so that one more is redundant
    const SignatureValues plain =
        ours(message, [](const SignatureValues& v) { return v.r[0] != 0 && !(v.r[0] & 0x80) && (v.s[0] & 0x80); });
    out.push_back({"r with a redundant leading 00", plain,
                   der_signature(with_prefix(integer_content(plain.r), 0x00), integer_content(plain.s)), false, true});
    // an s whose top bit is set after FF: read as a negative number written with a byte too many
    out.push_back({"s with a redundant leading FF", plain,
                   der_signature(integer_content(plain.r), with_prefix(plain.s, 0xFF)), false, true});
    return out;
}

struct CiphertextCase {
    const char* name;
    Bytes der;
    bool accepted;
};

// The DER ciphertexts of `message` every party is handed: ours, each peer's, and ours tampered with.
// The message must be 1 to 127 bytes, so that C2's header takes two bytes.
inline std::vector<CiphertextCase> ciphertext_cases(const Bytes& ours, EVP_PKEY* openssl, BotanPeer& botan,
                                                    ByteView message) {
    auto flipped = [&](std::size_t from_end) {
        Bytes der = ours;
        der[der.size() - from_end] ^= 1;
        return der;
    };
    return {
        {"made by us", ours, true},
        {"made by OpenSSL", *openssl_crypt(openssl, message, true), true},
        {"made by Botan", botan.encrypt(message), true},
        {"C2 changed", flipped(1), false},
        // C3 stands just before the OCTET STRING header of C2
        {"C3 changed", flipped(message.size() + 3), false},
    };
}

// SubjectPublicKeyInfo with the SM2 algorithm identifier around SEC1 point bytes.
inline Bytes spki_of(ByteView point) {
    const Bytes head = {0x30, 0x13, 0x06, 0x07, 0x2A, 0x86, 0x48, 0xCE, 0x3D, 0x02, 0x01,
                        0x06, 0x08, 0x2A, 0x81, 0x1C, 0xCF, 0x55, 0x01, 0x82, 0x2D};
    const std::size_t bits = 3 + point.size();
    Bytes out(2 + head.size() + bits);
    out[0] = 0x30;
    out[1] = static_cast<std::uint8_t>(head.size() + bits);
    auto at = std::copy(head.begin(), head.end(), out.begin() + 2);
    *at++ = 0x03;
    *at++ = static_cast<std::uint8_t>(point.size() + 1);
    *at++ = 0x00;
    std::copy(point.begin(), point.end(), at);
    return out;
}

struct PublicKeyCase {
    const char* name;
    Bytes point;  // SEC1 bytes; the single byte 00 is the point at infinity
    bool accepted;
};

// The keys every party is asked to encrypt to, from one good uncompressed point.
inline std::vector<PublicKeyCase> public_key_cases(const Bytes& good) {
    Bytes off_curve = good;
    off_curve.back() ^= 1;
    return {{"a key of the curve", good, true}, {"a point off the curve", off_curve, false},
            {"the point at infinity", Bytes{0x00}, false}};
}

struct PaddingCase {
    const char* name;
    Bytes last_block;  // a decrypted last CBC block
    bool accepted;
};

inline std::vector<PaddingCase> padding_cases() {
    Bytes good(16, 0x41), wrong_inside(16, 0x41), zero(16, 0x41), too_long(16, 0x41);
    good[15] = good[14] = good[13] = 3;
    wrong_inside[15] = wrong_inside[14] = 3;
    zero[15] = 0;
    too_long[15] = 17;
    return {{"three bytes of 03", good, true},
            {"03 preceded by another value", wrong_inside, false},
            {"a last byte of 0", zero, false},
            {"a last byte of 17", too_long, false}};
}

}  // namespace sm2_peers
