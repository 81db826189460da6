// Every reader of outside bytes answers random and truncated input with an error value, never a
// crash, a hang or an over-read (the sanitiser build checks the last).

#include <gtest/gtest.h>

#include "client_crypto/rsa/rsa_keys.hpp"
#include "client_crypto/sm2/p256_ecc.hpp"
#include "client_crypto/sm4/sm4_cipher_mode.hpp"
#include "test_support.hpp"

namespace {

using namespace talv::crypto;
using ctest::Bytes;

TEST(GarbageInput, ReadersReturnErrors) {
    const Sm2KeyPair pair = *sm2_generate_keypair();
    const Bytes good_der = *sm2_encrypt_der(pair.public_key, ctest::bytes_of("garbage"));
    const Bytes good_raw = *sm2_encrypt(pair.public_key, ctest::bytes_of("garbage"), false, true);
    const Bytes good_key = [&] {
        auto k = sm2_private_key_to_pkcs8_der(pair.private_key);
        return Bytes(k->begin(), k->end());
    }();
    const auto cbc = *sm4_mode_new(Bytes(16, 1), Sm4Mode::Cbc);
    const auto gcm = *sm4_mode_new(Bytes(16, 1), Sm4Mode::Gcm);
    std::mt19937 rng(99);
    for (int round = 0; round < 300; ++round) {
        Bytes noise = ctest::random_bytes(rng, rng() % 140);
        // also damaged good inputs: one byte changed and a random cut
        for (const Bytes* base : {&good_der, &good_raw, &good_key}) {
            Bytes damaged = *base;
            damaged[rng() % damaged.size()] ^= static_cast<std::uint8_t>(1 + rng() % 255);
            damaged.resize(rng() % (damaged.size() + 1));
            for (const Bytes* input : {&noise, &damaged}) {
                (void)sm2_decrypt_der(pair.private_key, *input);
                (void)sm2_decrypt(pair.private_key, *input, rng() % 2 == 0, rng() % 2 == 0);
                (void)sm2_decode_point(*input);
                (void)sm2_public_key_from_spki_der(*input);
                (void)sm2_keypair_from_sec1_der(*input);
                (void)sm2_private_key_from_pkcs8_der(*input);
                (void)decode_sm2_cipher_der(*input);
                (void)sm2_verify(pair.public_key, std::nullopt, *input, *input, *input);
                (void)sm4_mode_decrypt(cbc, {}, *input, Bytes(16));
                (void)sm4_mode_decrypt(gcm, {}, *input, Bytes(12));
                (void)rsa_sign_sha256(*input, std::string(input->begin(), input->end()));
            }
        }
    }
    SUCCEED();
}

}  // namespace
