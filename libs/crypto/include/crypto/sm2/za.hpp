#pragma once
// The signer's identity value Z_A = SM3(ENTL ‖ ID ‖ a ‖ b ‖ Gx ‖ Gy ‖ xA ‖ yA) and the message digest
// e = SM3(Z_A ‖ M) that SM2 signatures are made over.

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

#include <tl/expected.hpp>

#include "crypto/errors.hpp"
#include "crypto/sm2/key.hpp"
#include "crypto/sm2/protocol.hpp"
#include "crypto/sm3.hpp"

namespace crypto::sm2 {

inline constexpr std::string_view kDefaultUid = protocol::kDefaultId;
inline constexpr std::size_t kMaxUidLength = 1023;

// An absent ID is the default ID; a present empty one is hashed as empty. Error for an ID of 1024
// bytes or more: InvalidUid "UID too long".
tl::expected<Sm3Digest, Sm2Error> compute_za(const PublicKey& key,
                                             std::optional<std::span<const std::uint8_t>> uid = std::nullopt);
tl::expected<Sm3Digest, Sm2Error> compute_message_digest(
    const PublicKey& key, std::span<const std::uint8_t> message,
    std::optional<std::span<const std::uint8_t>> uid = std::nullopt);

}  // namespace crypto::sm2
