// SM4-ECB and SM4-GCM over 16 KiB. The /ours figures run in a one-thread arena so that they compare
// with the single-threaded peers; /ours_pooled lets the 4096-byte threshold use the whole pool.

#include <benchmark/benchmark.h>
#include <botan/aead.h>
#include <botan/block_cipher.h>
#include <openssl/evp.h>
#include <tbb/task_arena.h>

#include <memory>
#include <vector>

#include "crypto/sm4.hpp"
#include "crypto/sm4/gcm.hpp"

namespace {

constexpr std::size_t kLen = 16 * 1024;
const std::vector<std::uint8_t> kKey(16, 0x2b);
const std::vector<std::uint8_t> kIv(12, 0x07);
const std::vector<std::uint8_t> kAad(16, 0x33);

template <typename Body>
void run(benchmark::State& state, bool single_thread, Body&& body) {
    auto loop = [&] {
        for (auto _ : state) body();
    };
    if (single_thread) {
        tbb::task_arena(1).execute(loop);
    } else {
        loop();
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kLen));
}

void ecb_ours(benchmark::State& state, bool single_thread) {
    const auto key = crypto::Sm4Key::create(kKey).value();
    std::vector<std::uint8_t> in(kLen, 0x5a), out(kLen);
    run(state, single_thread, [&] {
        benchmark::DoNotOptimize(crypto::sm4_ecb_encrypt(key, out, in));
        benchmark::ClobberMemory();
    });
}

void ecb_openssl(benchmark::State& state) {
    std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)> ctx(EVP_CIPHER_CTX_new(), EVP_CIPHER_CTX_free);
    EVP_EncryptInit_ex(ctx.get(), EVP_sm4_ecb(), nullptr, kKey.data(), nullptr);
    EVP_CIPHER_CTX_set_padding(ctx.get(), 0);
    std::vector<std::uint8_t> in(kLen, 0x5a), out(kLen + 16);
    run(state, false, [&] {
        int len = 0;
        EVP_EncryptUpdate(ctx.get(), out.data(), &len, in.data(), static_cast<int>(kLen));
        benchmark::DoNotOptimize(len);
        benchmark::ClobberMemory();
    });
}

void ecb_botan(benchmark::State& state) {
    auto cipher = Botan::BlockCipher::create_or_throw("SM4");
    cipher->set_key(kKey.data(), kKey.size());
    std::vector<std::uint8_t> in(kLen, 0x5a), out(kLen);
    run(state, false, [&] {
        cipher->encrypt_n(in.data(), out.data(), kLen / 16);
        benchmark::ClobberMemory();
    });
}

void gcm_ours(benchmark::State& state, bool single_thread) {
    const auto gcm = crypto::gcm_new(crypto::Sm4Key::create(kKey).value());
    std::vector<std::uint8_t> in(kLen, 0x5a);
    run(state, single_thread, [&] { benchmark::DoNotOptimize(crypto::gcm_seal(gcm, kIv, in, kAad)); });
}

void gcm_botan(benchmark::State& state) {
    auto mode = Botan::AEAD_Mode::create_or_throw("SM4/GCM", Botan::ENCRYPTION);
    mode->set_key(kKey.data(), kKey.size());
    const Botan::secure_vector<std::uint8_t> in(kLen, 0x5a);
    run(state, false, [&] {
        Botan::secure_vector<std::uint8_t> buf = in;
        mode->set_associated_data(kAad.data(), kAad.size());
        mode->start(kIv.data(), kIv.size());
        mode->finish(buf);
        benchmark::DoNotOptimize(buf.data());
    });
}

}  // namespace

BENCHMARK_CAPTURE(ecb_ours, single, true)->Name("sm4_ecb_16k/ours");
BENCHMARK_CAPTURE(ecb_ours, pooled, false)->Name("sm4_ecb_16k/ours_pooled");
BENCHMARK(ecb_openssl)->Name("sm4_ecb_16k/openssl");
BENCHMARK(ecb_botan)->Name("sm4_ecb_16k/botan");
BENCHMARK_CAPTURE(gcm_ours, single, true)->Name("sm4_gcm_16k/ours");
BENCHMARK_CAPTURE(gcm_ours, pooled, false)->Name("sm4_gcm_16k/ours_pooled");
BENCHMARK(gcm_botan)->Name("sm4_gcm_16k/botan");
