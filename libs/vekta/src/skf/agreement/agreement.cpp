/*
 * Wraps the three driver calls of an ECC key agreement. The sponsor starts with
 * generate_agreement_data_with_ecc, which yields a temporary public key and an agreement handle.
 * The responder passes the sponsor's keys to generate_agreement_data_and_key_with_ecc and gets its
 * own temporary key and a key handle in one step. The sponsor then finishes with
 * generate_key_with_ecc, using its agreement handle and the responder's keys.
 */
#include <cstring>

#include "skf/conventions.hpp"
#include "vekta/skf/session_key.hpp"

namespace vekta {
namespace {

// The driver's signature takes input blobs by non-const pointer. No copy is made, so this is only
// for parameters the driver reads; output blobs are passed directly.
ECCPUBLICKEYBLOB* blob_arg(const ECCPUBLICKEYBLOB& blob) { return const_cast<ECCPUBLICKEYBLOB*>(&blob); }

}  // namespace

UkeyResult<std::pair<ECCPUBLICKEYBLOB, HANDLE>> generate_agreement_data_with_ecc(const EccAgreement& table,
                                                                                 HCONTAINER container,
                                                                                 std::uint32_t algorithm,
                                                                                 codec::ByteView id) {
    ECCPUBLICKEYBLOB temp;
    // Gives the blob defined contents before the driver fills it.
    std::memset(&temp, 0, sizeof(temp));
    auto agreement = skf::read_handle([&](HANDLE* out) {
        return table.generate_agreement_data_with_ecc(container, algorithm, &temp, skf::in_bytes(id),
                                                      skf::length_of(id), out);
    });
    // The temporary key is returned only together with a handle; on failure it is dropped.
    if (!agreement) return tl::unexpected(std::move(agreement.error()));
    return std::pair{temp, *agreement};
}

// The result comes back in two places: the key handle as the return value and the responder's
// temporary key in own_temp_public_key. Use the latter only if a handle was returned.
UkeyResult<HANDLE> generate_agreement_data_and_key_with_ecc(const EccAgreement& table, HCONTAINER container,
                                                            std::uint32_t algorithm,
                                                            const ECCPUBLICKEYBLOB& sponsor_public_key,
                                                            const ECCPUBLICKEYBLOB& sponsor_temp_public_key,
                                                            ECCPUBLICKEYBLOB& own_temp_public_key, codec::ByteView id,
                                                            codec::ByteView sponsor_id) {
    return skf::read_handle([&](HANDLE* out) {
        return table.generate_agreement_data_and_key_with_ecc(
            container, algorithm, blob_arg(sponsor_public_key), blob_arg(sponsor_temp_public_key),
            &own_temp_public_key, skf::in_bytes(id), skf::length_of(id), skf::in_bytes(sponsor_id),
            skf::length_of(sponsor_id), out);
    });
}

UkeyResult<HANDLE> generate_key_with_ecc(const EccAgreement& table, HANDLE agreement,
                                         const ECCPUBLICKEYBLOB& responder_public_key,
                                         const ECCPUBLICKEYBLOB& responder_temp_public_key,
                                         codec::ByteView responder_id) {
    // The agreement handle is passed by value and is not closed here, whether the call succeeds or
    // fails.
    return skf::read_handle([&](HANDLE* out) {
        return table.generate_key_with_ecc(agreement, blob_arg(responder_public_key),
                                           blob_arg(responder_temp_public_key), skf::in_bytes(responder_id),
                                           skf::length_of(responder_id), out);
    });
}

}  // namespace vekta
