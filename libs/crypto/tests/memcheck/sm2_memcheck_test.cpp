// Run under memcheck (see talv_memcheck_test): the private scalar d and every nonce the random source
// hands out are marked undefined, so a branch or memory index that depends on them in signing (k·G,
// (1 + d)⁻¹, s = (1 + d)⁻¹(k − r·d)) or in decryption (d·C1, the key stream, the C3 check) is reported
// and fails the run. What the engine publishes (r, s, the public key d·G, whether a ciphertext opened)
// it marks defined itself; the decrypted message stays secret until the test reads it.

#include <gtest/gtest.h>
#include <valgrind/memcheck.h>

#include <deque>
#include <memory>
#include <string>
#include <string_view>

#include "crypto/sm2/pke.hpp"
#include "crypto/sm2/signature.hpp"
#include "../support/sm2_vectors.hpp"
#include "../test_hex.hpp"

namespace {

using Bytes = std::vector<std::uint8_t>;
using crypto_test::from_hex;
using namespace crypto::sm2;

Bytes bytes_of(std::string_view text) { return Bytes(text.begin(), text.end()); }

Bytes cat(std::initializer_list<std::string_view> hex_parts) {
    Bytes out;
    for (auto part : hex_parts) {
        const Bytes b = from_hex(part);
        out.insert(out.end(), b.begin(), b.end());
    }
    return out;
}

PrivateKey secret_key() {
    Bytes d = from_hex(sm2_vectors::kD);
    VALGRIND_MAKE_MEM_UNDEFINED(d.data(), d.size());
    return private_key_from_bytes(d).value();
}

// Hands out the given draws in turn, each marked undefined as it leaves.
crypto::RandomSource secret_draws(std::initializer_list<std::string_view> draws) {
    auto left = std::make_shared<std::deque<Bytes>>();
    for (auto hex : draws) left->push_back(from_hex(hex));
    return [left](std::span<std::uint8_t> out) {
        if (left->empty() || left->front().size() != out.size()) return false;
        std::copy(left->front().begin(), left->front().end(), out.begin());
        left->pop_front();
        VALGRIND_MAKE_MEM_UNDEFINED(out.data(), out.size());
        return true;
    };
}

constexpr std::string_view kAllOnes = "FFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFF";

TEST(Sm2SignMemcheck, KeyAndNonceDecideNoBranchAndNoIndex) {
    struct Case {
        const char* name;
        bool with_id;  // hash Z ‖ M first (d·G made public on the way), else sign the digest e
        std::initializer_list<std::string_view> draws;
    };
    const Case cases[] = {
        {"digest", false, {sm2_vectors::kK}},
        {"message with the default ID", true, {sm2_vectors::kK}},
        // Draws of n and above are thrown away before the nonce is used.
        {"after two draws out of range", false, {sm2_vectors::kN, kAllOnes, sm2_vectors::kK}},
    };
    const PrivateKey key = secret_key();
    const Signature expected{crypto::BigInt::from_bytes(from_hex(sm2_vectors::kR)),
                             crypto::BigInt::from_bytes(from_hex(sm2_vectors::kS))};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto source = secret_draws(c.draws);
        auto sig = c.with_id ? sign_with_id(key, bytes_of(sm2_vectors::kMessage), std::nullopt, source)
                             : sign_digest(key, from_hex(sm2_vectors::kE), source);
        ASSERT_TRUE(sig.has_value());
        EXPECT_EQ(*sig, expected);
    }
}

TEST(Sm2DecryptMemcheck, KeyDecidesNoBranchAndNoIndex) {
    using sm2_vectors::kC1, sm2_vectors::kC2, sm2_vectors::kC3;
    const std::string wrong_c3 = "00" + std::string(kC3.substr(2));
    struct Case {
        const char* name;
        Bytes ciphertext;  // C1 ‖ C3 ‖ C2
        bool opens;
    };
    const Case cases[] = {
        {"the example", cat({kC1, kC3, kC2}), true},
        {"C3 changed in its first byte", cat({kC1, wrong_c3, kC2}), false},
    };
    const PrivateKey key = secret_key();
    const CipherOptions raw{CipherOrder::C1C3C2, CipherEncoding::Raw};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto message = decrypt_message(key, c.ciphertext, raw);
        ASSERT_EQ(message.has_value(), c.opens);
        if (!message) {
            EXPECT_EQ(message.error().kind, crypto::Sm2Error::Kind::DecryptionFailed);
            continue;
        }
        VALGRIND_MAKE_MEM_DEFINED(message->data(), message->size());
        EXPECT_EQ(*message, bytes_of(sm2_vectors::kPlaintext));
    }
}

}  // namespace
