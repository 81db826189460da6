#pragma once
// Two-party SM2 key agreement with key confirmation. The initiator A calls sm2_exchange_ephemeral
// and sends R_A; the responder B calls sm2_exchange_respond and sends R_B and S_B; A calls
// sm2_exchange_finish (which checks S_B) and sends S_A; B calls sm2_exchange_check. Both contexts
// then hold the same key of klen bytes. Moving points and hashes between the parties is the caller's.

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include <tl/expected.hpp>

#include "codec/bytes.hpp"
#include "client_crypto/sm2/p256_ecc_keys.hpp"

namespace talv::crypto {

// One party's state, owned by the caller and updated in place by the steps.
struct Sm2ExchangeContext {
    std::optional<JacobianPoint> shared_point;  // V at the responder
    std::optional<ScalarElem> ephemeral_scalar;
    std::optional<JacobianPoint> ephemeral_point;
    Sm2Digest own_z{};
    Sm2Digest peer_z{};
    std::optional<codec::SecureBytes> key;
    std::size_t klen = 0;
    Sm2PrivateKey own_private_key;
    Sm2PublicKey peer_public_key;

    ~Sm2ExchangeContext();  // the ephemeral scalar is wiped
};

// A context with both Z values (absent IDs are the default ID). Errors of sm2_compute_za, and
// InvalidPublicKey for a peer key at infinity.
tl::expected<Sm2ExchangeContext, Sm2ErrorKind> sm2_exchange_new(std::size_t klen,
                                                                std::optional<std::span<const std::uint8_t>> own_id,
                                                                const Sm2PublicKey& own_public_key,
                                                                const Sm2PrivateKey& own_private_key,
                                                                std::optional<std::span<const std::uint8_t>> peer_id,
                                                                const Sm2PublicKey& peer_public_key);
// Fresh key pairs for A and B and their two contexts (A's first).
tl::expected<std::pair<Sm2ExchangeContext, Sm2ExchangeContext>, Sm2ErrorKind> sm2_exchange_new_pair(
    std::size_t klen, std::span<const std::uint8_t> id_a, std::span<const std::uint8_t> id_b);

// A: draws r_A, stores r_A and R_A = r_A·G, returns R_A.
JacobianPoint sm2_exchange_ephemeral(Sm2ExchangeContext& ctx);

struct Sm2ExchangeResponse {
    JacobianPoint ephemeral_point;  // R_B
    Sm2Digest confirmation;         // S_B
};

// B: CheckPoint for an R_A off the curve or at infinity; InfinitePoint when V is infinity.
tl::expected<Sm2ExchangeResponse, Sm2ErrorKind> sm2_exchange_respond(Sm2ExchangeContext& ctx,
                                                                     const JacobianPoint& peer_ephemeral);
// A: returns S_A. CheckPoint for an R_B off the curve or at infinity; InvalidSecretKey before
// sm2_exchange_ephemeral; InfinitePoint when U is infinity; HashMismatch when S_B does not match
// (the derived key stays in the context, and the caller must not use it).
tl::expected<Sm2Digest, Sm2ErrorKind> sm2_exchange_finish(Sm2ExchangeContext& ctx, const JacobianPoint& peer_ephemeral,
                                                          std::span<const std::uint8_t, 32> peer_confirmation);
// B: whether S_A matches. InvalidSecretKey unless sm2_exchange_respond has succeeded.
tl::expected<bool, Sm2ErrorKind> sm2_exchange_check(Sm2ExchangeContext& ctx,
                                                    std::span<const std::uint8_t, 32> peer_confirmation,
                                                    const JacobianPoint& peer_ephemeral);

// x̄ = 2^127 + (x mod 2^127) of a point's affine x, as a scalar (exposed for tests).
ScalarElem sm2_exchange_x_bar(const JacobianPoint& p);

}  // namespace talv::crypto
