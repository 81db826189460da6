/*
 * Builds PKCS#10 certificate requests as PEM, with the signature made by a signer the caller
 * passes in, so no private key is handled here. Both generate functions turn the public key into
 * DER, let build_csr_request_info make the request record and its DER, await the signer on that
 * DER and give record and signature to finish_request. The record is encoded a second time there,
 * and the signature holds only if both encodings are byte for byte the same. Failures come back as
 * a CsrError whose kind tells the stage.
 */
#include "cert/csr.hpp"

#include <array>

#include <fmt/format.h>

#include "cert/key_text.hpp"
#include "client_crypto/rsa/rsa_keys.hpp"
#include "client_crypto/sm2/p256_ecc_key_der.hpp"
#include "codec/pem.hpp"
#include "codec/utf8.hpp"

namespace talv::cert {
namespace {

namespace der = codec::der;

// One subject field: the name callers use for it, its attribute type, and the string type its
// value is written as. Names are compared exactly, so "cn" is not "CN".
struct SubjectSlot {
    std::string_view name;
    std::string_view oid;
    der::Tag type;
};

// The order in which the subject is written.
constexpr std::array<SubjectSlot, 11> kSubjectSlots = {{
    {"C", "2.5.4.6", der::tags::PrintableString},
    {"ST", "2.5.4.8", der::tags::Utf8String},
    {"L", "2.5.4.7", der::tags::Utf8String},
    {"O", "2.5.4.10", der::tags::Utf8String},
    {"OU", "2.5.4.11", der::tags::Utf8String},
    {"CN", "2.5.4.3", der::tags::Utf8String},
    {"STREET", "2.5.4.9", der::tags::Utf8String},
    {"POSTALCODE", "2.5.4.17", der::tags::Utf8String},
    {"SN", "2.5.4.4", der::tags::Utf8String},
    {"GN", "2.5.4.42", der::tags::Utf8String},
    {"TITLE", "2.5.4.12", der::tags::Utf8String},
}};

CsrError fail(CsrError::Kind kind, std::string text) { return CsrError{kind, std::move(text)}; }

// Gives a complete element, tag and length included, as the raw attribute values need: "AB" as a
// UTF8String becomes 0C 02 41 42.
tl::expected<codec::Bytes, std::string> encode_string(der::Tag type, std::string_view text) {
    der::Writer w;
    w.write_string(type, text);
    auto out = w.finish();
    if (!out) return tl::unexpected(out.error().description());
    return std::move(*out);
}

// The parse result is dereferenced unchecked, so pass only well-formed OIDs fixed in the code,
// never input.
Oid oid(std::string_view dotted) { return *Oid::from_text(dotted); }

// Here the parameters are absent, while the RSA identifier below carries an explicit NULL (05 00);
// the two forms encode differently.
AlgorithmIdentifier sm2_with_sm3() { return AlgorithmIdentifier{oid("1.2.156.10197.1.501"), std::nullopt}; }
AlgorithmIdentifier sha256_with_rsa() {
    return AlgorithmIdentifier{oid("1.2.840.113549.1.1.11"), codec::Bytes{0x05, 0x00}};
}

tl::expected<std::string, CsrError> request_pem(const codec::Bytes& der) {
    auto pem = codec::pem_encode("CERTIFICATE REQUEST", der);
    if (!pem) return tl::unexpected(fail(CsrError::Kind::Generate, fmt::format("构建 CSR 失败: {}", pem.error().description())));
    return std::move(*pem);
}

// `signature` must have been made over info.der. What gets encoded here is info.record, so the
// record must not change between signing and this call.
tl::expected<std::string, CsrError> finish_request(const RequestInfo& info, const AlgorithmIdentifier& algorithm,
                                                   codec::ByteView signature) {
    auto der = encode_csr_der(info.record, algorithm, signature);
    if (!der) return tl::unexpected(fail(CsrError::Kind::Generate, fmt::format("构建 CSR 失败: {}", der.error())));
    return request_pem(*der);
}

}  // namespace

std::string CsrError::display() const {
    switch (kind) {
        case Kind::PublicKey: return fmt::format("公钥解析失败: {}", text);
        case Kind::Subject: return fmt::format("Subject 解析失败: {}", text);
        case Kind::Generate: break;
    }
    // Generate breaks out of the switch to this line, which also ends the function with a value
    // for a kind outside the enumerators.
    return fmt::format("CSR 生成失败: {}", text);
}

// Values are first gathered by slot and then written in slot order, so the order of `items` has no
// effect: CN before C still gives C, then CN. A name given twice keeps its later value, and an
// unknown name fails the whole subject.
tl::expected<Name, std::string> build_subject_name(const std::vector<SubjectItem>& items) {
    std::array<std::optional<std::string>, kSubjectSlots.size()> values;
    for (const auto& item : items) {
        std::size_t k = 0;
        while (k < kSubjectSlots.size() && kSubjectSlots[k].name != item.name) ++k;
        if (k == kSubjectSlots.size()) return tl::unexpected(fmt::format("未知的 Subject 字段名: {}", item.name));
        values[k] = item.value;
    }
    Name name;
    for (std::size_t k = 0; k < kSubjectSlots.size(); ++k) {
        // Only a field that was not given is left out; one given as an empty string is still
        // encoded.
        if (!values[k]) continue;
        auto value = encode_string(kSubjectSlots[k].type, *values[k]);
        if (!value) return tl::unexpected(value.error());
        // Each field becomes a relative distinguished name of its own, holding a single attribute.
        name.rdns.push_back({AttributeTypeAndValue{oid(kSubjectSlots[k].oid), std::move(*value)}});
    }
    return name;
}

tl::expected<std::vector<Attribute>, std::string> build_request_attributes(
    const std::optional<std::string>& email, const std::optional<std::string>& user_id,
    const std::optional<std::string>& domain_component) {
    // The rows point at the parameters instead of copying them, so below *input is the optional
    // and **input its text. As in the subject, an empty string that was given is written.
    const std::array<std::tuple<const std::optional<std::string>*, std::string_view, der::Tag>, 3> rows = {{
        {&email, "1.2.840.113549.1.9.1", der::tags::Ia5String},
        {&user_id, "0.9.2342.19200300.100.1.1", der::tags::Utf8String},
        {&domain_component, "0.9.2342.19200300.100.1.25", der::tags::Utf8String},
    }};
    std::vector<Attribute> attributes;
    for (const auto& [input, type, tag] : rows) {
        if (!*input) continue;
        auto value = encode_string(tag, **input);
        if (!value) return tl::unexpected(value.error());
        attributes.push_back(Attribute{oid(type), {std::move(*value)}});
    }
    return attributes;
}

tl::expected<RequestInfo, CsrError> build_csr_request_info(std::string_view subject_json, codec::ByteView spki_der) {
    auto items = parse_subject_items(subject_json);
    if (!items) {
        return tl::unexpected(fail(CsrError::Kind::Subject, fmt::format("Subject JSON 解析失败: {}", items.error())));
    }
    auto name = build_subject_name(*items);
    if (!name) return tl::unexpected(fail(CsrError::Kind::Subject, fmt::format("构建 X509Name 失败: {}", name.error())));
    // With no values given the list is empty, yet the record still encodes an empty attributes
    // element.
    auto attributes = build_request_attributes(std::nullopt, std::nullopt, std::nullopt);
    if (!attributes) return tl::unexpected(fail(CsrError::Kind::Generate, attributes.error()));
    RequestInfo info;
    // Version 0 is how PKCS#10 writes v1. The key's DER is copied, so the record does not depend
    // on the caller's buffer.
    info.record = CertificationRequestInfo{0, std::move(*name), codec::Bytes(spki_der.begin(), spki_der.end()),
                                           std::move(*attributes)};
    auto der = encode_request_info_der(info.record);
    if (!der) {
        return tl::unexpected(
            fail(CsrError::Kind::Generate, fmt::format("请求信息 DER 编码失败: {}", der.error().description())));
    }
    // Kept beside the record because these are the exact bytes the signer receives.
    info.der = std::move(*der);
    return info;
}

// Wraps the request info, the algorithm and the signature in one sequence. Nothing checks that the
// signature fits the other two.
tl::expected<codec::Bytes, std::string> encode_csr_der(const CertificationRequestInfo& info,
                                                       const AlgorithmIdentifier& signature_algorithm,
                                                       codec::ByteView signature) {
    auto info_der = encode_request_info_der(info);
    if (!info_der) return tl::unexpected(fmt::format("cert request encode error: {}", info_der.error().description()));
    der::Writer w;
    auto seq = w.begin_sequence();
    w.write_raw(*info_der);
    write_algorithm_identifier(w, signature_algorithm);
    // The signature is whole octets, so the bit string has 0 unused bits.
    w.write_bit_string(signature, 0);
    w.end(seq);
    auto out = w.finish();
    if (!out) return tl::unexpected(fmt::format("cert request encode error: {}", out.error().description()));
    return std::move(*out);
}

// The arguments are taken by value because the coroutine suspends while signing, and references
// could outlive what the caller passed.
boost::asio::awaitable<tl::expected<std::string, CsrError>> generate_csr_with_signer(
    std::string subject_json, std::string public_key_pem, std::string cert_type, Sm2CsrSigner signer) {
    const auto type = codec::trim_whitespace(cert_type);
    // Only "1" is accepted, after trimming, and the check comes before any key is parsed; RSA has
    // its own function.
    if (type != "1") {
        co_return tl::unexpected(fail(CsrError::Kind::Subject,
                                      fmt::format("无效的证书类型: {}（RSA 请走 generate_csr_rsa_with_signer）", type)));
    }
    auto key = decode_sm2_public_key_pem(public_key_pem);
    if (!key) {
        co_return tl::unexpected(
            fail(CsrError::Kind::PublicKey, fmt::format("公钥 PEM 解析失败: {}", key.error().description())));
    }
    auto spki = talv::crypto::sm2_public_key_to_spki_der(*key);
    if (!spki) {
        co_return tl::unexpected(
            fail(CsrError::Kind::PublicKey, fmt::format("公钥 DER 编码失败: {}", spki.error().description())));
    }
    auto info = build_csr_request_info(subject_json, *spki);
    if (!info) co_return tl::unexpected(info.error());

    // The signer gets the encoded request info itself, not a digest of it.
    auto sig = co_await signer(info->der);
    if (!sig) co_return tl::unexpected(fail(CsrError::Kind::Generate, fmt::format("请求信息签名失败: {}", sig.error())));
    // An SM2 signature must be put into DER before it goes into the bit string; the RSA path
    // passes its signature on as it is.
    auto sig_der = encode_sm2_signature_der(*sig);
    if (!sig_der) {
        co_return tl::unexpected(
            fail(CsrError::Kind::Generate, fmt::format("签名 DER 编码失败: {}", sig_der.error().description())));
    }
    co_return finish_request(*info, sm2_with_sm3(), *sig_der);
}

boost::asio::awaitable<tl::expected<std::string, CsrError>> generate_csr_rsa_with_signer(
    std::string subject_json, std::string public_key_pem, RsaCsrSigner signer) {
    auto spki = crypto::rsa_public_key_pem_to_spki_der(codec::trim_whitespace(public_key_pem));
    if (!spki) {
        // The failing step selects the prefix, so the user can tell an unreadable PEM from a key
        // that could not be encoded.
        const std::string_view prefix =
            spki.error().step == crypto::RsaSpkiError::Step::Parse ? "RSA 公钥 PEM 解析失败: " : "RSA 公钥 DER 编码失败: ";
        co_return tl::unexpected(fail(CsrError::Kind::PublicKey, fmt::format("{}{}", prefix, spki.error().text)));
    }
    auto info = build_csr_request_info(subject_json, *spki);
    if (!info) co_return tl::unexpected(info.error());

    auto sig = co_await signer(info->der);
    if (!sig) co_return tl::unexpected(fail(CsrError::Kind::Generate, fmt::format("请求信息签名失败: {}", sig.error())));
    // The algorithm written is fixed, so the signer has to produce an RSA signature with SHA-256,
    // or the request will not verify.
    co_return finish_request(*info, sha256_with_rsa(), *sig);
}

}  // namespace talv::cert
