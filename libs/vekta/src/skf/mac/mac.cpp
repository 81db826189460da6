/*
 * Computes a MAC with a driver key. mac_init yields a separate handle, which then goes either to
 * mac for one-shot data or to mac_update calls closed by mac_final; the running state stays in the
 * driver.
 */
#include "vekta/skf/symmetric.hpp"

#include "skf/conventions.hpp"

namespace vekta {
namespace {

constexpr std::size_t kMacCapacity = 32;

}  // namespace

UkeyResult<HANDLE> mac_init(const MacService& table, HANDLE key, const BLOCKCIPHERPARAM& params) {
    // The driver's parameter is a non-const pointer, hence the cast; the caller's params is passed
    // without a copy.
    return skf::read_handle(
        [&](HANDLE* out) { return table.mac_init(key, const_cast<BLOCKCIPHERPARAM*>(&params), out); });
}

UkeyResult<codec::Bytes> mac(const MacService& table, HANDLE mac_handle, codec::ByteView data) {
    return skf::read_fixed(kMacCapacity, [&](BYTE* buffer, ULONG* length) {
        return table.mac(mac_handle, skf::in_bytes(data), skf::length_of(data), buffer, length);
    });
}

UkeyResult<void> mac_update(const MacService& table, HANDLE mac_handle, codec::ByteView data) {
    return check_skf_result(table.mac_update(mac_handle, skf::in_bytes(data), skf::length_of(data)));
}

UkeyResult<codec::Bytes> mac_final(const MacService& table, HANDLE mac_handle) {
    return skf::read_fixed(kMacCapacity,
                           [&](BYTE* buffer, ULONG* length) { return table.mac_final(mac_handle, buffer, length); });
}

}  // namespace vekta
