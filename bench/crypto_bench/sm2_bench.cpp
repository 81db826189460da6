// SM2 key generation, signing and verification: ours against OpenSSL and Botan. Every signature and
// verification covers a 32-byte message with the default ID, Z_A and e computed in each call. Each
// peer is set up as its own speed tool does: OpenSSL's contexts made once and initialised again per
// message, Botan's signer and verifier made once per key over the system's generator.

#include <openssl/evp.h>

#include <botan/ec_group.h>
#include <botan/pubkey.h>
#include <botan/sm2.h>
#include <botan/system_rng.h>

#include <cstdlib>
#include <string>

#include "bench_util.hpp"
#include "crypto/sm2/key.hpp"
#include "crypto/sm2/signature.hpp"
#include "crypto/sm2/za.hpp"

namespace {

using namespace crypto::sm2;

// The ID as a std::string, shared by the OpenSSL cases and the Botan parameters below. It must
// stay above kBotanParams: namespace-scope objects in one source file are initialised in the order
// they are written, and kBotanParams reads it.
const std::string kId(kDefaultUid);
// Botan takes the user ID and the hash in one parameter string, with the ID before the comma and
// the hash name after it.
const std::string kBotanParams = kId + ",SM3";

void keygen_ours(benchmark::State& state) {
    for (auto _ : state) {
        auto key = generate_private_key();
        // Derivation is timed along with generation because the peers' key generation yields both
        // halves of the pair.
        auto pub = derive_public_key(*key);
        benchmark::DoNotOptimize(pub);
    }
    bench::set_items_processed(state, 1);
}

void keygen_openssl(benchmark::State& state) {
    const bench::EvpPkeyCtxPtr ctx(EVP_PKEY_CTX_new_from_name(nullptr, "SM2", nullptr), &EVP_PKEY_CTX_free);
    // One initialisation serves every later EVP_PKEY_keygen on this context, so the setup stays
    // outside the timing. A failure aborts, since timing a failing call would give a meaningless
    // rate.
    if (EVP_PKEY_keygen_init(ctx.get()) != 1) std::abort();
    for (auto _ : state) {
        // Null on each pass makes EVP_PKEY_keygen allocate a new key; a pointer left over from the
        // last pass would be taken as a key to fill.
        EVP_PKEY* raw = nullptr;
        if (EVP_PKEY_keygen(ctx.get(), &raw) != 1) std::abort();
        // Takes ownership of the new key, which is freed at the end of the iteration, so the
        // release is part of the measured time.
        bench::EvpPkeyPtr key(raw, &EVP_PKEY_free);
        benchmark::DoNotOptimize(key.get());
    }
    bench::set_items_processed(state, 1);
}

void keygen_botan(benchmark::State& state) {
    Botan::System_RNG rng;
    const Botan::EC_Group group("sm2p256v1");
    for (auto _ : state) {
        // Given no scalar, the constructor draws a random one from rng. The group is built once
        // above, so its setup is not counted.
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
    const bench::EvpPkeyPtr key = bench::openssl_sm2_key();
    // The signer keeps only the raw key pointer, so key has to be declared first and outlive it.
    bench::OpensslSm2 signer(key.get(), kId);
    for (auto _ : state) {
        auto sig = signer.sign(msg);
        // sign returns an empty vector on failure, which marks the run as an error here instead of
        // letting it report a rate.
        if (sig.empty()) state.SkipWithError("signing failed");
        benchmark::DoNotOptimize(sig);
    }
    bench::set_items_processed(state, 1);
}

void sign_botan(benchmark::State& state) {
    const auto msg = bench::make_input(32);
    Botan::System_RNG rng;
    Botan::SM2_PrivateKey key(rng, Botan::EC_Group("sm2p256v1"));
    Botan::PK_Signer signer(key, rng, kBotanParams);
    for (auto _ : state) benchmark::DoNotOptimize(signer.sign_message(msg.data(), msg.size(), rng));
    bench::set_items_processed(state, 1);
}

void verify_ours(benchmark::State& state) {
    const auto msg = bench::make_input(32);
    PrivateKey key = *generate_private_key();
    // The first star opens the result and the second follows the pointer-like value inside it; pub
    // is then a copy of that key.
    const PublicKey pub = **derive_public_key(key);
    const Signature sig = *sign_with_id(key, msg);
    for (auto _ : state) {
        if (!verify_with_id(pub, msg, sig)) state.SkipWithError("signature refused");
    }
    bench::set_items_processed(state, 1);
}

void verify_openssl(benchmark::State& state) {
    const auto msg = bench::make_input(32);
    const bench::EvpPkeyPtr key = bench::openssl_sm2_key();
    const auto sig = bench::OpensslSm2(key.get(), kId).sign(msg);
    // A second object over the same key and ID. The ID feeds Z and through it the digest, so
    // verifying with another ID would refuse this signature. An empty signature from a failed sign
    // is refused as well and shows up as an error in the loop.
    bench::OpensslSm2 verifier(key.get(), kId);
    for (auto _ : state) {
        if (!verifier.verify(msg, sig)) state.SkipWithError("signature refused");
    }
    bench::set_items_processed(state, 1);
}

void verify_botan(benchmark::State& state) {
    const auto msg = bench::make_input(32);
    Botan::System_RNG rng;
    Botan::SM2_PrivateKey key(rng, Botan::EC_Group("sm2p256v1"));
    const auto sig = Botan::PK_Signer(key, rng, kBotanParams).sign_message(msg.data(), msg.size(), rng);
    // A Botan private key also serves as its public key, so the verifier is built straight from
    // it. It needs the same parameter string as the signer, or the digests would differ.
    Botan::PK_Verifier verifier(key, kBotanParams);
    for (auto _ : state) {
        if (!verifier.verify_message(msg.data(), msg.size(), sig.data(), sig.size()))
            state.SkipWithError("signature refused");
    }
    bench::set_items_processed(state, 1);
}

// The lambda runs during static initialisation, so the cases are registered before the benchmarks
// are run. The bool exists only to give that initialiser something to set.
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
