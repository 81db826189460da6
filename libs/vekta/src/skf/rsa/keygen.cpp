// RSA key generation and key transport; the signing and encryption entries live beside it.

#include "vekta/skf/rsa_keygen.hpp"

#include <cstring>

#include "skf/conventions.hpp"
#include "vekta/crypto/public_key_blob.hpp"

namespace vekta {
namespace {

// Room for a key wrapped by a modulus of up to 2048 bits, since RSA output is as long as the
// modulus: 2048 / 8 = 256 bytes.
constexpr std::size_t kWrappedKeyCapacity = 256;

}  // namespace

UkeyResult<std::string> gen_rsa_key_pair(const RsaOps& table, HCONTAINER container, std::uint32_t bits) {
    RSAPUBLICKEYBLOB blob;
    // The blob is handed on whole, so bytes the driver leaves unwritten are zero rather than stack
    // leftovers.
    std::memset(&blob, 0, sizeof(blob));
    if (auto ok = check_skf_result(table.gen_rsa_key_pair(container, bits, &blob)); !ok) {
        return tl::unexpected(std::move(ok.error()));
    }
    return rsa_public_key_blob_to_base64(blob);
}

UkeyResult<codec::SecureBytes> gen_ext_rsa_key(const RsaOps& table, DEVHANDLE device, std::uint32_t bits) {
    // The driver writes the private key straight into the secure buffer, so no plain
    // RSAPRIVATEKEYBLOB is left on the stack. The result has the full size of the struct whatever
    // bits is.
    codec::SecureBytes blob(sizeof(RSAPRIVATEKEYBLOB), 0);
    if (auto ok = check_skf_result(table.gen_ext_rsa_key(device, bits, reinterpret_cast<RSAPRIVATEKEYBLOB*>(blob.data())));
        !ok) {
        return tl::unexpected(std::move(ok.error()));
    }
    return blob;
}

UkeyResult<void> import_rsa_key_pair(const RsaOps& table, HCONTAINER container, std::uint32_t symmetric_algorithm,
                                     codec::ByteView wrapped_key, codec::ByteView encrypted_key_pair) {
    return check_skf_result(table.import_rsa_key_pair(container, symmetric_algorithm, skf::in_bytes(wrapped_key),
                                                      skf::length_of(wrapped_key), skf::in_bytes(encrypted_key_pair),
                                                      skf::length_of(encrypted_key_pair)));
}

UkeyResult<std::pair<codec::Bytes, HANDLE>> rsa_export_session_key(const RsaOps& table, HCONTAINER container,
                                                                   std::uint32_t algorithm,
                                                                   const RSAPUBLICKEYBLOB& public_key) {
    // One driver call yields two results: the wrapped bytes go through read_fixed, the handle
    // through this captured variable. On success the handle passes to the caller, and nothing here
    // closes it.
    HANDLE session_key = nullptr;
    auto wrapped = skf::read_fixed(kWrappedKeyCapacity, [&](BYTE* buffer, ULONG* length) {
        return table.rsa_export_session_key(container, algorithm, const_cast<RSAPUBLICKEYBLOB*>(&public_key), buffer,
                                            length, &session_key);
    });
    if (!wrapped) return tl::unexpected(std::move(wrapped.error()));
    return std::pair{std::move(*wrapped), session_key};
}

UkeyResult<codec::Bytes> ext_rsa_pri_key_operation(const RsaOps& table, DEVHANDLE device,
                                                   const RSAPRIVATEKEYBLOB& private_key, codec::ByteView input) {
    // Output room equals the input length, which suits a raw RSA operation on a block of modulus
    // size: 256 bytes in, at most 256 out.
    return skf::read_fixed(input.size(), [&](BYTE* buffer, ULONG* length) {
        return table.ext_rsa_pri_key_operation(device, const_cast<RSAPRIVATEKEYBLOB*>(&private_key),
                                               skf::in_bytes(input), skf::length_of(input), buffer, length);
    });
}

}  // namespace vekta
