#pragma once
// The client's SM2 engine: arithmetic, points, keys and signatures, key encodings, encryption and
// key agreement.

#include "client_crypto/sm2/p256_ecc_arith.hpp"
#include "client_crypto/sm2/p256_ecc_encrypt.hpp"
#include "client_crypto/sm2/p256_ecc_error.hpp"
#include "client_crypto/sm2/p256_ecc_exchange.hpp"
#include "client_crypto/sm2/p256_ecc_key_der.hpp"
#include "client_crypto/sm2/p256_ecc_keys.hpp"
#include "client_crypto/sm2/p256_ecc_point.hpp"
#include "client_crypto/sm2/sm2_util.hpp"
