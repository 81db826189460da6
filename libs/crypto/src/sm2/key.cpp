/*
 * Creates private and public keys and converts them to and from bytes. Imported private scalars
 * pass one range check, and generated ones are drawn from the same range. The public point and the
 * inverse of 1 + d are computed on first request and cached in atomic pointers that the key owns,
 * so the pointers handed out are valid only while that key keeps its cache. Public keys from
 * outside all pass through one curve check.
 */
#include "crypto/sm2/key.hpp"

#include <fmt/format.h>

#include "crypto/sm2/protocol.hpp"
#include "declassify.hpp"
#include "sm2/constants.hpp"

namespace crypto::sm2 {

namespace {

Sm2Error private_key_error(std::string text) { return Sm2Error::make(Sm2Error::Kind::InvalidPrivateKey, std::move(text)); }

// Stores `value` in an empty once-only cache, or drops it when another thread got there first; returns
// the value that stays.
template <class T>
const T* store_once(std::atomic<const T*>& cache, std::unique_ptr<const T> value) {
    const T* expected = nullptr;
    // On success release() passes ownership to the cache, and the key's destructor deletes the
    // object. On failure the exchange writes the winner's pointer into `expected`, and `value`
    // frees the losing object on return. The release half of the ordering pairs with the acquire
    // loads, so a thread that sees the pointer also sees a finished object.
    if (cache.compare_exchange_strong(expected, value.get(), std::memory_order_acq_rel)) return value.release();
    return expected;
}

template <class T>
const T* copy_of(const std::atomic<const T*>& cache) {
    // Each key needs its own object: two keys sharing one pointer would both delete it.
    const T* v = cache.load(std::memory_order_acquire);
    return v ? new T(*v) : nullptr;
}

}  // namespace

// Does not check d; the callers must have established its range.
PrivateKey::PrivateKey(const core::Sc& d) : m_d(d), m_curve(CurveParams::sm2p256v1()) {}

PrivateKey::PrivateKey(const PrivateKey& other)
    : m_d(other.m_d), m_curve(other.m_curve), m_public(copy_of(other.m_public)), m_inverse(copy_of(other.m_inverse)) {}

// The caches change owner and leave null behind, so they are deleted once. The scalar is copied,
// and `other` holds its own until its destructor wipes it.
PrivateKey::PrivateKey(PrivateKey&& other) noexcept
    : m_d(other.m_d), m_curve(other.m_curve),
      m_public(other.m_public.exchange(nullptr)), m_inverse(other.m_inverse.exchange(nullptr)) {}

// `other` arrives as a finished copy or move, so self-assignment works. After the swap it carries
// the old scalar and caches, which its destructor wipes and deletes.
PrivateKey& PrivateKey::operator=(PrivateKey other) noexcept {
    swap(other);
    return *this;
}

void PrivateKey::swap(PrivateKey& other) noexcept {
    std::swap(m_d, other.m_d);
    std::swap(m_curve, other.m_curve);
    // The inner exchange gives our pointer to `other` and returns the one it held, which is then
    // stored here. The steps are not atomic as a whole, so neither key may be in use on another
    // thread.
    m_public.store(other.m_public.exchange(m_public.load()));
    m_inverse.store(other.m_inverse.exchange(m_inverse.load()));
}

PrivateKey::~PrivateKey() {
    core::wipe(m_d);
    delete m_public.load();
    delete m_inverse.load();  // Scalar wipes itself
}

// Demands the exact coordinate length; private_key_from_octets leaves the length to the scalar
// parser, which private_key_from_scalar relies on for its variable-length magnitude.
tl::expected<PrivateKey, Sm2Error> private_key_from_bytes(std::span<const std::uint8_t> bytes) {
    const std::size_t size = CurveParams::shared_sm2p256v1().coordinate_size();
    if (bytes.size() != size)
        return tl::unexpected(
            private_key_error(fmt::format("invalid private key length: expected {}, got {}", size, bytes.size())));
    return private_key_from_octets(bytes);
}

tl::expected<PrivateKey, Sm2Error> private_key_from_octets(std::span<const std::uint8_t> bytes) {
    core::Sc d;
    // The result is joined with the range test by & rather than &&, so both tests run whatever the
    // first one says. Only the combined verdict is declassified for the branch.
    const bool fits = core::sc_from_bytes_any(bytes, d);
    // n − 1 is refused as well: 1 + d would have no inverse and signing could never finish.
    const bool in_range = fits & protocol::in_range(d, protocol::ScalarRange::PrivateKey);
    if (!::crypto::detail::declassify(in_range)) {
        core::wipe(d);
        return tl::unexpected(private_key_error("private key must be in range [1, n-2]"));
    }
    PrivateKey key(d);
    core::wipe(d);
    return key;
}

tl::expected<PrivateKey, Sm2Error> private_key_from_scalar(const BigInt& d) {
    // The sign must be tested first because magnitude_bytes drops it: −5 would otherwise be
    // imported as 5.
    if (d.is_negative()) return tl::unexpected(private_key_error("private key must be in range [1, n-2]"));
    std::vector<std::uint8_t> bytes = d.magnitude_bytes();
    auto key = private_key_from_octets(bytes);
    // The temporary encoding of d is wiped whether or not the key was accepted.
    core::wipe(bytes.data(), bytes.size());
    return key;
}

tl::expected<PrivateKey, Sm2Error> generate_private_key(const RandomSource& source) {
    auto d = protocol::draw_scalar(protocol::ScalarRange::PrivateKey, source);
    if (!d) return tl::unexpected(detail::random_failure());
    PrivateKey key(*d);
    core::wipe(*d);
    return key;
}

// Two threads may both compute the point on a first call; store_once keeps one result and both get
// the same pointer. The key owns it, so the caller must not delete it.
tl::expected<const PublicKey*, Sm2Error> derive_public_key(const PrivateKey& key) {
    if (const PublicKey* cached = key.m_public.load(std::memory_order_acquire)) return cached;
    core::Aff q;
    // d·G is the public key: neither the point nor whether it is finite (always, for d in range) is secret.
    const bool finite = ::crypto::detail::declassify(core::jac_to_affine(core::mul_base(key.m_d), q));
    ::crypto::detail::declassify_value(q);
    if (!finite)
        return tl::unexpected(Sm2Error::make(Sm2Error::Kind::Internal, "public key is infinity"));
    // The computed point goes through the same curve check as an imported one, so a wrong result
    // surfaces as an error and is never cached.
    auto pub = public_key_from_point(AffinePoint::from_core(q));
    if (!pub) return tl::unexpected(pub.error());
    return store_once(key.m_public, std::make_unique<const PublicKey>(std::move(*pub)));
}

codec::SecureBytes private_key_to_bytes(const PrivateKey& key) {
    core::Bytes32 b = core::sc_to_bytes(key.m_d);
    codec::SecureBytes out(b.begin(), b.end());
    // Wipes the stack copy; the returned buffer is the caller's to keep secret.
    core::wipe(b);
    return out;
}

Scalar private_key_scalar(const PrivateKey& key) { return Scalar(key.m_d); }

// Caches like derive_public_key and with the same ownership: the pointer belongs to the key.
tl::expected<const Scalar*, Sm2Error> inverse_one_plus_d(const PrivateKey& key) {
    if (const Scalar* cached = key.m_inverse.load(std::memory_order_acquire)) return cached;
    // Never true for a key, whose d is at most n − 2.
    if (::crypto::detail::declassify(core::sc_is_zero(core::sc_add(key.m_d, core::sc_one()))))
        return tl::unexpected(private_key_error("d+1 is zero"));
    return store_once(key.m_inverse, std::make_unique<const Scalar>(protocol::inverse_one_plus(key.m_d)));
}

// The three builders below end here, so whatever they decode must satisfy the curve equation
// before it becomes a PublicKey.
tl::expected<PublicKey, Sm2Error> public_key_from_point(AffinePoint p) {
    if (!p.is_on_curve()) return tl::unexpected(Sm2Error::make(Sm2Error::Kind::InvalidPublicKey, "point not on curve"));
    return PublicKey(std::move(p));
}

tl::expected<PublicKey, Sm2Error> public_key_from_sec1(std::span<const std::uint8_t> bytes) {
    // A decoding error passes through unchanged, and the curve check then does not run.
    return decode_uncompressed_point(bytes).and_then(public_key_from_point);
}

tl::expected<PublicKey, Sm2Error> public_key_from_compressed_sec1(std::span<const std::uint8_t> bytes) {
    return decode_point(bytes).and_then(public_key_from_point);
}

tl::expected<PublicKey, Sm2Error> public_key_from_projective(const ProjectivePoint& p) {
    auto a = p.to_affine();
    // Infinity has no affine coordinates, so it is refused before the curve check.
    if (!a) return tl::unexpected(Sm2Error::make(Sm2Error::Kind::InvalidPublicKey, "point is infinity"));
    return public_key_from_point(std::move(*a));
}

std::vector<std::uint8_t> public_key_to_uncompressed_sec1(const PublicKey& key) {
    return encode_uncompressed_point(key.point());
}
std::vector<std::uint8_t> public_key_to_compressed_sec1(const PublicKey& key) {
    return encode_compressed_point(key.point());
}

}  // namespace crypto::sm2
