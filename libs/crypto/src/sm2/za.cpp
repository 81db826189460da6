/*
 * Turns a public key, an optional user ID and a message into the digest that SM2 signs, reporting
 * an ID the protocol layer refuses as InvalidUid.
 */
#include "crypto/sm2/za.hpp"

#include "crypto/sm2/protocol.hpp"

namespace crypto::sm2 {

tl::expected<Sm3Digest, Sm2Error> compute_za(const PublicKey& key, std::optional<std::span<const std::uint8_t>> uid) {
    // Only an absent uid selects the default; one that is present but empty is used as an empty
    // ID.
    const std::span<const std::uint8_t> id =
        uid ? *uid : std::span{reinterpret_cast<const std::uint8_t*>(kDefaultUid.data()), kDefaultUid.size()};
    auto z = protocol::compute_za(id, key.point().core(), kMaxUidLength);
    if (!z) return tl::unexpected(Sm2Error::make(Sm2Error::Kind::InvalidUid, "UID too long"));
    return *z;
}

tl::expected<Sm3Digest, Sm2Error> compute_message_digest(const PublicKey& key, std::span<const std::uint8_t> message,
                                                         std::optional<std::span<const std::uint8_t>> uid) {
    auto z = compute_za(key, uid);
    if (!z) return tl::unexpected(z.error());
    return protocol::message_digest(*z, message);
}

}  // namespace crypto::sm2
