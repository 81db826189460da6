/*
 * Proves that the SM2 code links and can generate a key pair.
 */
#include <gtest/gtest.h>
#include "crypto/sm2/p256_ecc.hpp"
TEST(Smoke, Builds) { EXPECT_TRUE(talv::crypto::sm2_generate_keypair().has_value()); }
