#pragma once
// Helpers of the client cryptography tests: hex literals, fixed random bytes, and OpenSSL handles
// (the SM2 peers are shared with the engine's tests).

#include <openssl/evp.h>
#include <openssl/x509.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <deque>
#include <memory>
#include <random>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "codec/bytes.hpp"
#include "codec/hex.hpp"
#include "client_crypto/rng.hpp"
#include "sm2_peers.hpp"

namespace ctest {

using Bytes = std::vector<std::uint8_t>;

// Hex with spaces allowed for reading.
inline Bytes hex(std::string_view text) {
    std::string compact;
    for (char c : text)
        if (c != ' ') compact.push_back(c);
    auto out = codec::hex_decode(compact);
    EXPECT_TRUE(out) << text;
    return out ? *out : Bytes{};
}
inline std::string to_hex(std::span<const std::uint8_t> b) { return codec::hex_encode(b, codec::HexCase::Upper); }
using codec::bytes_of;

inline Bytes random_bytes(std::mt19937& rng, std::size_t n) {
    Bytes out(n);
    for (auto& b : out) b = static_cast<std::uint8_t>(rng());
    return out;
}

// Hands out the given byte strings in order to every random draw on this thread (each draw takes
// the next string whole, which must have the size drawn); once they run out the real generator is back.
class FixedRandom {
public:
    explicit FixedRandom(std::vector<Bytes> draws)
        : m_draws(draws.begin(), draws.end()), m_scope([this](std::span<std::uint8_t> out) {
              if (m_draws.empty()) {
                  ADD_FAILURE() << "more random draws than fixed values";
                  std::fill(out.begin(), out.end(), 0x42);
                  return;
              }
              EXPECT_EQ(m_draws.front().size(), out.size());
              std::copy_n(m_draws.front().begin(), std::min(out.size(), m_draws.front().size()), out.begin());
              m_draws.pop_front();
          }) {}
    std::size_t left() const { return m_draws.size(); }

private:
    std::deque<Bytes> m_draws;
    talv::crypto::ScopedRandomSource m_scope;
};

using sm2_peers::openssl_private_key;
using sm2_peers::openssl_public_key;
using sm2_peers::Pkey;
struct PkeyCtxFree {
    void operator()(EVP_PKEY_CTX* c) const { EVP_PKEY_CTX_free(c); }
};
using PkeyCtx = std::unique_ptr<EVP_PKEY_CTX, PkeyCtxFree>;
struct MdCtxFree {
    void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};
using MdCtx = std::unique_ptr<EVP_MD_CTX, MdCtxFree>;

}  // namespace ctest
