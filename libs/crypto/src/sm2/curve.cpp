/*
 * Holds the curve parameters as big integers and checks points against them. The parameters are
 * parsed from hex constants on first use and then shared. The curve test works on plain integers
 * modulo p, separately from the fixed-width core.
 */
#include "crypto/sm2/curve.hpp"

#include <fmt/format.h>

#include "sm2/constants.hpp"

namespace crypto::sm2 {

namespace {

// A constant that does not parse ends the process through internal_fault, so the dereference below
// always has a value.
BigInt parse_curve_hex(std::string_view text, std::string_view name) {
    auto v = BigInt::from_hex(text);
    if (!v) detail::internal_fault(fmt::format("SM2 曲线参数 {} 解析失败: {} - {}", name, text, "invalid hex"));
    return *v;
}

}  // namespace

// a = p − 3 is computed from the member p, as p_ has been moved from by then; p must therefore be
// declared before a.
CurveParams::CurveParams(BigInt p_, BigInt n_, BigInt b_, BigInt gx_, BigInt gy_, std::size_t bits_,
                         const char* name_)
    : p(std::move(p_)), n(std::move(n_)), a(p - BigInt::from_u64(3)), b(std::move(b_)), gx(std::move(gx_)),
      gy(std::move(gy_)), name(name_), bits(bits_) {}

// The local static is initialised once, even when several threads make the first call.
const CurveParams& CurveParams::shared_sm2p256v1() {
    static const CurveParams curve = [] {
        BigInt p = parse_curve_hex(detail::kHexP, "p");
        BigInt n = parse_curve_hex(detail::kHexN, "n");
        BigInt b = parse_curve_hex(detail::kHexB, "b");
        BigInt gx = parse_curve_hex(detail::kHexGx, "gx");
        BigInt gy = parse_curve_hex(detail::kHexGy, "gy");
        return CurveParams(std::move(p), std::move(n), std::move(b), std::move(gx), std::move(gy), 256, "sm2p256v1");
    }();
    return curve;
}

CurveParams CurveParams::sm2p256v1() { return shared_sm2p256v1(); }

bool CurveParams::is_on_curve(const BigInt& x, const BigInt& y) const {
    if (x.is_zero() && y.is_zero()) return false;
    if (x.is_negative() || y.is_negative()) return false;
    // Without this bound x + p would pass as a second encoding of x.
    if (x >= p || y >= p) return false;
    const BigInt lhs = (y * y).mod(p);
    // Each of the three terms is below p, so the sum can reach nearly 3p and is reduced once more
    // in the comparison.
    const BigInt rhs = ((x * x).mod(p) * x).mod(p) + (a * x).mod(p) + b;
    return lhs == rhs.mod(p);
}

tl::expected<std::vector<std::uint8_t>, Sm2Error> coordinate_to_bytes(const CurveParams& curve, const BigInt& v) {
    auto bytes = v.to_fixed_bytes(curve.coordinate_size());
    if (!bytes) return tl::unexpected(Sm2Error::make(Sm2Error::Kind::InvalidParameter, "value exceeds coordinate size"));
    return std::move(*bytes);
}

}  // namespace crypto::sm2
