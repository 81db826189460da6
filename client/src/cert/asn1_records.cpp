/*
 * Encodes the part of a PKCS#10 request that gets signed, closing each nested element in reverse
 * order of opening; errors surface only at finish().
 */
#include "cert/asn1_records.hpp"

namespace talv::cert {
namespace der = codec::der;

tl::expected<Bytes, codec::Error> encode_request_info_der(const CertificationRequestInfo& info) {
    der::Writer w;
    auto seq = w.begin_sequence();
    w.write_int64(info.version);
    write_name(w, info.subject);
    w.write_raw(info.subject_pk_info);
    auto attrs = w.begin(der::context(0));
    for (const auto& attr : info.attributes) {
        auto a = w.begin_sequence();
        w.write_oid(attr.type);
        auto values = w.begin_set();
        for (const auto& v : attr.values) w.write_raw(v);
        // DER wants a SET OF sorted by its elements' encodings, hence the separate closing call.
        w.end_set_of(values);
        w.end(a);
    }
    w.end_set_of(attrs);
    w.end(seq);
    return w.finish();
}

}  // namespace talv::cert
