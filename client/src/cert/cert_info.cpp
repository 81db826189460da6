/*
 * Reads certificates from PEM, Base64 or DER and yields either a CertInfo summary or the public
 * key. Text first becomes DER in the read_certificate functions, then decode_certificate makes a
 * record of it; the load functions pass that record to build_cert_info, the key functions to
 * spki_der. Each stage puts its own prefix on its error text, and callers up the chain hand that
 * text on unchanged.
 */
#include "cert/cert_info.hpp"

#include <array>
#include <chrono>

#include <fmt/format.h>

#include "codec/base64.hpp"
#include "codec/hex.hpp"
#include "codec/pem.hpp"
#include "codec/utf8.hpp"
#include "client_crypto/sm2/p256_ecc_key_der.hpp"
#include "crypto/sm3.hpp"
#include "logging/log.hpp"

namespace talv::cert {
namespace {

namespace der = codec::der;

// Searched for without the dashes, so "BEGIN CERTIFICATE REQUEST" matches as well; such a text
// takes the PEM path and is refused there by its label.
constexpr std::string_view kPemMarker = "BEGIN CERTIFICATE";
constexpr std::int64_t kLocalShift = 28800;  // the local texts are fixed at UTC+8

// Does no zone conversion: for a local text the caller adds kLocalShift to the seconds beforehand.
// The ISO form has a fixed ".000", since the input is in whole seconds.
std::string format_time(std::int64_t seconds, bool iso) {
    const auto t = der::DateTime::from_unix_seconds(seconds);
    if (iso) {
        return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.000Z", t.year, t.month, t.day, t.hour, t.minute,
                           t.second);
    }
    return fmt::format("{:04}-{:02}-{:02} {:02}:{:02}:{:02}", t.year, t.month, t.day, t.hour, t.minute, t.second);
}

std::int64_t now_seconds() {
    return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

// Validity is only reported, so an expired certificate still loads, and is_valid holds for the
// moment of the call. Both ends count as valid.
CertValidity read_validity(const Validity& v) {
    const std::int64_t nb = v.not_before.value.unix_seconds();
    const std::int64_t na = v.not_after.value.unix_seconds();
    const std::int64_t now = now_seconds();
    return CertValidity{format_time(nb, true),
                        format_time(na, true),
                        format_time(nb + kLocalShift, false),
                        format_time(na + kLocalShift, false),
                        (na - nb) / 86400 + 1,
                        nb <= now && now <= na};
}

// Points into `dn` itself, so the result is usable only while `dn` lives. Null means a type the
// summary does not carry.
std::string* dn_slot(CertDnInfo& dn, const Oid& type) {
    const std::string text = type.to_text();
    if (text == "2.5.4.3") return &dn.common_name;
    if (text == "2.5.4.10") return &dn.organization;
    if (text == "2.5.4.11") return &dn.organization_unit;
    if (text == "2.5.4.7") return &dn.locality;
    if (text == "2.5.4.8") return &dn.state;
    if (text == "2.5.4.6") return &dn.country;
    if (text == "1.2.840.113549.1.9.1") return &dn.email_address;
    return nullptr;
}

std::string attribute_text(ByteView value) {
    if (auto ds = decode_directory_string(value)) return ds->to_text();
    // Not a DirectoryString (emailAddress is an IA5String): the contents octets as UTF-8.
    der::Reader r(value);
    auto tlv = r.read_tlv();
    // A value that cannot be read even as a tag and length gives empty text, the same as a missing
    // attribute.
    return tlv ? codec::utf8_lossy(tlv->content) : std::string{};
}

// The key's algorithm by substring tests on the dotted OID, in this order.
std::pair<std::string, std::uint32_t> key_algorithm(const std::string& oid) {
    if (oid.find("1.2.840.10045.2.1") != std::string::npos || oid.find("1.2.156.10197.1.301") != std::string::npos) {
        return {"SM2", 256};
    }
    if (oid.find("1.2.840.113549.1.1.1") != std::string::npos) return {"RSA", 2048};
    // An OID matching none of the above stands as its own name, with size 0 for unknown.
    return {oid, 0};
}

// The first 1.2.156.10260.4.1.1 / .3 extension with printable contents: those bytes (but '"') alone.
void read_extension_text(const std::vector<Extension>& extensions, CertInfo& info) {
    for (const auto& ext : extensions) {
        const std::string id = ext.extn_id.to_text();
        const bool first = id == "1.2.156.10260.4.1.1";
        const bool second = id == "1.2.156.10260.4.1.3";
        // The order of the extensions in the certificate decides which one is taken, not the order
        // of the two OIDs.
        if (!first && !second) continue;
        std::string text;
        for (auto b : ext.extn_value) {
            // Filtering bytes stands in for decoding the value: 0C 04 41 42 31 32 loses its first
            // two bytes and leaves "AB12".
            if (b >= 0x20 && b <= 0x7E && b != 0x22) text.push_back(static_cast<char>(b));
        }
        // An extension with nothing printable does not end the search; a later one may still
        // supply the text.
        if (text.empty()) continue;
        info.extension_text = std::move(text);
        info.extension_from_second_oid = second;
        return;
    }
}

// Encodes the key anew from the decoded record. `prefix` lets each caller name the failure in its
// own words.
tl::expected<Bytes, std::string> spki_der(const Certificate& cert, std::string_view prefix) {
    auto der = encode_spki_der(cert.tbs_certificate.subject_public_key_info);
    if (!der) return tl::unexpected(fmt::format("{}{}", prefix, der.error().description()));
    return std::move(*der);
}

}  // namespace

CertDnInfo read_dn_info(const Name& name) {
    CertDnInfo dn;
    for (const auto& rdn : name.rdns) {
        for (const auto& atv : rdn) {
            // An attribute without a slot is skipped before its value is read, so odd contents
            // there cannot affect the result.
            if (auto* slot = dn_slot(dn, atv.type)) *slot = attribute_text(atv.value);
        }
    }
    return dn;
}

nlohmann::ordered_json cert_dn_info_to_json(const CertDnInfo& dn) {
    // ordered_json keeps the order of insertion, where plain nlohmann::json would sort the keys;
    // reordering this list changes the output.
    return nlohmann::ordered_json{{"commonName", dn.common_name},     {"organization", dn.organization},
                                  {"organizationUnit", dn.organization_unit}, {"locality", dn.locality},
                                  {"state", dn.state},                 {"country", dn.country},
                                  {"emailAddress", dn.email_address}};
}

tl::expected<CertificateText, std::string> read_certificate_pem(std::string_view text) {
    const auto trimmed = codec::trim_whitespace(text);
    auto block = codec::pem_decode(trimmed);
    if (!block) return tl::unexpected(fmt::format("PEM 解码失败: {}", block.error().description()));
    // Well-formed PEM of another kind, such as a key or a request, gets this far and is refused
    // with its label in the message.
    if (block->label != "CERTIFICATE") {
        return tl::unexpected(fmt::format("期望 CERTIFICATE 类型，但找到: {}", block->label));
    }
    return CertificateText{Bytes(block->bytes.begin(), block->bytes.end()), true, std::string(trimmed)};
}

// Any valid Base64 passes here; whether the bytes are a certificate shows only in
// decode_certificate.
tl::expected<CertificateText, std::string> read_certificate_base64(std::string_view text) {
    const auto trimmed = codec::trim_whitespace(text);
    auto der = codec::base64_decode(trimmed);
    if (!der) return tl::unexpected(fmt::format("Base64 解码失败: {}", der.error().description()));
    return CertificateText{std::move(*der), false, std::string(trimmed)};
}

tl::expected<CertificateText, std::string> read_certificate_text(std::string_view text) {
    const auto trimmed = codec::trim_whitespace(text);
    if (trimmed.find(kPemMarker) != std::string_view::npos) return read_certificate_pem(trimmed);
    return read_certificate_base64(trimmed);
}

tl::expected<Certificate, std::string> decode_certificate(ByteView der) {
    auto cert = decode_certificate_der(der);
    if (!cert) return tl::unexpected(fmt::format("X.509 证书 DER 解析失败: {}", cert.error().description()));
    return std::move(*cert);
}

// `der` must be the bytes `cert` was decoded from: the fingerprint and raw.der_hex are taken from
// `der`, the other fields from `cert`, and the two are not compared. `pem` is the text to keep in
// raw.pem, or none.
tl::expected<CertInfo, std::string> build_cert_info(const Certificate& cert, ByteView der,
                                                    std::optional<std::string_view> pem) {
    const auto& tbs = cert.tbs_certificate;
    CertInfo info;
    info.subject = read_dn_info(tbs.subject);
    info.issuer = read_dn_info(tbs.issuer);
    info.validity = read_validity(tbs.validity);
    info.serial_number = codec::hex_encode(tbs.serial_number, codec::HexCase::Upper);
    info.signature_algorithm = cert.signature_algorithm.algorithm.to_text();

    const auto& spki = tbs.subject_public_key_info;
    auto [algorithm, key_size] = key_algorithm(spki.algorithm.algorithm.to_text());
    // One encoding serves the PEM, the hex and the SM3 digest of the key, so all three describe
    // the same bytes.
    auto key_der = spki_der(cert, "公钥 DER 编码失败: ");
    if (!key_der) return tl::unexpected(key_der.error());
    auto pem_text = codec::pem_encode("PUBLIC KEY", *key_der);
    if (!pem_text) return tl::unexpected(fmt::format("公钥 DER 编码失败: {}", pem_text.error().description()));
    info.public_key.algorithm = algorithm;
    info.public_key.key_size = key_size;
    info.public_key.pem = std::move(*pem_text);
    info.public_key.der_hex = codec::hex_encode(*key_der, codec::HexCase::Upper);
    // The leading :: is needed: inside namespace talv a bare crypto would find talv::crypto, which
    // is another namespace.
    info.public_key.sm3_base64 = codec::base64_encode(::crypto::sm3_digest(*key_der), codec::Padding::Omit);
    if (algorithm == "SM2") {
        auto& params = info.public_key.params;
        params["curve"] = "SM2";
        const auto& point = spki.subject_public_key.bytes;
        // An uncompressed point is 04, then 32 bytes of x and 32 of y: 65 * 8 - 0 = 520 bits. More
        // than 512 bits means at least 65 bytes, which keeps point[0] and both subspans below in
        // range. A compressed point of 33 bytes has 264 bits and leaves x and y out of params.
        const std::size_t bits = point.size() * 8 - spki.subject_public_key.unused_bits;
        if (bits > 512 && point[0] == 0x04) {
            params["x"] = codec::hex_encode(ByteView(point).subspan(1, 32));
            params["y"] = codec::hex_encode(ByteView(point).subspan(33, 32));
        }
    }
    // The top-level pair repeats the public key's values; set it after they are final.
    info.algorithm = info.public_key.algorithm;
    info.key_size = info.public_key.key_size;

    // Taken over the whole certificate, unlike public_key.sm3_base64, which covers the key alone.
    // The 32 bytes make 64 digits and 31 colons.
    info.fingerprint.sm3 = codec::hex_encode_separated(::crypto::sm3_digest(der), ':', codec::HexCase::Upper);
    if (pem) info.raw.pem = std::string(*pem);
    info.raw.der_hex = codec::hex_encode(der, codec::HexCase::Upper);
    read_extension_text(tbs.extensions, info);
    return info;
}

tl::expected<CertInfo, std::string> load_cert_info_der(ByteView der) {
    auto cert = decode_certificate(der);
    if (!cert) return tl::unexpected(cert.error());
    return build_cert_info(*cert, der, std::nullopt);
}

tl::expected<CertInfo, std::string> load_cert_info_pem(std::string_view text) {
    auto read = read_certificate_pem(text);
    if (!read) return tl::unexpected(read.error());
    auto cert = decode_certificate(read->der);
    if (!cert) return tl::unexpected(cert.error());
    return build_cert_info(*cert, read->der, read->trimmed);
}

// Goes on through the DER loader, so raw.pem stays empty and the Base64 text itself is not kept.
tl::expected<CertInfo, std::string> load_cert_info_base64(std::string_view text) {
    auto read = read_certificate_base64(text);
    if (!read) return tl::unexpected(read.error());
    return load_cert_info_der(read->der);
}

tl::expected<CertInfo, std::string> load_cert_info(std::string_view text) {
    const auto trimmed = codec::trim_whitespace(text);
    // This choice must stay the same as in read_certificate_text, since parse_certificate_text
    // runs both on one text and expects them to read it alike.
    if (trimmed.find(kPemMarker) != std::string_view::npos) return load_cert_info_pem(trimmed);
    return load_cert_info_base64(trimmed);
}

tl::expected<Bytes, std::string> parse_certificate_text(std::string_view text) {
    // The summary is built only as a check and then dropped. A text thus has to pass every step of
    // build_cert_info, not just decode to bytes, before its DER is returned; the price is reading
    // the text twice.
    if (auto info = load_cert_info(text); !info) return tl::unexpected(info.error());
    auto read = read_certificate_text(text);
    if (!read) return tl::unexpected(read.error());
    return std::move(read->der);
}

// Returns the key's DER without interpreting it, so the key need not be an SM2 key, as it must for
// certificate_public_key.
tl::expected<Bytes, std::string> extract_cert_public_key(std::string_view text) {
    auto read = read_certificate_text(text);
    if (!read) return tl::unexpected(read.error());
    auto cert = decode_certificate(read->der);
    if (!cert) return tl::unexpected(cert.error());
    return spki_der(*cert, "公钥 DER 编码失败: ");
}

tl::expected<Sm2PublicKey, std::string> certificate_public_key(const Certificate& cert) {
    auto der = spki_der(cert, "X.509 证书 DER 编码失败: ");
    if (!der) return tl::unexpected(der.error());
    // Encoded only when the line is wanted: this runs for every certificate read.
    static const auto log = logging::logger("talv_client::cipher::cert");
    if (log->should_log(spdlog::level::debug)) log->debug("公钥 base64: {}", codec::base64_encode(*der));
    // The key reader takes SubjectPublicKeyInfo DER, which is why the record is encoded first. A
    // key it cannot read as SM2 ends here with an error.
    auto key = talv::crypto::sm2_public_key_from_spki_der(*der);
    if (!key) return tl::unexpected(fmt::format("从 X.509 证书提取公钥失败: {}", key.error().description()));
    return std::move(*key);
}

tl::expected<Sm2PublicKey, std::string> read_certificate_public_key(std::string_view text) {
    auto read = read_certificate_text(text);
    if (!read) return tl::unexpected(read.error());
    auto cert = decode_certificate(read->der);
    if (!cert) return tl::unexpected(cert.error());
    return certificate_public_key(*cert);
}

// The PEM is written from the parsed SM2 key, not from the certificate's own key record, so a key
// that does not parse as SM2 gives an error rather than a PEM.
tl::expected<std::string, std::string> read_certificate_public_key_pem(std::string_view text) {
    auto key = read_certificate_public_key(text);
    if (!key) return tl::unexpected(key.error());
    auto der = talv::crypto::sm2_public_key_to_spki_der(*key);
    if (!der) return tl::unexpected(fmt::format("公钥转 PEM 失败: {}", der.error().description()));
    auto pem = codec::pem_encode("PUBLIC KEY", *der);
    if (!pem) return tl::unexpected(fmt::format("公钥转 PEM 失败: {}", pem.error().description()));
    return std::move(*pem);
}

}  // namespace talv::cert
