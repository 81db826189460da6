#pragma once
// The CMS parts shared by the SM2 envelope and the PKCS#7 wrappers: algorithm identifiers, signer and
// recipient identifiers, SignerInfo and KeyTransRecipientInfo, read and written on the strict DER codec.
// Decoding failures name the record and field ("SignerInfo.signature", ...).

#include <cstdint>
#include <optional>
#include <vector>

#include <tl/expected.hpp>

#include "codec/bytes.hpp"
#include "codec/der.hpp"
#include "codec/error.hpp"
#include "codec/x509.hpp"

namespace vekta::cms {

using codec::x509::AlgorithmIdentifier;

struct IssuerAndSerialNumber {
    codec::Bytes issuer;         // the Name's whole encoding
    codec::Bytes serial_number;  // INTEGER contents
};

// issuerAndSerialNumber, or [0] subjectKeyIdentifier.
struct Identifier {
    std::optional<IssuerAndSerialNumber> issuer_and_serial;
    codec::Bytes subject_key_identifier;
};

struct SignerInfo {
    std::int64_t version = 0;
    Identifier sid;
    AlgorithmIdentifier digest_algorithm;
    std::optional<codec::Bytes> signed_attrs;  // [0] IMPLICIT, the element whole
    AlgorithmIdentifier signature_algorithm;
    codec::Bytes signature;
    std::optional<codec::Bytes> unsigned_attrs;  // [1] IMPLICIT, the element whole
};

struct KeyTransRecipientInfo {
    std::int64_t version = 0;
    Identifier rid;
    AlgorithmIdentifier key_encryption_algorithm;
    codec::Bytes encrypted_key;
};

tl::expected<AlgorithmIdentifier, codec::Error> read_algorithm_identifier(codec::der::Reader& reader);
tl::expected<Identifier, codec::Error> read_identifier(codec::der::Reader& reader);
tl::expected<SignerInfo, codec::Error> read_signer_info(codec::der::Reader& reader);
tl::expected<KeyTransRecipientInfo, codec::Error> read_recipient_info(codec::der::Reader& reader);
// Every element of a SET OF by `read_one`.
template <class T, class ReadOne>
tl::expected<std::vector<T>, codec::Error> read_set_of(codec::der::Reader& reader, ReadOne&& read_one) {
    auto set = reader.enter_set();
    if (!set) return tl::unexpected(std::move(set.error()));
    std::vector<T> items;
    while (!set->at_end()) {
        auto item = read_one(*set);
        if (!item) return tl::unexpected(std::move(item.error()));
        items.push_back(std::move(*item));
    }
    return items;
}
// The whole encodings of a SET OF ANY whose tag is `tag` (implicit), or nothing when the next element
// does not carry it.
tl::expected<std::optional<std::vector<codec::Bytes>>, codec::Error> read_optional_any_set(codec::der::Reader& reader,
                                                                                          codec::der::Tag tag);

void write_signer_info(codec::der::Writer& writer, const SignerInfo& info);

}  // namespace vekta::cms
