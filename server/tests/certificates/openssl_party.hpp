#pragma once
// The other side of a certificate installation, played by OpenSSL: a test CA that issues certificates
// for whatever public key it is given (it compares nothing), SM2 and RSA key pairs of its own, and the
// session keys SM2-encrypted to a container's key. Nothing here uses our code but the cipher-blob
// conversion of the session key.

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/obj_mac.h>
#include <openssl/x509.h>

#include <memory>
#include <stdexcept>
#include <string>
#include <utility>

#include "../openssl_peer.hpp"
#include "codec/base64.hpp"
#include "codec/bytes.hpp"
#include "vekta/crypto/encoding.hpp"

namespace talv::server::test {

using codec::Bytes;
using PkeyPtr = Pkey;

inline PkeyPtr sm2_key() { return {EVP_PKEY_Q_keygen(nullptr, nullptr, "SM2"), EVP_PKEY_free}; }
inline PkeyPtr rsa_key(unsigned bits = 1024) {
    return {EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", static_cast<size_t>(bits)), EVP_PKEY_free};
}

inline Bytes spki_of(EVP_PKEY* key) {
    unsigned char* out = nullptr;
    const int length = i2d_PUBKEY(key, &out);
    if (length <= 0) throw std::runtime_error("i2d_PUBKEY");
    Bytes der(out, out + length);
    OPENSSL_free(out);
    return der;
}

// A public key from its SubjectPublicKeyInfo, DER or Base64.
inline PkeyPtr public_key_of(const Bytes& spki) { return public_key(base64(spki)); }
inline PkeyPtr public_key_of(const std::string& spki_base64) { return public_key(spki_base64); }

inline Bytes certificate_key_spki(const Bytes& certificate) {
    const unsigned char* in = certificate.data();
    std::unique_ptr<X509, decltype(&X509_free)> cert(d2i_X509(nullptr, &in, static_cast<long>(certificate.size())), X509_free);
    if (!cert) throw std::runtime_error("d2i_X509");
    return spki_of(X509_get0_pubkey(cert.get()));
}

// A CA with an RSA key; every certificate gets a new serial number.
class TestCa {
public:
    // A certificate for `subject_key` (SubjectPublicKeyInfo DER), as Base64 of its DER.
    std::string issue(const Bytes& subject_key, const std::string& common_name = "holder") {
        auto key = public_key_of(subject_key);
        std::unique_ptr<X509, decltype(&X509_free)> cert(X509_new(), X509_free);
        X509_set_version(cert.get(), X509_VERSION_3);
        ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), ++m_serial);
        X509_gmtime_adj(X509_getm_notBefore(cert.get()), 0);
        X509_gmtime_adj(X509_getm_notAfter(cert.get()), 3600);
        X509_NAME_add_entry_by_txt(X509_get_subject_name(cert.get()), "CN", MBSTRING_UTF8,
                                   reinterpret_cast<const unsigned char*>(common_name.c_str()), -1, -1, 0);
        X509_NAME_add_entry_by_txt(X509_get_issuer_name(cert.get()), "CN", MBSTRING_UTF8,
                                   reinterpret_cast<const unsigned char*>("talv test CA"), -1, -1, 0);
        X509_set_pubkey(cert.get(), key.get());
        if (X509_sign(cert.get(), m_key.get(), EVP_sha256()) <= 0) throw std::runtime_error("X509_sign");
        unsigned char* out = nullptr;
        const int length = i2d_X509(cert.get(), &out);
        Bytes der(out, out + length);
        OPENSSL_free(out);
        return codec::base64_encode(der);
    }
    std::string issue(const std::string& subject_key_base64) { return issue(*codec::base64_decode(subject_key_base64)); }

private:
    PkeyPtr m_key = rsa_key(2048);
    long m_serial = 0;
};

// The session key encrypted to the container's signing key, laid out as an ECCCIPHERBLOB.
inline Bytes session_key_blob(EVP_PKEY* container_key, codec::ByteView session_key) {
    return vekta::cipher_blob_from_der(openssl_encrypt(container_key, session_key))->bytes;
}

inline Bytes sm2_big_param(EVP_PKEY* key, const char* name) {
    BIGNUM* value = nullptr;
    if (EVP_PKEY_get_bn_param(key, name, &value) != 1) throw std::runtime_error(name);
    Bytes out(32);
    BN_bn2binpad(value, out.data(), 32);
    BN_clear_free(value);
    return out;
}

// An SM2 public key's coordinates, 32 bytes each.
inline std::pair<Bytes, Bytes> sm2_point_of(const std::string& spki_base64) {
    auto key = public_key_of(spki_base64);
    return {sm2_big_param(key.get(), OSSL_PKEY_PARAM_EC_PUB_X), sm2_big_param(key.get(), OSSL_PKEY_PARAM_EC_PUB_Y)};
}

// An SM2 key pair's private scalar and point coordinates, 32 bytes each.
struct Sm2Parts {
    Bytes d, x, y;
};
inline Sm2Parts sm2_parts(EVP_PKEY* key) {
    return {sm2_big_param(key, OSSL_PKEY_PARAM_PRIV_KEY), sm2_big_param(key, OSSL_PKEY_PARAM_EC_PUB_X),
            sm2_big_param(key, OSSL_PKEY_PARAM_EC_PUB_Y)};
}

// The x coordinate of d·G on the SM2 curve, 32 bytes.
inline Bytes sm2_x_of(unsigned long d) {
    std::unique_ptr<EC_GROUP, decltype(&EC_GROUP_free)> group(EC_GROUP_new_by_curve_name(NID_sm2), EC_GROUP_free);
    std::unique_ptr<EC_POINT, decltype(&EC_POINT_free)> point(EC_POINT_new(group.get()), EC_POINT_free);
    std::unique_ptr<BIGNUM, decltype(&BN_free)> scalar(BN_new(), BN_free), x(BN_new(), BN_free);
    BN_set_word(scalar.get(), d);
    EC_POINT_mul(group.get(), point.get(), scalar.get(), nullptr, nullptr, nullptr);
    EC_POINT_get_affine_coordinates(group.get(), point.get(), x.get(), nullptr, nullptr);
    Bytes out(32);
    BN_bn2binpad(x.get(), out.data(), 32);
    return out;
}

}  // namespace talv::server::test
