#pragma once
// Shared pieces of the crypto benchmarks. Every case is registered as "<case>/<impl>" with impl one of
// ours, openssl, botan, and reports bytes (or items) per second so ratios read from one run.

#include <openssl/evp.h>

#include <benchmark/benchmark.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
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

using EvpPkeyPtr = std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)>;
using EvpPkeyCtxPtr = std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)>;

// OpenSSL's SM2 signing or verification as its own speed tool runs it: one message context whose key
// context carries the distinguishing ID, set up once and initialised again for every message.
class OpensslSm2 {
public:
    OpensslSm2(EVP_PKEY* key, std::string_view id)
        : m_key(key), m_sm3(fetch_md("SM3")), m_pctx(EVP_PKEY_CTX_new(key, nullptr), &EVP_PKEY_CTX_free),
          m_md(EVP_MD_CTX_new(), &EVP_MD_CTX_free) {
        EVP_PKEY_CTX_set1_id(m_pctx.get(), id.data(), id.size());
        EVP_MD_CTX_set_pkey_ctx(m_md.get(), m_pctx.get());
    }
    ~OpensslSm2() { m_md.reset(); }  // the message context borrows the key context: it goes first

    // A DER signature of SM3(Z ‖ message), empty on failure.
    std::vector<std::uint8_t> sign(const std::vector<std::uint8_t>& message) {
        std::vector<std::uint8_t> sig(80);
        std::size_t len = sig.size();
        if (EVP_DigestSignInit(m_md.get(), nullptr, m_sm3.get(), nullptr, m_key) != 1 ||
            EVP_DigestSign(m_md.get(), sig.data(), &len, message.data(), message.size()) != 1)
            return {};
        sig.resize(len);
        return sig;
    }
    bool verify(const std::vector<std::uint8_t>& message, const std::vector<std::uint8_t>& sig) {
        return EVP_DigestVerifyInit(m_md.get(), nullptr, m_sm3.get(), nullptr, m_key) == 1 &&
               EVP_DigestVerify(m_md.get(), sig.data(), sig.size(), message.data(), message.size()) == 1;
    }

private:
    EVP_PKEY* m_key;
    EvpMdPtr m_sm3;
    EvpPkeyCtxPtr m_pctx;
    EvpMdCtxPtr m_md;
};

// A fresh SM2 key on OpenSSL's side.
inline EvpPkeyPtr openssl_sm2_key() { return {EVP_PKEY_Q_keygen(nullptr, nullptr, "SM2"), &EVP_PKEY_free}; }

}  // namespace bench
