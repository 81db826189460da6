/*
 * Encrypts and decrypts through a key handle, either in one call or as init, any number of updates
 * and final. The running state belongs to the driver under that handle, so init comes first and
 * the parts must arrive in order. Ciphertext is returned in ordinary Bytes, plaintext in
 * SecureBytes.
 */
#include "vekta/skf/symmetric.hpp"

#include "skf/conventions.hpp"

namespace vekta {
namespace {

// Extra output room for one 16-byte block, as padding or held-back input can make a call return
// more than it was given.
constexpr std::size_t kBlockRoom = 16;

}  // namespace

UkeyResult<void> encrypt_init(const SymmetricOps& table, HANDLE key, const BLOCKCIPHERPARAM& params) {
    return check_skf_result(table.encrypt_init(key, params));
}

UkeyResult<codec::Bytes> encrypt(const SymmetricOps& table, HANDLE key, codec::ByteView data) {
    // With block padding, 16 bytes of input can become 32, exactly the 16 + 16 allowed here.
    return skf::read_fixed(data.size() + kBlockRoom, [&](BYTE* buffer, ULONG* length) {
        return table.encrypt(key, skf::in_bytes(data), skf::length_of(data), buffer, length);
    });
}

UkeyResult<codec::Bytes> encrypt_update(const SymmetricOps& table, HANDLE key, codec::ByteView data) {
    return skf::read_fixed(data.size() + kBlockRoom, [&](BYTE* buffer, ULONG* length) {
        return table.encrypt_update(key, skf::in_bytes(data), skf::length_of(data), buffer, length);
    });
}

UkeyResult<codec::Bytes> encrypt_final(const SymmetricOps& table, HANDLE key) {
    return skf::read_fixed(kBlockRoom,
                           [&](BYTE* buffer, ULONG* length) { return table.encrypt_final(key, buffer, length); });
}

UkeyResult<void> decrypt_init(const SymmetricOps& table, HANDLE key, const BLOCKCIPHERPARAM& params) {
    return check_skf_result(table.decrypt_init(key, params));
}

UkeyResult<codec::SecureBytes> decrypt(const SymmetricOps& table, HANDLE key, codec::ByteView data) {
    // Removing padding can only shrink the data, so the ciphertext's length is enough.
    return skf::read_fixed<codec::SecureBytes>(data.size(), [&](BYTE* buffer, ULONG* length) {
        return table.decrypt(key, skf::in_bytes(data), skf::length_of(data), buffer, length);
    });
}

UkeyResult<codec::SecureBytes> decrypt_update(const SymmetricOps& table, HANDLE key, codec::ByteView data) {
    return skf::read_fixed<codec::SecureBytes>(data.size(), [&](BYTE* buffer, ULONG* length) {
        return table.decrypt_update(key, skf::in_bytes(data), skf::length_of(data), buffer, length);
    });
}

UkeyResult<codec::SecureBytes> decrypt_final(const SymmetricOps& table, HANDLE key) {
    return skf::read_fixed<codec::SecureBytes>(kBlockRoom,
                             [&](BYTE* buffer, ULONG* length) { return table.decrypt_final(key, buffer, length); });
}

}  // namespace vekta
