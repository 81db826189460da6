// The client's own cryptography through its public API beside OpenSSL doing the same work: the
// PBKDF2-HMAC-SHA256 that opens a PIN-sealed key; an SM2 signature of a message with the default user
// ID (Z value, SM3 digest and the signature, all per call; OpenSSL's contexts set up once as its speed
// tool does); and SM4-CBC with PKCS#7 padding over 16 KiB.
// client_sm4_cbc_16k is the round trip (encryption, then decryption of the result); the _encrypt
// and _decrypt cases show the two directions apart: encryption chains every block through the one
// before it, so both sides are bound by the latency of one block there, while decryption's blocks
// are independent and take the engine's wide paths.

// SHA256_Transform, the block function the derivation uses, lives in the deprecated low-level interface.
#define OPENSSL_SUPPRESS_DEPRECATED

#include <benchmark/benchmark.h>
#include <openssl/evp.h>
#include <openssl/sha.h>

#include <array>
#include <cstring>
#include <memory>
#include <span>
#include <string_view>
#include <vector>

#include "bench_util.hpp"
#include "cipher/pin_seal.hpp"
#include "client_crypto/sm2/p256_ecc.hpp"
#include "client_crypto/sm4/sm4_cipher_mode.hpp"

namespace {

namespace tc = talv::crypto;

constexpr std::size_t kMessageLen = 64;
constexpr std::size_t kCbcLen = 16 * 1024;
const std::vector<std::uint8_t> kSm4Key(16, 0x2b);
const std::vector<std::uint8_t> kIv(16, 0x07);

void sm2_sign_ours(benchmark::State& state) {
    const auto pair = tc::sm2_generate_keypair().value();
    const auto message = bench::make_input(kMessageLen);
    for (auto _ : state) {
        auto sig = tc::sm2_sign(pair.private_key, std::nullopt, message);
        benchmark::DoNotOptimize(sig);
    }
    bench::set_items_processed(state, 1);
}

void sm2_sign_openssl(benchmark::State& state) {
    const bench::EvpPkeyPtr key = bench::openssl_sm2_key();
    bench::OpensslSm2 signer(key.get(), tc::kSm2DefaultUserId);
    const auto message = bench::make_input(kMessageLen);
    for (auto _ : state) benchmark::DoNotOptimize(signer.sign(message));
    bench::set_items_processed(state, 1);
}

enum class Direction { Encrypt, Decrypt, RoundTrip };

void sm4_cbc_ours(benchmark::State& state, Direction direction) {
    const auto cipher = tc::sm4_mode_new(kSm4Key, tc::Sm4Mode::Cbc).value();
    const auto plain = bench::make_input(kCbcLen);
    const auto sealed = tc::sm4_mode_encrypt(cipher, {}, plain, kIv).value();
    for (auto _ : state) {
        if (direction != Direction::Decrypt) {
            auto out = tc::sm4_mode_encrypt(cipher, {}, plain, kIv);
            if (direction == Direction::RoundTrip) out = tc::sm4_mode_decrypt(cipher, {}, *out, kIv);
            benchmark::DoNotOptimize(out);
        } else {
            auto out = tc::sm4_mode_decrypt(cipher, {}, sealed, kIv);
            benchmark::DoNotOptimize(out);
        }
    }
    bench::set_bytes_processed(state, kCbcLen);
}

// Like ours, each message gets its own output buffer and starts from the IV.
std::vector<std::uint8_t> openssl_cbc(EVP_CIPHER_CTX* ctx, const EVP_CIPHER* cipher, bool encrypt,
                                      const std::vector<std::uint8_t>& in) {
    std::vector<std::uint8_t> out(in.size() + 16);
    int len = 0, tail = 0;
    EVP_CipherInit_ex2(ctx, cipher, kSm4Key.data(), kIv.data(), encrypt ? 1 : 0, nullptr);
    EVP_CipherUpdate(ctx, out.data(), &len, in.data(), static_cast<int>(in.size()));
    EVP_CipherFinal_ex(ctx, out.data() + len, &tail);
    out.resize(static_cast<std::size_t>(len + tail));
    return out;
}

void sm4_cbc_openssl(benchmark::State& state, Direction direction) {
    const auto cipher = bench::fetch_cipher("SM4-CBC");
    bench::EvpCipherCtxPtr ctx(EVP_CIPHER_CTX_new(), &EVP_CIPHER_CTX_free);
    const auto plain = bench::make_input(kCbcLen);
    const auto sealed = openssl_cbc(ctx.get(), cipher.get(), true, plain);
    for (auto _ : state) {
        if (direction != Direction::Decrypt) {
            auto out = openssl_cbc(ctx.get(), cipher.get(), true, plain);
            if (direction == Direction::RoundTrip) out = openssl_cbc(ctx.get(), cipher.get(), false, out);
            benchmark::DoNotOptimize(out);
        } else {
            auto out = openssl_cbc(ctx.get(), cipher.get(), false, sealed);
            benchmark::DoNotOptimize(out);
        }
    }
    bench::set_bytes_processed(state, kCbcLen);
}

// The key that opens a PIN-sealed private key: PBKDF2-HMAC-SHA256 of a six-digit PIN with a 16-byte
// salt, 100000 iterations, 32 bytes.
constexpr std::string_view kPin = "123456";
const std::vector<std::uint8_t> kSalt = bench::make_input(16, 3);

void pbkdf2_ours(benchmark::State& state) {
    const std::span<const std::uint8_t> pin(reinterpret_cast<const std::uint8_t*>(kPin.data()), kPin.size());
    for (auto _ : state) {
        auto key = talv::cipher::derive_pin_key(pin, kSalt);
        benchmark::DoNotOptimize(key);
    }
    bench::set_items_processed(state, 1);
}

void pbkdf2_openssl(benchmark::State& state) {
    std::array<std::uint8_t, 32> key;
    for (auto _ : state) {
        PKCS5_PBKDF2_HMAC(kPin.data(), static_cast<int>(kPin.size()), kSalt.data(), static_cast<int>(kSalt.size()),
                          static_cast<int>(talv::cipher::kPinKeyIterations), EVP_sha256(), static_cast<int>(key.size()),
                          key.data());
        benchmark::DoNotOptimize(key);
    }
    bench::set_items_processed(state, 1);
}

// The floor under both: the 200000 chained SHA-256 compressions of the derivation alone, through the
// block function the derivation uses, each one's digest the next one's message.
void sha256_chain_openssl(benchmark::State& state) {
    SHA256_CTX ctx;
    std::array<std::uint8_t, SHA256_CBLOCK> block{};
    for (auto _ : state) {
        SHA256_Init(&ctx);
        for (std::uint32_t i = 0; i < 2 * talv::cipher::kPinKeyIterations; ++i) {
            SHA256_Transform(&ctx, block.data());
            std::memcpy(block.data(), ctx.h, sizeof ctx.h);
        }
        benchmark::DoNotOptimize(block);
    }
    bench::set_items_processed(state, 1);
}

[[maybe_unused]] const auto* const kRegistered = [] {
    bench::register_case("sha256_compress_200k", "openssl", sha256_chain_openssl);
    bench::register_case("pbkdf2_sha256_100k", "ours", pbkdf2_ours);
    bench::register_case("pbkdf2_sha256_100k", "openssl", pbkdf2_openssl);
    bench::register_case("client_sm2_sign", "ours", sm2_sign_ours);
    bench::register_case("client_sm2_sign", "openssl", sm2_sign_openssl);
    const std::pair<const char*, Direction> cbc_cases[] = {{"client_sm4_cbc_16k", Direction::RoundTrip},
                                                           {"client_sm4_cbc_16k_encrypt", Direction::Encrypt},
                                                           {"client_sm4_cbc_16k_decrypt", Direction::Decrypt}};
    benchmark::internal::Benchmark* last = nullptr;
    for (const auto& [name, direction] : cbc_cases) {
        bench::register_case(name, "ours", [direction](benchmark::State& s) { sm4_cbc_ours(s, direction); });
        last = bench::register_case(name, "openssl", [direction](benchmark::State& s) { sm4_cbc_openssl(s, direction); });
    }
    return last;
}();

}  // namespace
