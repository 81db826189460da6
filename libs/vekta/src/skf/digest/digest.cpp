/*
 * Hashes data through the token, in one call with digest or piece by piece with digest_update and
 * digest_final. Either way starts with digest_init, whose handle the other calls take.
 */
#include "vekta/skf/digest.hpp"

#include "skf/conventions.hpp"

namespace vekta {
namespace {

// Room for a digest of up to 64 bytes; the result is cut to the length the token reports.
constexpr std::size_t kDigestCapacity = 64;

}  // namespace

UkeyResult<HANDLE> digest_init(const DigestService& table, DEVHANDLE device, std::uint32_t algorithm) {
    // No signer key or ID is passed, so the SM2 identity prefix is not requested here.
    return skf::read_handle([&](HANDLE* out) { return table.digest_init(device, algorithm, nullptr, nullptr, 0, out); });
}

UkeyResult<codec::Bytes> digest(const DigestService& table, HANDLE hash, codec::ByteView data) {
    return skf::read_fixed(kDigestCapacity, [&](BYTE* buffer, ULONG* length) {
        return table.digest(hash, skf::in_bytes(data), skf::length_of(data), buffer, length);
    });
}

UkeyResult<void> digest_update(const DigestService& table, HANDLE hash, codec::ByteView data) {
    return check_skf_result(table.digest_update(hash, skf::in_bytes(data), skf::length_of(data)));
}

UkeyResult<codec::Bytes> digest_final(const DigestService& table, HANDLE hash) {
    return skf::read_fixed(kDigestCapacity,
                           [&](BYTE* buffer, ULONG* length) { return table.digest_final(hash, buffer, length); });
}

}  // namespace vekta
