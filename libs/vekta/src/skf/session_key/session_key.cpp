/*
 * Moves keys between the caller and a token: exports a container's public key, and turns a wrapped
 * or plain symmetric key into a driver handle. Both key imports go through read_handle and return
 * the handle to the caller.
 */
#include "vekta/skf/session_key.hpp"

#include <fmt/format.h>

#include "skf/conventions.hpp"

namespace vekta {
namespace {

// One capacity serves both values of sign_flag, so it has to fit the larger of the two public
// keys.
constexpr std::size_t kPublicKeyCapacity = 256;

}  // namespace

UkeyResult<codec::Bytes> export_public_key(const SessionKeyManager& table, HCONTAINER container, bool sign_flag) {
    const BOOL flag = skf::flag_of(sign_flag);
    return skf::read_fixed(kPublicKeyCapacity, [&](BYTE* buffer, ULONG* length) {
        return table.export_public_key(container, flag, buffer, length);
    });
}

UkeyResult<HANDLE> import_session_key(const SessionKeyManager& table, HCONTAINER container, std::uint32_t algorithm,
                                      codec::ByteView wrapped_key) {
    return skf::read_handle([&](HANDLE* out) {
        return table.import_session_key(container, algorithm, skf::in_bytes(wrapped_key), skf::length_of(wrapped_key),
                                        out);
    });
}

UkeyResult<HANDLE> set_symm_key(const SessionKeyManager& table, DEVHANDLE device, codec::ByteView key,
                                std::uint32_t algorithm) {
    // The vendor is not told the length and reads a whole key of the algorithm.
    if (key.size() < kMinSymmKeyLength) {
        // A shorter key is refused here because the driver would read past its end.
        return tl::unexpected(
            UkeyError::invalid_parameter(fmt::format("会话密钥长度不足 {} 字节，实际 {}", kMinSymmKeyLength, key.size())));
    }
    return skf::read_handle([&](HANDLE* out) { return table.set_symm_key(device, skf::in_bytes(key), algorithm, out); });
}

}  // namespace vekta
