// SM2 encryption and decryption of 32 bytes, DER form, with the same key on every side. OpenSSL's
// context and Botan's encryptor and decryptor are made once, Botan's over the system's generator.

#include <botan/ec_group.h>
#include <botan/pubkey.h>
#include <botan/sm2.h>
#include <botan/system_rng.h>
#include <openssl/x509.h>
#include <tbb/task_arena.h>

#include "bench_util.hpp"
#include "crypto/sm2/pke.hpp"

namespace {

const std::vector<std::uint8_t> kMessage = bench::make_input(32, 5);

// Built on the first call and kept for the rest of the run. Seed 9 ties the sides together:
// botan_case makes its scalar from the same 32 bytes, and openssl_key exports this very key.
const crypto::sm2::PrivateKey& our_key() {
    static const crypto::sm2::PrivateKey key = crypto::sm2::private_key_from_bytes(bench::make_input(32, 9)).value();
    return key;
}
// The derivation call is made on every use, and encrypt_ours uses it inside its timed loop, so its
// cost counts there.
const crypto::sm2::PublicKey& our_public() { return *crypto::sm2::derive_public_key(our_key()).value(); }

bench::EvpPkeyPtr openssl_key() {
    const auto pkcs8 = crypto::sm2::pkcs8_private_key_to_der(our_key()).value();
    // d2i_AutoPrivateKey advances the pointer it is given past the bytes it reads, so it gets this
    // separate variable. The parsed key does not refer to the buffer, which is gone once the
    // function returns.
    const unsigned char* p = pkcs8.data();
    return {d2i_AutoPrivateKey(nullptr, &p, static_cast<long>(pkcs8.size())), &EVP_PKEY_free};
}

// Runs one operation in the usual two calls: with a null output the first only reports a
// sufficient size, and the second writes the data and sets len to the size used. Both calls are
// timed. The context must already be initialised for the direction that encrypt selects.
std::vector<std::uint8_t> openssl_crypt(EVP_PKEY_CTX* ctx, const std::vector<std::uint8_t>& in, bool encrypt) {
    auto run = encrypt ? EVP_PKEY_encrypt : EVP_PKEY_decrypt;
    std::size_t len = 0;
    run(ctx, nullptr, &len, in.data(), in.size());
    std::vector<std::uint8_t> out(len);
    run(ctx, out.data(), &len, in.data(), in.size());
    // The reported size can be larger than the result, because DER integers vary in length, so the
    // buffer is cut to what was written.
    out.resize(len);
    return out;
}

void encrypt_ours(benchmark::State& state) {
    // An arena of one thread keeps parallel work inside the call on this thread, which makes the
    // figure comparable with the peers.
    tbb::task_arena(1).execute([&] {
        for (auto _ : state) benchmark::DoNotOptimize(crypto::sm2::encrypt_message(our_public(), kMessage));
    });
    bench::set_items_processed(state, 1);
}

void decrypt_ours(benchmark::State& state) {
    const auto ciphertext = crypto::sm2::encrypt_message(our_public(), kMessage).value();
    tbb::task_arena(1).execute([&] {
        for (auto _ : state) benchmark::DoNotOptimize(crypto::sm2::decrypt_message(our_key(), ciphertext));
    });
    bench::set_items_processed(state, 1);
}

void openssl_case(benchmark::State& state, bool encrypt) {
    const auto key = openssl_key();
    const bench::EvpPkeyCtxPtr ctx(EVP_PKEY_CTX_new(key.get(), nullptr), &EVP_PKEY_CTX_free);
    if (encrypt) {
        EVP_PKEY_encrypt_init(ctx.get());
    } else {
        EVP_PKEY_decrypt_init(ctx.get());
    }
    // Decryption starts from a ciphertext made by our own code, so OpenSSL has to accept both its
    // DER form and the shared key. It is prepared before the loop and not timed.
    const auto input = encrypt ? kMessage : crypto::sm2::encrypt_message(our_public(), kMessage).value();
    for (auto _ : state) benchmark::DoNotOptimize(openssl_crypt(ctx.get(), input, encrypt));
    bench::set_items_processed(state, 1);
}

void botan_case(benchmark::State& state, bool encrypt) {
    Botan::System_RNG rng;
    const auto d = bench::make_input(32, 9);
    // The bytes are read as a big-endian integer and become the private scalar. Botan would
    // generate a random key only if that integer were zero, and the ciphertext below would then
    // not decrypt.
    const Botan::SM2_PrivateKey key(rng, Botan::EC_Group("sm2p256v1"), Botan::BigInt(d.data(), d.size()));
    if (encrypt) {
        // For SM2 encryption this string names the hash used for key derivation and for the
        // integrity value, so both directions must pass the same one.
        Botan::PK_Encryptor_EME encryptor(key, rng, "SM3");
        for (auto _ : state) benchmark::DoNotOptimize(encryptor.encrypt(kMessage, rng));
    } else {
        Botan::PK_Decryptor_EME decryptor(key, rng, "SM3");
        const auto ciphertext = crypto::sm2::encrypt_message(our_public(), kMessage).value();
        for (auto _ : state) benchmark::DoNotOptimize(decryptor.decrypt(ciphertext));
    }
    bench::set_items_processed(state, 1);
}

const bool registered = [] {
    bench::register_case("sm2_encrypt_32b", "ours", encrypt_ours);
    bench::register_case("sm2_encrypt_32b", "openssl", [](benchmark::State& s) { openssl_case(s, true); });
    bench::register_case("sm2_encrypt_32b", "botan", [](benchmark::State& s) { botan_case(s, true); });
    bench::register_case("sm2_decrypt_32b", "ours", decrypt_ours);
    bench::register_case("sm2_decrypt_32b", "openssl", [](benchmark::State& s) { openssl_case(s, false); });
    bench::register_case("sm2_decrypt_32b", "botan", [](benchmark::State& s) { botan_case(s, false); });
    return true;
}();

}  // namespace
