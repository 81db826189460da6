#pragma once
// The domain parameters of sm2p256v1 as one record of integers.

#include <cstddef>
#include <vector>

#include <tl/expected.hpp>

#include "crypto/bigint.hpp"
#include "crypto/errors.hpp"

namespace crypto::sm2 {

struct CurveParams {
    BigInt p, n, a, b, gx, gy;
    const char* name = "";
    std::size_t bits = 0;

    // Takes the integers as they are; a is p − 3. Nothing is validated.
    CurveParams(BigInt p, BigInt n, BigInt b, BigInt gx, BigInt gy, std::size_t bits, const char* name);

    // A fresh copy of the process-wide sm2p256v1 record.
    static CurveParams sm2p256v1();
    // The shared record itself, built once on first use.
    static const CurveParams& shared_sm2p256v1();

    // Byte length of a coordinate: ⌈bits / 8⌉.
    std::size_t coordinate_size() const { return (bits + 7) / 8; }
    // 0 ≤ x, y < p, (x, y) ≠ (0, 0), and y² = x³ + a·x + b (mod p).
    bool is_on_curve(const BigInt& x, const BigInt& y) const;
};

// v as coordinate_size() big-endian bytes; InvalidParameter "value exceeds coordinate size" when longer.
tl::expected<std::vector<std::uint8_t>, Sm2Error> coordinate_to_bytes(const CurveParams& curve, const BigInt& v);

}  // namespace crypto::sm2
