// SM3 and HMAC-SM3: ours against OpenSSL (EVP) and Botan on the same inputs.

#include <openssl/core_names.h>

#include <botan/hash.h>
#include <botan/mac.h>
#include <botan/pbkdf.h>

#include <array>

#include "bench_util.hpp"
#include "crypto/sm3.hpp"
#include "crypto/sm3_kdf.hpp"

namespace {

void sm3_ours(benchmark::State& state, std::size_t n) {
    const auto input = bench::make_input(n);
    for (auto _ : state) {
        auto digest = crypto::sm3_digest(input);
        benchmark::DoNotOptimize(digest);
    }
    bench::set_bytes_processed(state, n);
}

// The algorithm is fetched and the context allocated once; each iteration pays only for
// initialisation, hashing and finalisation.
void sm3_openssl(benchmark::State& state, std::size_t n) {
    const auto input = bench::make_input(n);
    const auto md = bench::fetch_md("SM3");
    bench::EvpMdCtxPtr ctx(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
    unsigned char out[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    for (auto _ : state) {
        // Finalising ends the context's use for that message, so every pass has to initialise it
        // again before the next update.
        EVP_DigestInit_ex2(ctx.get(), md.get(), nullptr);
        EVP_DigestUpdate(ctx.get(), input.data(), input.size());
        EVP_DigestFinal_ex(ctx.get(), out, &len);
        benchmark::DoNotOptimize(out);
    }
    bench::set_bytes_processed(state, n);
}

void sm3_botan(benchmark::State& state, std::size_t n) {
    const auto input = bench::make_input(n);
    auto hash = Botan::HashFunction::create_or_throw("SM3");
    std::array<std::uint8_t, 32> out;
    for (auto _ : state) {
        hash->update(input.data(), input.size());
        // Botan's final also resets the object to its starting state, which is why this loop has
        // no initialisation step. It writes the full 32-byte digest, so out may not be smaller.
        hash->final(out.data());
        benchmark::DoNotOptimize(out);
    }
    bench::set_bytes_processed(state, n);
}

// Each MAC is keyed afresh, as a one-shot HMAC call is.
constexpr std::size_t kMacMessage = 1024;

// The 32-byte key is shorter than SM3's 64-byte block, so HMAC pads it instead of hashing it. The
// inner hash covers 64 + 1024 bytes and padding, 18 blocks; the outer covers 64 + 32 bytes and
// padding, 2 blocks. That makes 20 compressions for 1024 bytes, so the rate falls somewhat below
// plain SM3 at the same length.
void hmac_ours(benchmark::State& state) {
    const auto key = bench::make_input(32, 1);
    const auto input = bench::make_input(kMacMessage);
    for (auto _ : state) {
        auto mac = crypto::hmac_sm3(key, input);
        benchmark::DoNotOptimize(mac);
    }
    bench::set_bytes_processed(state, kMacMessage);
}

void hmac_openssl(benchmark::State& state) {
    const auto key = bench::make_input(32, 1);
    const auto input = bench::make_input(kMacMessage);
    const auto mac = bench::fetch_mac("HMAC");
    bench::EvpMacCtxPtr ctx(EVP_MAC_CTX_new(mac.get()), &EVP_MAC_CTX_free);
    // A writable array because the parameter constructor takes a non-const char pointer. The
    // parameter stores that pointer, so the array must live until the parameters are set; a size
    // of 0 means the length is taken from the terminator.
    char digest[] = "SM3";
    const OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, digest, 0),
                                 OSSL_PARAM_construct_end()};
    // HMAC needs its digest before it can be keyed. The setting stays in the context, so the loop
    // passes no parameters.
    EVP_MAC_CTX_set_params(ctx.get(), params);
    unsigned char out[EVP_MAX_MD_SIZE];
    std::size_t len = 0;
    for (auto _ : state) {
        // Passing the key each time repeats the key schedule; with a null key OpenSSL would reuse
        // the earlier one and skip that work.
        EVP_MAC_init(ctx.get(), key.data(), key.size(), nullptr);
        EVP_MAC_update(ctx.get(), input.data(), input.size());
        EVP_MAC_final(ctx.get(), out, &len, sizeof out);
        benchmark::DoNotOptimize(out);
    }
    bench::set_bytes_processed(state, kMacMessage);
}

void hmac_botan(benchmark::State& state) {
    const auto key = bench::make_input(32, 1);
    const auto input = bench::make_input(kMacMessage);
    auto mac = Botan::MessageAuthenticationCode::create_or_throw("HMAC(SM3)");
    std::array<std::uint8_t, 32> out;
    for (auto _ : state) {
        // Botan keeps the key after final, so this call is not needed for a correct result; it is
        // there to charge the keying to every message as in the other two cases.
        mac->set_key(key.data(), key.size());
        mac->update(input.data(), input.size());
        mac->final(out.data());
        benchmark::DoNotOptimize(out);
    }
    bench::set_bytes_processed(state, kMacMessage);
}

// One 32-byte key at the minimum iteration count; items are derived keys.
constexpr std::size_t kPbkdf2Iterations = 10000;

// The 32 bytes asked for are exactly one SM3 output, so the derivation is a single PBKDF2 block of
// 10000 chained HMACs. Asking for 33 bytes would need a second block and double the work.
void pbkdf2_ours(benchmark::State& state) {
    const auto password = bench::make_input(16, 2);
    const auto salt = bench::make_input(8, 3);
    for (auto _ : state) {
        auto key = crypto::pbkdf2_hmac_sm3(password, salt, kPbkdf2Iterations, 32);
        benchmark::DoNotOptimize(key);
    }
    bench::set_items_processed(state, 1);
}

void pbkdf2_openssl(benchmark::State& state) {
    const auto password = bench::make_input(16, 2);
    const auto salt = bench::make_input(8, 3);
    const auto md = bench::fetch_md("SM3");
    std::array<std::uint8_t, 32> key;
    for (auto _ : state) {
        // The password is raw bytes, cast only to suit the char pointer. Its explicit length means
        // a zero byte inside does not end it.
        PKCS5_PBKDF2_HMAC(reinterpret_cast<const char*>(password.data()), static_cast<int>(password.size()),
                          salt.data(), static_cast<int>(salt.size()), kPbkdf2Iterations, md.get(),
                          static_cast<int>(key.size()), key.data());
        benchmark::DoNotOptimize(key);
    }
    bench::set_items_processed(state, 1);
}

void pbkdf2_botan(benchmark::State& state) {
    const auto password = bench::make_input(16, 2);
    const auto salt = bench::make_input(8, 3);
    auto pbkdf = Botan::PBKDF::create_or_throw("PBKDF2(HMAC(SM3))");
    // Botan takes the password as text, so it is converted once outside the loop. The string
    // carries its own length and keeps every byte, zeros included.
    const std::string password_text(password.begin(), password.end());
    std::array<std::uint8_t, 32> key;
    for (auto _ : state) {
        pbkdf->pbkdf_iterations(key.data(), key.size(), password_text, salt.data(), salt.size(), kPbkdf2Iterations);
        benchmark::DoNotOptimize(key);
    }
    bench::set_items_processed(state, 1);
}

const bool kRegistered = [] {
    // At 64 bytes the message fills one block and its padding needs another, so 2 compressions are
    // spent on 64 bytes. At 16384 bytes it is 256 blocks plus one for padding, 257 in all, which
    // is close to the bulk rate.
    for (auto [name, n] : {std::pair{"sm3_64b", std::size_t{64}}, std::pair{"sm3_16k", std::size_t{16384}}}) {
        // n is captured by value because the lambda runs long after this loop has ended.
        bench::register_case(name, "ours", [n](benchmark::State& s) { sm3_ours(s, n); });
        bench::register_case(name, "openssl", [n](benchmark::State& s) { sm3_openssl(s, n); });
        bench::register_case(name, "botan", [n](benchmark::State& s) { sm3_botan(s, n); });
    }
    bench::register_case("hmac_sm3_1k", "ours", hmac_ours);
    bench::register_case("hmac_sm3_1k", "openssl", hmac_openssl);
    bench::register_case("hmac_sm3_1k", "botan", hmac_botan);
    bench::register_case("pbkdf2_sm3_10k", "ours", pbkdf2_ours);
    bench::register_case("pbkdf2_sm3_10k", "openssl", pbkdf2_openssl);
    bench::register_case("pbkdf2_sm3_10k", "botan", pbkdf2_botan);
    return true;
}();

}  // namespace
