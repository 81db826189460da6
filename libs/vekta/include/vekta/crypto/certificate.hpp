#pragma once
// What the device library reads from X.509 certificates: the key's SubjectPublicKeyInfo and the SM2
// point. Failures are MessageError values: one text, a fixed prefix and the cause's own text.

#include <string>
#include <utility>

#include <fmt/format.h>
#include <tl/expected.hpp>

#include "codec/bytes.hpp"
#include "crypto/sm2/key.hpp"

namespace vekta {

class MessageError {
public:
    explicit MessageError(std::string text) : m_text(std::move(text)) {}
    const std::string& display() const noexcept { return m_text; }
    friend bool operator==(const MessageError&, const MessageError&) = default;

private:
    std::string m_text;
};

// The template formatted with its arguments; without arguments the template is the text.
template <class... Args>
MessageError message_error(fmt::format_string<Args...> format, Args&&... args) {
    return MessageError(fmt::format(format, std::forward<Args>(args)...));
}
inline MessageError message_error(std::string text) { return MessageError(std::move(text)); }

// "X.509 证书解析失败: {}", "SPKI 编码失败: {}", "证书 SM2 公钥点无效: {}", "SM2 信封 ASN.1 解析失败: {}".
MessageError certificate_decode_error(const std::string& cause);
MessageError spki_encode_error(const std::string& cause);
MessageError certificate_point_error(const std::string& cause);
MessageError envelope_decode_error(const std::string& cause);

// The DER of the certificate's SubjectPublicKeyInfo, whatever its algorithm.
tl::expected<codec::Bytes, MessageError> certificate_spki(codec::ByteView certificate_der);
// The SM2 key of the certificate: algorithm 1.2.156.10197.1.301, or id-ecPublicKey with that curve;
// else "证书公钥算法非 SM2: {}" (the algorithm's OID). The key must be an uncompressed point on the curve.
tl::expected<crypto::sm2::PublicKey, MessageError> certificate_sm2_public_key(codec::ByteView certificate_der);

}  // namespace vekta

template <>
struct fmt::formatter<vekta::MessageError> : fmt::formatter<std::string> {
    auto format(const vekta::MessageError& error, fmt::format_context& ctx) const {
        return fmt::formatter<std::string>::format(error.display(), ctx);
    }
};
