#include <openssl/core_names.h>
#include <openssl/obj_mac.h>

#include <array>

#include "keys.hpp"
#include "ossl.hpp"

namespace softskf {

PkeyPtr sm2_key_from_scalar(std::span<const unsigned char> scalar) {
    if (scalar.size() != 32) return nullptr;
    EcGroupPtr group(EC_GROUP_new_by_curve_name(NID_sm2));
    BnPtr d(BN_bin2bn(scalar.data(), static_cast<int>(scalar.size()), nullptr));
    BnPtr limit(BN_dup(group ? EC_GROUP_get0_order(group.get()) : nullptr));
    BnCtxPtr ctx(BN_CTX_new());
    if (!group || !d || !limit || !ctx || !BN_sub_word(limit.get(), 2)) return nullptr;
    if (BN_is_zero(d.get()) || BN_cmp(d.get(), limit.get()) > 0) return nullptr;
    EcPointPtr public_point(EC_POINT_new(group.get()));
    std::array<unsigned char, 65> public_octets{};
    if (!public_point || !EC_POINT_mul(group.get(), public_point.get(), d.get(), nullptr, nullptr, ctx.get()) ||
        EC_POINT_point2oct(group.get(), public_point.get(), POINT_CONVERSION_UNCOMPRESSED, public_octets.data(),
                           public_octets.size(), ctx.get()) != public_octets.size()) {
        return nullptr;
    }
    ParamBldPtr builder(OSSL_PARAM_BLD_new());
    if (!builder || !OSSL_PARAM_BLD_push_utf8_string(builder.get(), OSSL_PKEY_PARAM_GROUP_NAME, SN_sm2, 0) ||
        !OSSL_PARAM_BLD_push_BN(builder.get(), OSSL_PKEY_PARAM_PRIV_KEY, d.get()) ||
        !OSSL_PARAM_BLD_push_octet_string(builder.get(), OSSL_PKEY_PARAM_PUB_KEY, public_octets.data(),
                                          public_octets.size())) {
        return nullptr;
    }
    ParamsPtr params(OSSL_PARAM_BLD_to_param(builder.get()));
    PkeyCtxPtr pkey_ctx(EVP_PKEY_CTX_new_from_name(nullptr, SN_sm2, nullptr));
    EVP_PKEY* key = nullptr;
    if (!params || !pkey_ctx || EVP_PKEY_fromdata_init(pkey_ctx.get()) != 1 ||
        EVP_PKEY_fromdata(pkey_ctx.get(), &key, EVP_PKEY_KEYPAIR, params.get()) != 1) {
        return nullptr;
    }
    return PkeyPtr(key);
}

}  // namespace softskf
