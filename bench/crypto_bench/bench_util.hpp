#pragma once
// Shared pieces of the crypto benchmarks. Every case is registered as "<case>/<impl>" with impl one of
// ours, openssl, botan, and reports bytes (or items) per second so ratios read from one run.

#include <openssl/evp.h>

#include <benchmark/benchmark.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace bench {

// Deterministic input so every implementation hashes or encrypts the same bytes.
inline std::vector<std::uint8_t> make_input(std::size_t n, std::uint8_t seed = 0) {
    std::vector<std::uint8_t> out(n);
    std::uint32_t x = 0x9e3779b9u ^ seed;
    for (auto& b : out) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        b = static_cast<std::uint8_t>(x);
    }
    return out;
}

// Registers `body(state)` as "<case_name>/<impl>"; call from a namespace-scope initialiser.
template <typename Body>
benchmark::internal::Benchmark* register_case(const std::string& case_name, const char* impl, Body body) {
    return benchmark::RegisterBenchmark((case_name + "/" + impl).c_str(), std::move(body));
}

inline void set_bytes_processed(benchmark::State& state, std::size_t bytes_per_iteration) {
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) *
                            static_cast<std::int64_t>(bytes_per_iteration));
}

inline void set_items_processed(benchmark::State& state, std::size_t items_per_iteration) {
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()) *
                            static_cast<std::int64_t>(items_per_iteration));
}

using EvpMdPtr = std::unique_ptr<EVP_MD, decltype(&EVP_MD_free)>;
using EvpMdCtxPtr = std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)>;
using EvpMacPtr = std::unique_ptr<EVP_MAC, decltype(&EVP_MAC_free)>;
using EvpMacCtxPtr = std::unique_ptr<EVP_MAC_CTX, decltype(&EVP_MAC_CTX_free)>;
using EvpCipherPtr = std::unique_ptr<EVP_CIPHER, decltype(&EVP_CIPHER_free)>;
using EvpCipherCtxPtr = std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)>;

// Explicitly fetched algorithms, so OpenSSL's figures do not include a lookup per operation.
inline EvpMdPtr fetch_md(const char* name) { return {EVP_MD_fetch(nullptr, name, nullptr), &EVP_MD_free}; }
inline EvpMacPtr fetch_mac(const char* name) { return {EVP_MAC_fetch(nullptr, name, nullptr), &EVP_MAC_free}; }
inline EvpCipherPtr fetch_cipher(const char* name) {
    return {EVP_CIPHER_fetch(nullptr, name, nullptr), &EVP_CIPHER_free};
}

}  // namespace bench
