#pragma once
// The client's PKCS#10 request records (encoded), beside the X.509 certificate records of the codec
// (codec/x509.hpp), which the client's cert code names here.

#include <cstdint>
#include <vector>

#include <tl/expected.hpp>

#include "codec/bytes.hpp"
#include "codec/der.hpp"
#include "codec/error.hpp"
#include "codec/x509.hpp"

namespace talv::cert {

using codec::Bytes;
using codec::ByteView;
using codec::der::Oid;

using codec::x509::AlgorithmIdentifier;
using codec::x509::AttributeTypeAndValue;
using codec::x509::BitString;
using codec::x509::Certificate;
using codec::x509::DirectoryString;
using codec::x509::Extension;
using codec::x509::Name;
using codec::x509::RelativeDistinguishedName;
using codec::x509::SubjectPublicKeyInfo;
using codec::x509::TbsCertificate;
using codec::x509::Validity;

using codec::x509::decode_certificate_der;
using codec::x509::decode_directory_string;
using codec::x509::decode_spki_der;
using codec::x509::encode_spki_der;
using codec::x509::write_algorithm_identifier;
using codec::x509::write_name;

// PKCS#10 attribute: a type and a SET OF ANY.
struct Attribute {
    Oid type;
    std::vector<Bytes> values;
};

struct CertificationRequestInfo {
    std::int64_t version = 0;
    Name subject;
    Bytes subject_pk_info;  // ANY: a SubjectPublicKeyInfo's DER, copied unchanged
    std::vector<Attribute> attributes;  // written as implicit [0] SET OF, present even when empty
};

tl::expected<Bytes, codec::Error> encode_request_info_der(const CertificationRequestInfo& info);

}  // namespace talv::cert
