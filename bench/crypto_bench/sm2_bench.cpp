// SM2 key generation, signing and verification: ours against OpenSSL and Botan. Every signature and
// verification covers a 32-byte message with the default ID, Z_A and e computed in each call.

#include <openssl/evp.h>

#include <botan/auto_rng.h>
#include <botan/ec_group.h>
#include <botan/pubkey.h>
#include <botan/sm2.h>

#include <cstdlib>
#include <string>

#include "bench_util.hpp"
#include "crypto/sm2/key.hpp"
#include "crypto/sm2/signature.hpp"
#include "crypto/sm2/za.hpp"

namespace {

using namespace crypto::sm2;

const std::string kId(kDefaultUid);
const std::string kBotanParams = kId + ",SM3";

using PkeyPtr = std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)>;
using PkeyCtxPtr = std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)>;

PkeyPtr openssl_keygen() { return {EVP_PKEY_Q_keygen(nullptr, nullptr, "SM2"), &EVP_PKEY_free}; }

// One OpenSSL operation context with the ID set, as each signature or verification needs it.
struct OpensslOp {
    bench::EvpMdCtxPtr md{EVP_MD_CTX_new(), &EVP_MD_CTX_free};
    PkeyCtxPtr pctx;
    OpensslOp(EVP_PKEY* key, const EVP_MD* sm3, bool sign) : pctx(EVP_PKEY_CTX_new(key, nullptr), &EVP_PKEY_CTX_free) {
        EVP_PKEY_CTX_set1_id(pctx.get(), kId.data(), kId.size());
        EVP_MD_CTX_set_pkey_ctx(md.get(), pctx.get());
        int ok = sign ? EVP_DigestSignInit(md.get(), nullptr, sm3, nullptr, key)
                      : EVP_DigestVerifyInit(md.get(), nullptr, sm3, nullptr, key);
        if (ok != 1) std::abort();
    }
    ~OpensslOp() { md.reset(); }  // the message context goes first: it borrows pctx
};

std::vector<std::uint8_t> openssl_sign(EVP_PKEY* key, const EVP_MD* sm3, const std::vector<std::uint8_t>& msg) {
    OpensslOp op(key, sm3, true);
    std::size_t len = 80;
    std::vector<std::uint8_t> sig(len);
    if (EVP_DigestSign(op.md.get(), sig.data(), &len, msg.data(), msg.size()) != 1) std::abort();
    sig.resize(len);
    return sig;
}

void keygen_ours(benchmark::State& state) {
    for (auto _ : state) {
        auto key = generate_private_key();
        auto pub = derive_public_key(*key);
        benchmark::DoNotOptimize(pub);
    }
    bench::set_items_processed(state, 1);
}

void keygen_openssl(benchmark::State& state) {
    for (auto _ : state) {
        PkeyPtr key = openssl_keygen();
        benchmark::DoNotOptimize(key.get());
    }
    bench::set_items_processed(state, 1);
}

void keygen_botan(benchmark::State& state) {
    Botan::AutoSeeded_RNG rng;
    const Botan::EC_Group group("sm2p256v1");
    for (auto _ : state) {
        Botan::SM2_PrivateKey key(rng, group);
        benchmark::DoNotOptimize(key.public_point());
    }
    bench::set_items_processed(state, 1);
}

void sign_ours(benchmark::State& state) {
    const auto msg = bench::make_input(32);
    PrivateKey key = *generate_private_key();
    for (auto _ : state) {
        auto sig = sign_with_id(key, msg);
        benchmark::DoNotOptimize(sig);
    }
    bench::set_items_processed(state, 1);
}

void sign_openssl(benchmark::State& state) {
    const auto msg = bench::make_input(32);
    PkeyPtr key = openssl_keygen();
    bench::EvpMdPtr sm3 = bench::fetch_md("SM3");
    for (auto _ : state) benchmark::DoNotOptimize(openssl_sign(key.get(), sm3.get(), msg));
    bench::set_items_processed(state, 1);
}

void sign_botan(benchmark::State& state) {
    const auto msg = bench::make_input(32);
    Botan::AutoSeeded_RNG rng;
    Botan::SM2_PrivateKey key(rng, Botan::EC_Group("sm2p256v1"));
    for (auto _ : state) {
        // Botan computes Z_A when the signer is made, so the signer is made per call
        Botan::PK_Signer signer(key, rng, kBotanParams);
        benchmark::DoNotOptimize(signer.sign_message(msg.data(), msg.size(), rng));
    }
    bench::set_items_processed(state, 1);
}

void verify_ours(benchmark::State& state) {
    const auto msg = bench::make_input(32);
    PrivateKey key = *generate_private_key();
    const PublicKey pub = **derive_public_key(key);
    const Signature sig = *sign_with_id(key, msg);
    for (auto _ : state) {
        if (!verify_with_id(pub, msg, sig)) state.SkipWithError("signature refused");
    }
    bench::set_items_processed(state, 1);
}

void verify_openssl(benchmark::State& state) {
    const auto msg = bench::make_input(32);
    PkeyPtr key = openssl_keygen();
    bench::EvpMdPtr sm3 = bench::fetch_md("SM3");
    const auto sig = openssl_sign(key.get(), sm3.get(), msg);
    for (auto _ : state) {
        OpensslOp op(key.get(), sm3.get(), false);
        if (EVP_DigestVerify(op.md.get(), sig.data(), sig.size(), msg.data(), msg.size()) != 1)
            state.SkipWithError("signature refused");
    }
    bench::set_items_processed(state, 1);
}

void verify_botan(benchmark::State& state) {
    const auto msg = bench::make_input(32);
    Botan::AutoSeeded_RNG rng;
    Botan::SM2_PrivateKey key(rng, Botan::EC_Group("sm2p256v1"));
    const auto sig = Botan::PK_Signer(key, rng, kBotanParams).sign_message(msg.data(), msg.size(), rng);
    for (auto _ : state) {
        Botan::PK_Verifier verifier(key, kBotanParams);
        if (!verifier.verify_message(msg.data(), msg.size(), sig.data(), sig.size()))
            state.SkipWithError("signature refused");
    }
    bench::set_items_processed(state, 1);
}

[[maybe_unused]] const bool kRegistered = [] {
    bench::register_case("sm2_keygen", "ours", keygen_ours);
    bench::register_case("sm2_keygen", "openssl", keygen_openssl);
    bench::register_case("sm2_keygen", "botan", keygen_botan);
    bench::register_case("sm2_sign", "ours", sign_ours);
    bench::register_case("sm2_sign", "openssl", sign_openssl);
    bench::register_case("sm2_sign", "botan", sign_botan);
    bench::register_case("sm2_verify", "ours", verify_ours);
    bench::register_case("sm2_verify", "openssl", verify_openssl);
    bench::register_case("sm2_verify", "botan", verify_botan);
    return true;
}();

}  // namespace
