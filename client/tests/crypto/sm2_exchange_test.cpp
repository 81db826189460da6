// SM2 key exchange: two parties agree, and their key and confirmations equal an independent
// computation with OpenSSL's point arithmetic on the SM2 group and SM3.

#include <openssl/bn.h>
#include <openssl/ec.h>
#include <openssl/obj_mac.h>

#include <gtest/gtest.h>

#include "client_crypto/sm2/p256_ecc.hpp"
#include "crypto/sm3.hpp"
#include "test_support.hpp"

namespace {

using namespace talv::crypto;
using ctest::Bytes;
using ctest::bytes_of;
using ctest::hex;
using ctest::to_hex;

// Runs the SM2 key exchange between two contexts and compares each value that leaves them with one
// computed through OpenSSL. The Oracle supplies points, Z values and the shared point, while the
// helpers after it build the hash inputs and the key. On the engine's side the calls have an
// order: A makes its ephemeral point, B responds, A finishes and B checks, with each context
// keeping its secrets between the steps. The refusal tests break that order or damage one message.
const Bytes kDA = hex("6FCBA2EF9AE0AB902BC3BDE3FF915D44BA4CC78F88E2F8E7F8996D3B8CCEEDEE");
const Bytes kDB = hex("5E35D7D3F3C54DBAC72E61819E730B019A84208CA3A35E4C2E353DFCCB2A3B53");
// The ephemeral secrets go to the engine as fixed random draws and to the oracle as plain numbers,
// so both sides work on the same exchange.
const Bytes kRA = hex("83A2C9C8B96E5AF70BD480B472409A9A327257F1EBB73F5B073354B248668563");
const Bytes kRB = hex("33FE21940342161C55619C4A0C060293D543C80AF19748CE176D83477DE71C80");
const std::string kIdA = "ALICE123@YAHOO.COM";
const std::string kIdB = "BILL456@YAHOO.COM";

// ---- the independent computation ----------------------------------------------------------------

struct BnFree {
    void operator()(BIGNUM* b) const { BN_free(b); }
};
using Bn = std::unique_ptr<BIGNUM, BnFree>;
struct PointFree {
    void operator()(EC_POINT* p) const { EC_POINT_free(p); }
};
using Point = std::unique_ptr<EC_POINT, PointFree>;

// Owns the group and the scratch context through raw pointers that the destructor frees, so an
// instance has to stay uncopied. The const methods still write to the scratch context, which ties
// one Oracle to one thread.
class Oracle {
public:
    Oracle() : m_group(EC_GROUP_new_by_curve_name(NID_sm2)), m_ctx(BN_CTX_new()) {}
    ~Oracle() {
        BN_CTX_free(m_ctx);
        EC_GROUP_free(m_group);
    }

    // Reads big-endian bytes. The null last argument makes OpenSSL allocate a new number, which
    // the returned Bn then owns.
    Bn bn(const Bytes& be) const { return Bn(BN_bin2bn(be.data(), static_cast<int>(be.size()), nullptr)); }
    Point mul_g(const Bytes& k) const {
        Point p(EC_POINT_new(m_group));
        // EC_POINT_mul computes n·G + m·Q; leaving out Q and m gives k·G alone.
        EC_POINT_mul(m_group, p.get(), bn(k).get(), nullptr, nullptr, m_ctx);
        return p;
    }
    // Returns x and y, each padded to 32 bytes. Without the padding a coordinate with leading zero
    // bytes would come out shorter and shift everything behind it in the hash inputs.
    std::pair<Bytes, Bytes> affine(const EC_POINT* p) const {
        Bn x(BN_new()), y(BN_new());
        EC_POINT_get_affine_coordinates(m_group, p, x.get(), y.get(), m_ctx);
        Bytes xb(32), yb(32);
        BN_bn2binpad(x.get(), xb.data(), 32);
        BN_bn2binpad(y.get(), yb.data(), 32);
        return {xb, yb};
    }
    // 2^127 + (x mod 2^127)
    Bn x_bar(const EC_POINT* p) const {
        Bn x = bn(affine(p).first);
        // Keeps bits 0 to 126, then sets bit 127 whatever it held before, so the result lies
        // between 2^127 and 2^128 − 1. For an x already shorter than the mask the call reports
        // failure and leaves the value alone, which is the wanted result.
        BN_mask_bits(x.get(), 127);
        BN_set_bit(x.get(), 127);
        return x;
    }
    // (d + x̄(own R)·r)·(P_peer + x̄(peer R)·R_peer)
    Point shared(const Bytes& d, const Bytes& r, const EC_POINT* own_r, const EC_POINT* peer_public,
                 const EC_POINT* peer_r) const {
        // Both sides reach the same point: with t = d + x̄(R)·r, the peer's P + x̄(R)·R equals
        // t_peer·G, so each side ends at t_A·t_B·G. The order n is borrowed from the group and
        // must not be freed.
        const BIGNUM* n = EC_GROUP_get0_order(m_group);
        Bn t(BN_new());
        BN_mod_mul(t.get(), x_bar(own_r).get(), bn(r).get(), n, m_ctx);
        BN_mod_add(t.get(), t.get(), bn(d).get(), n, m_ctx);
        Point sum(EC_POINT_new(m_group));
        // The generator's scalar is null, so this is only x̄(peer R)·R_peer; the long-term key is
        // added next.
        EC_POINT_mul(m_group, sum.get(), nullptr, peer_r, x_bar(peer_r).get(), m_ctx);
        EC_POINT_add(m_group, sum.get(), sum.get(), peer_public, m_ctx);
        Point out(EC_POINT_new(m_group));
        // No cofactor appears in the product because that of the SM2 curve is 1.
        EC_POINT_mul(m_group, out.get(), nullptr, sum.get(), t.get(), m_ctx);
        return out;
    }
    Bytes za(const std::string& id, const EC_POINT* p) const {
        // The ID length goes in as a count of bits in two big-endian bytes: 18 characters make 144
        // bits, written 00 90.
        Bytes in{static_cast<std::uint8_t>(id.size() * 8 >> 8), static_cast<std::uint8_t>(id.size() * 8)};
        in.insert(in.end(), id.begin(), id.end());
        Bn a(BN_new()), b(BN_new()), prime(BN_new());
        // The call also delivers the prime, but only a and b enter the hash.
        EC_GROUP_get_curve(m_group, prime.get(), a.get(), b.get(), m_ctx);
        for (const BIGNUM* v : {a.get(), b.get()}) {
            Bytes buf(32);
            BN_bn2binpad(v, buf.data(), 32);
            in.insert(in.end(), buf.begin(), buf.end());
        }
        // The order is fixed: the generator's coordinates first, then those of the public key.
        // Swapping them would change Z.
        for (const EC_POINT* q : {EC_GROUP_get0_generator(m_group), p}) {
            auto [x, y] = affine(q);
            in.insert(in.end(), x.begin(), x.end());
            in.insert(in.end(), y.begin(), y.end());
        }
        auto d = ::crypto::sm3_digest(in);
        return Bytes(d.begin(), d.end());
    }
    // The buffer fits 04, x and y of a finite point.
    Bytes encode(const EC_POINT* p) const {
        Bytes out(65);
        EC_POINT_point2oct(m_group, p, POINT_CONVERSION_UNCOMPRESSED, out.data(), out.size(), m_ctx);
        return out;
    }

private:
    EC_GROUP* m_group;
    BN_CTX* m_ctx;
};

// Copies the parts into a new buffer, so temporaries may be passed: they live until the end of the
// calling expression.
Bytes concat(std::initializer_list<std::span<const std::uint8_t>> parts) {
    Bytes out;
    for (auto p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}
Bytes sm3(const Bytes& in) {
    auto d = ::crypto::sm3_digest(in);
    return Bytes(d.begin(), d.end());
}
// Hashes z with a four-byte counter from 1 until enough bytes exist, then cuts the rest: 48 bytes
// take two blocks, 64 bytes, of which 16 are dropped. A length of 0 would give an empty result
// here but a whole block in the engine, so the two are compared only for 16 and 48.
Bytes kdf(const Bytes& z, std::size_t klen) {
    Bytes out;
    for (std::uint32_t ct = 1; out.size() < klen; ++ct) {
        const Bytes block = sm3(concat({z, Bytes{std::uint8_t(ct >> 24), std::uint8_t(ct >> 16), std::uint8_t(ct >> 8),
                                                 std::uint8_t(ct)}}));
        out.insert(out.end(), block.begin(), block.end());
    }
    out.resize(klen);
    return out;
}

// ---- the engine's side --------------------------------------------------------------------------

struct Parties {
    // The contexts change as the exchange proceeds: the ephemeral point and the derived key are
    // stored in them, so a test that needs a fresh start builds a new pair.
    Sm2ExchangeContext a, b;
};

// The last argument is the ID that B holds for A. When it differs from A's own ID, the two sides
// work with different Z values for A.
Parties make_parties(std::size_t klen, const std::string& id_a_at_b = kIdA) {
    const Sm2PrivateKey ka = *sm2_keypair_from_bytes(kDA), kb = *sm2_keypair_from_bytes(kDB);
    auto a = sm2_exchange_new(klen, bytes_of(kIdA), ka.public_key, ka, bytes_of(kIdB), kb.public_key);
    auto b = sm2_exchange_new(klen, bytes_of(kIdB), kb.public_key, kb, bytes_of(id_a_at_b), ka.public_key);
    // Googletest's ASSERT macros return void and cannot be used in a function with a result, hence
    // the non-fatal check before unwrapping.
    EXPECT_TRUE(a && b);
    return Parties{std::move(*a), std::move(*b)};
}

TEST(Sm2Exchange, AgreesWithIndependentComputation) {
    const Oracle o;
    const Point pa = o.mul_g(kDA), pb = o.mul_g(kDB), ra = o.mul_g(kRA), rb = o.mul_g(kRB);
    const Bytes za = o.za(kIdA, pa.get()), zb = o.za(kIdB, pb.get());
    const Point u = o.shared(kDA, kRA, ra.get(), pb.get(), rb.get());
    const Point v = o.shared(kDB, kRB, rb.get(), pa.get(), ra.get());
    const auto [xu, yu] = o.affine(u.get());
    // The oracle's own two views of the shared point have to agree first; otherwise it would be no
    // reference for the engine.
    ASSERT_EQ(to_hex(o.encode(u.get())), to_hex(o.encode(v.get())));
    const auto [x1, y1] = o.affine(ra.get());
    const auto [x2, y2] = o.affine(rb.get());
    // The initiator's values come before the responder's on both sides, whoever computes the hash.
    const Bytes inner = sm3(concat({xu, za, zb, x1, y1, x2, y2}));
    // The leading byte, 02 for B's confirmation and 03 for A's, is all that sets the two apart.
    const Bytes expected_sb = sm3(concat({Bytes{0x02}, yu, inner}));
    const Bytes expected_sa = sm3(concat({Bytes{0x03}, yu, inner}));

    // 16 bytes need part of one KDF block and 48 reach into a second one.
    for (std::size_t klen : {16u, 48u}) {
        SCOPED_TRACE(klen);
        Parties p = make_parties(klen);
        EXPECT_EQ(to_hex(p.a.own_z), to_hex(za));
        EXPECT_EQ(to_hex(p.b.own_z), to_hex(zb));
        JacobianPoint big_ra;
        {
            // The fixed draw covers just this call and ends with the block, so that B's secret
            // below comes from its own queue.
            ctest::FixedRandom r({kRA});
            big_ra = sm2_exchange_ephemeral(p.a);
        }
        EXPECT_EQ(to_hex(sm2_encode_point(big_ra, false)), to_hex(o.encode(ra.get())));
        tl::expected<Sm2ExchangeResponse, Sm2ErrorKind> response;
        {
            ctest::FixedRandom r({kRB});
            response = sm2_exchange_respond(p.b, big_ra);
        }
        ASSERT_TRUE(response);
        EXPECT_EQ(to_hex(sm2_encode_point(response->ephemeral_point, false)), to_hex(o.encode(rb.get())));
        EXPECT_EQ(to_hex(response->confirmation), to_hex(expected_sb));
        auto sa = sm2_exchange_finish(p.a, response->ephemeral_point, response->confirmation);
        ASSERT_TRUE(sa);
        EXPECT_EQ(to_hex(*sa), to_hex(expected_sa));
        // The result has two layers: the outer one tells whether the check could be made, the
        // inner one whether the confirmation matched.
        auto checked = sm2_exchange_check(p.b, *sa, big_ra);
        ASSERT_TRUE(checked);
        EXPECT_TRUE(*checked);
        const std::string k = to_hex(kdf(concat({xu, yu, za, zb}), klen));
        EXPECT_EQ(to_hex(*p.a.key), k);
        EXPECT_EQ(to_hex(*p.b.key), k);
    }
}

// Runs the three messages between fresh contexts; returns A's result of finishing.
tl::expected<Sm2Digest, Sm2ErrorKind> run(Parties& p, JacobianPoint& ra, Sm2ExchangeResponse& response) {
    // Hands the first two messages back through the reference parameters, because the caller still
    // needs ra for B's final check, which is not run here.
    ra = sm2_exchange_ephemeral(p.a);
    auto r = sm2_exchange_respond(p.b, ra);
    EXPECT_TRUE(r);
    response = *r;
    return sm2_exchange_finish(p.a, response.ephemeral_point, response.confirmation);
}

TEST(Sm2Exchange, TwoPartiesAgree) {
    auto pair = sm2_exchange_new_pair(0, bytes_of("a"), bytes_of("b"));
    ASSERT_TRUE(pair);
    auto& [a, b] = *pair;
    // What one side holds as its own Z the other holds as the peer's. This is compared before the
    // contexts are moved into Parties.
    EXPECT_EQ(a.own_z, b.peer_z);
    EXPECT_EQ(a.peer_z, b.own_z);
    Parties p{std::move(a), std::move(b)};
    JacobianPoint ra;
    Sm2ExchangeResponse response;
    auto sa = run(p, ra, response);
    ASSERT_TRUE(sa);
    EXPECT_TRUE(*sm2_exchange_check(p.b, *sa, ra));
    // klen 0 derives one whole block
    ASSERT_TRUE(p.a.key && p.b.key);
    EXPECT_EQ(p.a.key->size(), 32u);
    EXPECT_TRUE(*p.a.key == *p.b.key);
}

TEST(Sm2Exchange, Refusals) {
    {
        Parties p = make_parties(16);
        const Bytes zero(32, 0);
        // The generator is a valid point, so the refusal comes from the missing ephemeral secret
        // and not from the point. The same holds for B's check below.
        auto early = sm2_exchange_finish(p.a, sm2_point_generator(), std::span<const std::uint8_t, 32>(zero.data(), 32));
        ASSERT_FALSE(early);
        EXPECT_EQ(sm2_error_text(early.error()), "invalid secret key");
        auto before = sm2_exchange_check(p.b, std::span<const std::uint8_t, 32>(zero.data(), 32), sm2_point_generator());
        ASSERT_FALSE(before);
        EXPECT_EQ(before.error(), Sm2ErrorKind::InvalidSecretKey);
    }
    {
        // changed confirmations: an error at A, a false answer at B
        Parties p = make_parties(16);
        JacobianPoint ra = sm2_exchange_ephemeral(p.a);
        auto response = sm2_exchange_respond(p.b, ra);
        ASSERT_TRUE(response);
        Sm2Digest wrong = response->confirmation;
        wrong[5] ^= 1;
        auto finished = sm2_exchange_finish(p.a, response->ephemeral_point, wrong);
        ASSERT_FALSE(finished);
        EXPECT_EQ(sm2_error_text(finished.error()), "hash and cipher not equal");
        // The refused attempt does not use up the context: finishing again with the true
        // confirmation succeeds.
        auto sa = sm2_exchange_finish(p.a, response->ephemeral_point, response->confirmation);
        ASSERT_TRUE(sa);
        (*sa)[0] ^= 1;
        EXPECT_FALSE(*sm2_exchange_check(p.b, *sa, ra));
    }
    {
        // peer points off the curve or at infinity
        Parties p = make_parties(16);
        JacobianPoint off = sm2_point_generator();
        // Raising Y by one while X and Z stay as they are takes the point off the curve.
        off.y = sm2_field_add(off.y, sm2_field_one());
        const Bytes zero(32, 0);
        const std::span<const std::uint8_t, 32> s(zero.data(), 32);
        for (const JacobianPoint& bad : {off, sm2_point_infinity()}) {
            auto r = sm2_exchange_respond(p.b, bad);
            ASSERT_FALSE(r);
            EXPECT_EQ(sm2_error_text(r.error()), "check point error");
            EXPECT_FALSE(p.b.ephemeral_point);  // the context is not touched
            // A needs its ephemeral secret first, or the call would end in the invalid secret key
            // error seen above instead of reaching the point check.
            sm2_exchange_ephemeral(p.a);
            EXPECT_EQ(sm2_exchange_finish(p.a, bad, s).error(), Sm2ErrorKind::CheckPoint);
        }
    }
    {
        // a peer's long-term key at infinity would drop out of the shared point: refused up front
        const Sm2PrivateKey ka = *sm2_keypair_from_bytes(kDA);
        auto ctx = sm2_exchange_new(16, bytes_of(kIdA), ka.public_key, ka, bytes_of(kIdB),
                                    Sm2PublicKey{sm2_point_infinity()});
        ASSERT_FALSE(ctx);
        EXPECT_EQ(ctx.error(), Sm2ErrorKind::InvalidPublicKey);
    }
    {
        // B holding another ID for A: different keys, and A refuses B's confirmation
        Parties p = make_parties(16, "SOMEONE@ELSE");
        JacobianPoint ra;
        Sm2ExchangeResponse response;
        auto sa = run(p, ra, response);
        ASSERT_FALSE(sa);
        EXPECT_EQ(sa.error(), Sm2ErrorKind::HashMismatch);
        // A's key is read although finishing was refused, so this line counts on the key having
        // been stored by then. Callers have to go by the result, not by the presence of a key.
        EXPECT_FALSE(*p.a.key == *p.b.key);
    }
}

TEST(Sm2Exchange, XBar) {
    auto with_x = [](const std::string& x_hex) {
        // With Z equal to one the affine x is X itself. Y is a filler, as x̄ depends on x alone,
        // so the point need not lie on the curve.
        return JacobianPoint{sm2_field_to_mont(sm2_field_from_bytes(hex(x_hex))), sm2_field_one(), sm2_field_one()};
    };
    // The upper 16 bytes, starting 1234, must vanish. The lower half begins with 7, so bit 127 is
    // clear and gets set: 7FF…F becomes FFF…F.
    const ScalarElem all_set = sm2_exchange_x_bar(with_x("1234" + std::string(28, '0') + "7" + std::string(31, 'F')));
    EXPECT_EQ(to_hex(sm2_scalar_to_bytes(all_set)), std::string(32, '0') + std::string(32, 'F'));
    // Here bit 127 is the only one set in the lower half. It is masked away and set again, so
    // 800…0 comes back once and is not doubled.
    const ScalarElem none_set = sm2_exchange_x_bar(with_x("ABCD" + std::string(28, '0') + "8" + std::string(31, '0')));
    EXPECT_EQ(to_hex(sm2_scalar_to_bytes(none_set)), std::string(32, '0') + "8" + std::string(31, '0'));
}

}  // namespace
