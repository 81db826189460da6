/*
 * Turns an error kind into its fixed English text by using the kind's value as an index into one
 * table.
 */
#include "client_crypto/sm2/p256_ecc_error.hpp"

#include <array>
#include <ostream>

namespace talv::crypto {

namespace {
// The order must follow the enumerator values: HashMismatch is 10 and picks the eleventh entry,
// "hash and cipher not equal". A new kind needs its text at the matching position.
constexpr std::array<std::string_view, 21> kTexts = {
    "the point not on curve",
    "field elem sqrt error",
    "invalid der",
    "invalid public key",
    "invalid private key",
    "zero has no inversion",
    "cannot convert the infinite point to affine",
    "invalid jacobian point",
    "check point error",
    "the vector is zero",
    "hash and cipher not equal",
    "ID is too long",
    "zero has no inversion in filed",
    "a SCA-256 field element must be 32-byte long",
    "the signature is zero, cannot sign",
    "the length of digest must be 32-bytes",
    "invalid signature digest",
    "invalid secret key",
    "KDF hash error",
    "invalid ciphertext",
    "invalid input length",
};
}  // namespace

std::string_view sm2_error_text(Sm2ErrorKind kind) {
    auto index = static_cast<std::size_t>(kind);
    // A value cast from outside the enumerators, such as 21, gets the fallback instead of a read
    // past the table.
    return index < kTexts.size() ? kTexts[index] : std::string_view{"unknown error"};
}

std::ostream& operator<<(std::ostream& out, Sm2ErrorKind kind) { return out << sm2_error_text(kind); }

}  // namespace talv::crypto
