// SM2 encryption and decryption, and the raw ciphertext forms.

#include <openssl/crypto.h>

#include <algorithm>
#include <array>

#include "crypto/sm2/kdf.hpp"
#include "crypto/sm2/protocol.hpp"
#include "declassify.hpp"

namespace crypto::sm2::protocol {

namespace {

// (x2, y2) as 32 bytes each, wiped when it goes.
struct SharedPoint {
    core::Bytes32 x2{}, y2{};
    // Runs on every way out of encrypt and decrypt, a retry's continue included, so no path needs
    // its own wipe of these bytes.
    ~SharedPoint() {
        core::wipe(x2);
        core::wipe(y2);
    }
};

// Whether the point is finite is told to the caller, so the decision is no secret.
bool shared_point(const core::Jac& p, SharedPoint& out) {
    core::Aff a;
    if (!::crypto::detail::declassify(core::jac_to_affine(p, a))) return false;
    out.x2 = core::fe_to_bytes(a.x);
    out.y2 = core::fe_to_bytes(a.y);
    core::wipe(a);
    return true;
}

// t = KDF(x2 ‖ y2, klen).
std::vector<std::uint8_t> key_material(const SharedPoint& s, std::size_t klen) {
    Sm3Hasher z;
    z.update(s.x2);
    z.update(s.y2);
    return sm3_kdf(z, klen);
}

// ORs every byte with no early exit, so the time depends on the length alone. An empty span counts
// as all zero: an empty message makes encrypt use up its attempts, and an empty c2 makes decrypt
// report ZeroMask.
bool all_zero(std::span<const std::uint8_t> t) {
    std::uint8_t acc = 0;
    for (auto b : t) acc |= b;
    return acc == 0;
}

// SM3(x2 ‖ M ‖ y2).
Sm3Digest check_value(const SharedPoint& s, std::span<const std::uint8_t> message) {
    Sm3Hasher h;
    h.update(s.x2);
    h.update(message);
    h.update(s.y2);
    return h.finalize();
}

// OPENSSL_cleanse is used because a plain fill just before the vector is freed may be optimised
// away. The vector keeps its length.
void wipe(std::vector<std::uint8_t>& v) { OPENSSL_cleanse(v.data(), v.size()); }

}  // namespace

// Each attempt draws a fresh k, giving C1 = k·G and the shared point k·key. A failed random source
// ends the call at once, while an unusable k leads to another attempt, up to max_attempts.
tl::expected<CipherParts, EncryptFailure> encrypt(const core::Jac& key, std::span<const std::uint8_t> message,
                                                  const RandomSource& source, std::size_t max_attempts) {
    for (std::size_t attempt = 0; attempt < max_attempts; ++attempt) {
        auto k = draw_scalar(ScalarRange::Nonce, source);
        if (!k) return tl::unexpected(EncryptFailure::RandomSource);
        // Both points to affine form with one inversion. Neither is infinity for a k in [1, n − 1] and a
        // finite key; were one to be, k is not used.
        const std::array<core::Jac, 2> points{core::mul_base(*k), core::mul_point(key, *k)};
        // Anyone holding k can get the shared point from the public key, so it is wiped as soon as
        // both products exist.
        core::wipe(*k);
        std::array<core::Aff, 2> affine;
        core::jac_to_affine_batch(points, affine);
        const bool usable = !core::jac_is_infinity(points[0]) && !core::jac_is_infinity(points[1]);
        const core::Aff& c1 = affine[0];
        SharedPoint s;
        s.x2 = core::fe_to_bytes(affine[1].x);
        s.y2 = core::fe_to_bytes(affine[1].y);
        // Only the shared point is wiped; c1 refers to affine[0], which is still needed below.
        // This comes before the usable check so that a retry leaves no affine copy behind.
        core::wipe(affine[1]);
        if (!usable) continue;
        auto t = key_material(s, message.size());
        // An all-zero mask would leave C2 equal to the message.
        if (all_zero(t)) continue;
        CipherParts out;
        out.x1 = core::fe_to_bytes(c1.x);
        out.y1 = core::fe_to_bytes(c1.y);
        out.c3 = check_value(s, message);
        out.c2.resize(message.size());
        for (std::size_t i = 0; i < message.size(); ++i) out.c2[i] = message[i] ^ t[i];
        wipe(t);
        return out;
    }
    return tl::unexpected(EncryptFailure::AttemptsExhausted);
}

tl::expected<std::vector<std::uint8_t>, DecryptFailure> decrypt(const core::Sc& d, const core::Aff& c1,
                                                                std::span<const std::uint8_t> c3,
                                                                std::span<const std::uint8_t> c2) {
    using ::crypto::detail::declassify;
    SharedPoint s;
    // d·C1 = d·k·G = k·key, so this reaches the shared point that encrypt used, and from it the
    // same mask.
    if (!shared_point(core::mul_point(core::jac_from_affine(c1), d), s))
        return tl::unexpected(DecryptFailure::SharedPointAtInfinity);
    auto t = key_material(s, c2.size());
    // Each failure is told to the caller, so the decisions themselves are no secret.
    if (declassify(all_zero(t))) return tl::unexpected(DecryptFailure::ZeroMask);
    std::vector<std::uint8_t> message(c2.size());
    // The check value covers the plaintext, so the message has to be recovered before it can be
    // verified, and is wiped again on a mismatch.
    for (std::size_t i = 0; i < message.size(); ++i) message[i] = c2[i] ^ t[i];
    wipe(t);
    const Sm3Digest u = check_value(s, message);
    // Constant time, so a forger learns nothing from how far the check got.
    if (c3.size() != u.size() || !declassify(CRYPTO_memcmp(c3.data(), u.data(), u.size()) == 0)) {
        wipe(message);
        return tl::unexpected(DecryptFailure::Mismatch);
    }
    return message;
}

std::vector<std::uint8_t> encode_point(const core::Bytes32& x, const core::Bytes32& y, PointForm form) {
    std::vector<std::uint8_t> out;
    if (form == PointForm::Compressed) {
        out.reserve(33);
        // y[31] is the lowest byte of the big-endian y, so its low bit gives the parity: a y
        // ending in 0xa7 is odd and makes the prefix 0x03.
        out.push_back(static_cast<std::uint8_t>(0x02 | (y[31] & 1)));
        out.insert(out.end(), x.begin(), x.end());
    } else {
        out.reserve(65);
        out.push_back(0x04);
        out.insert(out.end(), x.begin(), x.end());
        out.insert(out.end(), y.begin(), y.end());
    }
    return out;
}

// The result carries no length or order marks, so split_raw needs the same order and the length of
// c1 to undo it.
std::vector<std::uint8_t> join_raw(std::span<const std::uint8_t> c1, std::span<const std::uint8_t> c3,
                                   std::span<const std::uint8_t> c2, CipherOrder order) {
    std::vector<std::uint8_t> out;
    out.reserve(c1.size() + c3.size() + c2.size());
    const auto first = order == CipherOrder::C1C2C3 ? c2 : c3;
    const auto second = order == CipherOrder::C1C2C3 ? c3 : c2;
    out.insert(out.end(), c1.begin(), c1.end());
    out.insert(out.end(), first.begin(), first.end());
    out.insert(out.end(), second.begin(), second.end());
    return out;
}

std::optional<RawParts> split_raw(std::span<const std::uint8_t> bytes, std::size_t c1_length, CipherOrder order) {
    constexpr std::size_t kC3 = 32;
    // At least one C2 byte is required: with a 65-byte C1, 97 bytes are refused and 98 give a
    // one-byte C2.
    if (bytes.size() <= c1_length + kC3) return std::nullopt;
    const auto rest = bytes.subspan(c1_length);
    // Both returns list C3 before C2, whatever the input order. For 100 bytes and a 65-byte C1,
    // rest is 35 bytes: here C2 is its first 3 and C3 its last 32.
    if (order == CipherOrder::C1C2C3) return RawParts{bytes.first(c1_length), rest.last(kC3), rest.first(rest.size() - kC3)};
    return RawParts{bytes.first(c1_length), rest.first(kC3), rest.subspan(kC3)};
}

}  // namespace crypto::sm2::protocol
