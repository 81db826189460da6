// SM4-ECB, SM4-CBC encryption, SM4-XTS and SM4-GCM over 16 KiB. The /ours figures run in a one-thread
// arena so that they compare with the single-threaded peers; /ours_pooled lets the 4096-byte threshold
// use the whole pool. CBC encryption chains every block through the one before it, so it measures the
// latency of one block; the others are bound by throughput. sm4_blocks_16k and sm4_cbc_chain_16k
// compare the internals of this CPU with each other, ghash_16k the GHASH paths (the portable one is what a
// CPU without carry-less multiplication runs) with Botan's GCM over the same bytes as associated data.

#include <botan/aead.h>
#include <botan/block_cipher.h>
#include <botan/cipher_mode.h>
#include <tbb/task_arena.h>

#include "bench_util.hpp"
#include "crypto/ghash.hpp"
#include "crypto/sm4.hpp"
#include "crypto/sm4/gcm.hpp"
#include "crypto/sm4/xts.hpp"

namespace {

constexpr std::size_t kLen = 16 * 1024;
const std::vector<std::uint8_t> kKey = bench::make_input(16, 1);
const std::vector<std::uint8_t> kIv = bench::make_input(12, 2);
const std::vector<std::uint8_t> kAad = bench::make_input(16, 3);
const std::vector<std::uint8_t> kInput = bench::make_input(kLen, 4);
const std::vector<std::uint8_t> kBlockIv = bench::make_input(16, 5);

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
    bench::set_bytes_processed(state, kLen);
}

void ecb_ours(benchmark::State& state, bool single_thread) {
    const auto key = crypto::Sm4Key::create(kKey).value();
    std::vector<std::uint8_t> out(kLen);
    run(state, single_thread, [&] {
        benchmark::DoNotOptimize(crypto::sm4_ecb_encrypt(key, out, kInput));
        benchmark::ClobberMemory();
    });
}

// Where pooling starts to pay with the vector passes: 1 MiB.
void ecb_ours_large(benchmark::State& state, bool single_thread) {
    constexpr std::size_t kLarge = 1 << 20;
    const auto key = crypto::Sm4Key::create(kKey).value();
    const auto input = bench::make_input(kLarge, 6);
    std::vector<std::uint8_t> out(kLarge);
    auto loop = [&] {
        for (auto _ : state) {
            benchmark::DoNotOptimize(crypto::sm4_ecb_encrypt(key, out, input));
            benchmark::ClobberMemory();
        }
    };
    if (single_thread) {
        tbb::task_arena(1).execute(loop);
    } else {
        loop();
    }
    bench::set_bytes_processed(state, kLarge);
}

void blocks(benchmark::State& state, crypto::sm4::Implementation impl) {
    if (!crypto::sm4::implementation_available(impl)) {
        state.SkipWithError("not available on this CPU");
        return;
    }
    const auto rk = crypto::sm4::expand_key(kKey.data());
    std::vector<std::uint8_t> out(kLen);
    run(state, true, [&] {
        crypto::sm4::crypt_blocks_with(impl, rk, kInput.data(), out.data(), kLen / 16);
        benchmark::ClobberMemory();
    });
}

void ecb_openssl(benchmark::State& state) {
    const auto cipher = bench::fetch_cipher("SM4-ECB");
    const bench::EvpCipherCtxPtr ctx(EVP_CIPHER_CTX_new(), &EVP_CIPHER_CTX_free);
    EVP_EncryptInit_ex(ctx.get(), cipher.get(), nullptr, kKey.data(), nullptr);
    EVP_CIPHER_CTX_set_padding(ctx.get(), 0);
    std::vector<std::uint8_t> out(kLen + 16);
    run(state, false, [&] {
        int len = 0;
        EVP_EncryptUpdate(ctx.get(), out.data(), &len, kInput.data(), static_cast<int>(kLen));
        benchmark::DoNotOptimize(len);
        benchmark::ClobberMemory();
    });
}

void ecb_botan(benchmark::State& state) {
    auto cipher = Botan::BlockCipher::create_or_throw("SM4");
    cipher->set_key(kKey.data(), kKey.size());
    std::vector<std::uint8_t> out(kLen);
    run(state, false, [&] {
        cipher->encrypt_n(kInput.data(), out.data(), kLen / 16);
        benchmark::ClobberMemory();
    });
}

// CBC without padding: 16 KiB of whole blocks from the same IV each time, into a buffer made once.
void cbc_ours(benchmark::State& state) {
    const auto rk = crypto::sm4::expand_key(kKey.data());
    std::vector<std::uint8_t> out(kLen);
    run(state, false, [&] {
        crypto::sm4::cbc_encrypt(rk, kBlockIv.data(), kInput.data(), out.data(), kLen / 16);
        benchmark::ClobberMemory();
    });
}

void cbc_chain(benchmark::State& state, crypto::sm4::Implementation impl) {
    if (!crypto::sm4::implementation_available(impl)) {
        state.SkipWithError("not available on this CPU");
        return;
    }
    const auto rk = crypto::sm4::expand_key(kKey.data());
    std::vector<std::uint8_t> out(kLen);
    run(state, false, [&] {
        crypto::sm4::cbc_encrypt_with(impl, rk, kBlockIv.data(), kInput.data(), out.data(), kLen / 16);
        benchmark::ClobberMemory();
    });
}

// As OpenSSL's speed tool runs a cipher: the key set once, the IV set again for every message.
void cbc_openssl(benchmark::State& state) {
    const auto cipher = bench::fetch_cipher("SM4-CBC");
    const bench::EvpCipherCtxPtr ctx(EVP_CIPHER_CTX_new(), &EVP_CIPHER_CTX_free);
    EVP_EncryptInit_ex2(ctx.get(), cipher.get(), kKey.data(), kBlockIv.data(), nullptr);
    EVP_CIPHER_CTX_set_padding(ctx.get(), 0);
    std::vector<std::uint8_t> out(kLen + 16);
    run(state, false, [&] {
        int len = 0;
        EVP_EncryptInit_ex2(ctx.get(), nullptr, nullptr, kBlockIv.data(), nullptr);
        EVP_EncryptUpdate(ctx.get(), out.data(), &len, kInput.data(), static_cast<int>(kLen));
        benchmark::DoNotOptimize(len);
        benchmark::ClobberMemory();
    });
}

// A Botan mode keyed once; each message copied into the buffer, started with the IV and finished in place.
void botan_mode(benchmark::State& state, const char* name, const std::vector<std::uint8_t>& key) {
    auto mode = Botan::Cipher_Mode::create_or_throw(name, Botan::ENCRYPTION);
    mode->set_key(key.data(), key.size());
    Botan::secure_vector<std::uint8_t> buf(kLen);
    run(state, false, [&] {
        std::copy(kInput.begin(), kInput.end(), buf.begin());
        mode->start(kBlockIv.data(), kBlockIv.size());
        mode->finish(buf);
        benchmark::DoNotOptimize(buf.data());
    });
}

void cbc_botan(benchmark::State& state) { botan_mode(state, "SM4/CBC/NoPadding", kKey); }

// One 16 KiB data unit, IEEE rule. Botan's XTS takes the tweak key as the key's second half: the same
// key twice is this library's one-key form.
void xts_ours(benchmark::State& state, bool single_thread) {
    const auto key = crypto::Sm4Key::create(kKey).value();
    const auto xts = crypto::xts_new(key, kBlockIv, crypto::XtsTweakRule::Ieee1619).value();
    std::vector<std::uint8_t> out(kLen);
    run(state, single_thread, [&] {
        benchmark::DoNotOptimize(crypto::xts_encrypt(xts, out, kInput));
        benchmark::ClobberMemory();
    });
}

void xts_botan(benchmark::State& state) {
    std::vector<std::uint8_t> double_key(kKey);
    double_key.insert(double_key.end(), kKey.begin(), kKey.end());
    botan_mode(state, "SM4/XTS", double_key);
}

void gcm_ours(benchmark::State& state, bool single_thread) {
    const auto gcm = crypto::gcm_new(crypto::Sm4Key::create(kKey).value());
    run(state, single_thread, [&] { benchmark::DoNotOptimize(crypto::gcm_seal(gcm, kIv, kInput, kAad)); });
}

void gcm_botan(benchmark::State& state) {
    auto mode = Botan::AEAD_Mode::create_or_throw("SM4/GCM", Botan::ENCRYPTION);
    mode->set_key(kKey.data(), kKey.size());
    run(state, false, [&] {
        Botan::secure_vector<std::uint8_t> buf(kInput.begin(), kInput.end());
        mode->set_associated_data(kAad.data(), kAad.size());
        mode->start(kIv.data(), kIv.size());
        mode->finish(buf);
        benchmark::DoNotOptimize(buf.data());
    });
}

void ghash_ours(benchmark::State& state, crypto::ghash::Implementation impl) {
    const crypto::ghash::Key key(kBlockIv.data());
    crypto::ghash::Block y{};
    run(state, true, [&] {
        crypto::ghash::multiply_blocks_with(impl, key, y, kInput.data(), kLen / 16);
        benchmark::DoNotOptimize(y);
    });
}

// GCM over the data as associated data and an empty message: GHASH of it, and two block encryptions.
void ghash_botan(benchmark::State& state) {
    auto mode = Botan::AEAD_Mode::create_or_throw("SM4/GCM", Botan::ENCRYPTION);
    mode->set_key(kKey.data(), kKey.size());
    run(state, false, [&] {
        Botan::secure_vector<std::uint8_t> tag;
        mode->set_associated_data(kInput.data(), kInput.size());
        mode->start(kIv.data(), kIv.size());
        mode->finish(tag);
        benchmark::DoNotOptimize(tag.data());
    });
}

const bool registered = [] {
    using crypto::sm4::Implementation;
    bench::register_case("sm4_ecb_16k", "ours", [](benchmark::State& s) { ecb_ours(s, true); });
    bench::register_case("sm4_ecb_16k", "ours_pooled", [](benchmark::State& s) { ecb_ours(s, false); });
    bench::register_case("sm4_ecb_16k", "openssl", ecb_openssl);
    bench::register_case("sm4_ecb_1m", "ours", [](benchmark::State& s) { ecb_ours_large(s, true); });
    bench::register_case("sm4_ecb_1m", "ours_pooled", [](benchmark::State& s) { ecb_ours_large(s, false); });
    bench::register_case("sm4_ecb_16k", "botan", ecb_botan);
    bench::register_case("sm4_gcm_16k", "ours", [](benchmark::State& s) { gcm_ours(s, true); });
    bench::register_case("sm4_gcm_16k", "ours_pooled", [](benchmark::State& s) { gcm_ours(s, false); });
    bench::register_case("sm4_gcm_16k", "botan", gcm_botan);
    bench::register_case("sm4_cbc_encrypt_16k", "ours", cbc_ours);
    bench::register_case("sm4_cbc_encrypt_16k", "openssl", cbc_openssl);
    bench::register_case("sm4_cbc_encrypt_16k", "botan", cbc_botan);
    bench::register_case("sm4_xts_16k", "ours", [](benchmark::State& s) { xts_ours(s, true); });
    bench::register_case("sm4_xts_16k", "ours_pooled", [](benchmark::State& s) { xts_ours(s, false); });
    bench::register_case("sm4_xts_16k", "botan", xts_botan);
    bench::register_case("ghash_16k", "ours_portable",
                         [](benchmark::State& s) { ghash_ours(s, crypto::ghash::Implementation::Portable); });
    bench::register_case("ghash_16k", "ours_pclmul",
                         [](benchmark::State& s) { ghash_ours(s, crypto::ghash::Implementation::Pclmul); });
    bench::register_case("ghash_16k", "botan", ghash_botan);
    bench::register_case("sm4_cbc_chain_16k", "ours_portable",
                         [](benchmark::State& s) { cbc_chain(s, Implementation::Portable); });
    bench::register_case("sm4_cbc_chain_16k", "ours_gfni_avx512",
                         [](benchmark::State& s) { cbc_chain(s, Implementation::GfniAvx512); });
    bench::register_case("sm4_cbc_chain_16k", "ours_aesni",
                         [](benchmark::State& s) { cbc_chain(s, Implementation::AesNi); });
    bench::register_case("sm4_blocks_16k", "ours_portable",
                         [](benchmark::State& s) { blocks(s, Implementation::Portable); });
    bench::register_case("sm4_blocks_16k", "ours_gfni_avx512",
                         [](benchmark::State& s) { blocks(s, Implementation::GfniAvx512); });
    bench::register_case("sm4_blocks_16k", "ours_aesni", [](benchmark::State& s) { blocks(s, Implementation::AesNi); });
    return true;
}();

}  // namespace
