/*
 * Nothing is written to the token until the whole request has passed: the container guard with the
 * PIN, the pairing of the parameters, then the signing certificate's key against the one exported
 * from the container, by SM2 coordinates or by RSA modulus and exponent. Without an encryption
 * pair a single certificate import follows. With one, the container type is read and must be ECC,
 * and the writes run key pair, encryption certificate, signing certificate. The checking and
 * importing helpers return an optional reply: a value is the answer to send, nothing means go on.
 */
#include "device_ops/cert.hpp"

#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>

#include <fmt/format.h>

#include "codec/base64.hpp"
#include "crypto/sm2/key.hpp"
#include "device_ops/container_guard.hpp"
#include "device_ops/crypto.hpp"
#include "device_ops/guards.hpp"
#include "device_ops/params.hpp"
#include "logger/log.hpp"
#include "protocol/error_mapping.hpp"
#include "protocol/response.hpp"
#include "vekta/crypto/certificate.hpp"
#include "vekta/crypto/public_key_blob.hpp"
#include "vekta/skf/container.hpp"
#include "vekta/skf/envelope.hpp"

namespace talv::server::device_ops {
namespace {

using device_thread::OpInputs;
using protocol::error_detail;
using protocol::make_error_response;
using protocol::make_success_response;
using protocol::WsResponse;

// Bytes of one SM2 coordinate. The blob's fields are wider and hold the value at their end, so
// this is both the length compared and the offset at which the value starts.
constexpr std::size_t kCoordinate = 32;

// The target is looked up at the first call and kept in a function static, whose initialisation
// C++ makes thread-safe.
spdlog::logger& cert_log() {
    static const auto kLog = log::target("vekta_server::device_ops::cert");
    return *kLog;
}

WsResponse invalid(const OpInputs& in, std::string message) {
    return protocol::respond_invalid_parameter(in.command.id, in.command.op, std::move(message));
}

WsResponse refused(const OpInputs& in, std::string_view code, std::string message) {
    return make_error_response(in.command.id, in.command.op, error_detail(code, std::move(message)));
}

// Besides a key that differs, this code also covers a container key that cannot be decoded or
// converted, since then no match can be shown.
WsResponse mismatch(const OpInputs& in, std::string message) { return refused(in, "CERT_MISMATCH", std::move(message)); }

WsResponse not_this_key(const OpInputs& in) { return mismatch(in, "CA 证书与本设备公钥不匹配，请重新申请证书"); }

// `cert_type` as a signed 64-bit integer; absent, not a number, fractional or beyond the range: 0.
std::int64_t cert_type_param(const nlohmann::json& params) {
    if (!params.is_object()) return 0;
    const auto it = params.find("cert_type");
    if (it == params.end()) return 0;
    // Unsigned is asked first because is_number_integer is true for unsigned values too, and
    // reading one above INT64_MAX as signed would turn it negative: 9223372036854775808 gives 0
    // here.
    if (it->is_number_unsigned()) {
        const auto value = it->get<std::uint64_t>();
        return value > static_cast<std::uint64_t>(INT64_MAX) ? 0 : static_cast<std::int64_t>(value);
    }
    // A negative number passes as it is, so -1 reaches the caller's range check and is refused
    // there, while 1.0 is a float and gives 0.
    return it->is_number_integer() ? it->get<std::int64_t>() : 0;
}

// The certificate's SM2 point against the container's ECCPUBLICKEYBLOB, both sides as 32-byte
// coordinates: a coordinate with leading zero bytes matches however either side wrote it.
std::optional<WsResponse> compare_sm2(const OpInputs& in, const crypto::sm2::PublicKey& certified,
                                      const std::string& container_key) {
    auto der = codec::base64_decode(container_key);
    if (!der) return mismatch(in, "容器公钥解码失败");
    auto blob = vekta::spki_to_ecc_public_key_blob(*der);
    if (!blob) return mismatch(in, "容器公钥 SPKI 解析失败");
    // Only the last 32 bytes of each field are compared below, so the 32 in front must be zero;
    // otherwise a longer value could match by its tail alone.
    const auto zero = [](const BYTE* field) { return std::all_of(field, field + kCoordinate, [](BYTE b) { return b == 0; }); };
    if (!zero(blob->XCoordinate) || !zero(blob->YCoordinate)) return mismatch(in, "容器公钥坐标格式异常");
    // Uncompressed SEC1 is the byte 0x04, then X, then Y, 65 bytes in all: X lies at 1 to 32 and Y
    // at 33 to 64, hence the + 1 in both comparisons.
    const auto point = crypto::sm2::public_key_to_uncompressed_sec1(certified);
    const bool same = std::equal(point.begin() + 1, point.begin() + 1 + kCoordinate, blob->XCoordinate + kCoordinate) &&
                      std::equal(point.begin() + 1 + kCoordinate, point.end(), blob->YCoordinate + kCoordinate);
    if (!same) return not_this_key(in);
    return std::nullopt;
}

// Takes the certificates that gave no SM2 point, so one that does not parse at all is answered
// here, as an invalid parameter. A key on either side that does not convert to an RSA blob is a
// mismatch.
std::optional<WsResponse> compare_rsa(const OpInputs& in, codec::ByteView certificate, const std::string& container_key) {
    auto spki = vekta::certificate_spki(certificate);
    if (!spki) return invalid(in, fmt::format("sign_cert 解析失败: {}", spki.error()));
    auto certified = vekta::der_to_rsa_public_key_blob(*spki);
    if (!certified) return mismatch(in, "证书公钥算法与容器不匹配");
    auto der = codec::base64_decode(container_key);
    if (!der) return mismatch(in, "容器公钥解码失败");
    auto own = vekta::der_to_rsa_public_key_blob(*der);
    if (!own) return mismatch(in, "证书公钥算法与容器不匹配");
    const std::uint32_t bits = certified->BitLen;
    // These tests must come before the offset: a bit length larger than the array would make the
    // subtraction below wrap around. The lengths must also be equal, because one offset serves
    // both moduli.
    if (bits == 0 || bits % 8 != 0 || bits != own->BitLen || bits / 8 > sizeof certified->Modulus) return not_this_key(in);
    // The modulus sits at the end of its array: with 256 bytes of room, 2048 bits start at 0 and
    // 1024 bits at 128.
    const std::size_t from = sizeof certified->Modulus - bits / 8;
    const bool same = std::equal(certified->Modulus + from, std::end(certified->Modulus), own->Modulus + from) &&
                      std::equal(std::begin(certified->PublicExponent), std::end(certified->PublicExponent),
                                 std::begin(own->PublicExponent));
    if (!same) return not_this_key(in);
    return std::nullopt;
}

// The signing certificate must carry the container's signing public key.
std::optional<WsResponse> check_signing_key(const OpInputs& in, HCONTAINER container, const std::string& sign_cert) {
    auto certificate = codec::base64_decode(sign_cert);
    if (!certificate) return invalid(in, "sign_cert base64 解码失败");
    // `true` asks for the signing key; the encryption key has no part in this check.
    auto container_key = vekta::export_public_key(*in.drive->skf_container, container, true);
    if (!container_key) return key_service_error(in, std::move(container_key.error()));
    // The certificate alone picks the comparison; the container's type is not read for it.
    if (auto point = vekta::certificate_sm2_public_key(*certificate)) return compare_sm2(in, *point, *container_key);
    return compare_rsa(in, *certificate, *container_key);
}

// Writes one certificate, the signing one for `sign_flag` true and the encryption one for false. A
// failure has been logged by the time its reply is returned.
std::optional<WsResponse> import(const OpInputs& in, HCONTAINER container, bool sign_flag, const std::string& certificate) {
    auto imported = vekta::import_certificate(*in.drive->skf_container, container, sign_flag, certificate);
    if (!imported) return key_service_error(in, std::move(imported.error()));
    return std::nullopt;
}

}  // namespace

WsResponse handle_install_cert(OpInputs& in) {
    const auto& command = in.command;
    auto container = guard_container(in, PinGate::Gated);
    if (!container) return std::move(container.error());
    const auto* enc_cert = text_param(command.params, "enc_cert");
    const auto* enc_pri_key = text_param(command.params, "enc_pri_key");
    // The two null tests differ just when one of the texts is there without the other.
    if ((enc_cert == nullptr) != (enc_pri_key == nullptr)) return invalid(in, "enc_cert 与 enc_pri_key 须同时提供或同时省略");
    const auto* sign_cert = text_param(command.params, "sign_cert");
    if (!sign_cert) return missing_param_error(command.id, command.op, "sign_cert");
    const bool with_pair = enc_cert != nullptr;
    // Without a pair `cert_type` is not looked at, so an odd value beside a lone signing
    // certificate does no harm; with a pair, 5 is refused and an absent one counts as 0.
    const std::int64_t cert_type = with_pair ? cert_type_param(command.params) : 0;
    if (cert_type != 0 && cert_type != 1) return invalid(in, fmt::format("cert_type 须为 0 或 1，实际 {}", cert_type));

    // Done before the first write, so a certificate for another key leaves the token as it was.
    if (auto refusal = check_signing_key(in, *container, *sign_cert)) return std::move(*refusal);
    if (!with_pair) {
        if (auto failure = import(in, *container, true, *sign_cert)) return std::move(*failure);
        return make_success_response(command.id, command.op, nlohmann::json::object());
    }

    // The type is needed for the pair only: a signing certificate alone has returned above, for
    // RSA and ECC containers alike.
    auto type = container_type_step(in, *container);
    if (!type) return std::move(type.error());
    switch (*type) {
    case vekta::ContainerType::Rsa:
        return refused(in, "OPERATION_NOT_SUPPORTED", "RSA 容器不支持 SM2 双证书加密密钥对导入");
    case vekta::ContainerType::Empty:
        return invalid(in, "容器为空（未生成密钥对），无法安装双证书");
    case vekta::ContainerType::Ecc:
        break;
    }
    const auto& ecc = in.drive->skf_crypto->ecc;
    // 1 hands `enc_pri_key` over as a ready enveloped key, 0 as an SM2 envelope. Both calls use
    // the ECC function table, which is why the other container types have left by now.
    auto imported = cert_type == 1 ? vekta::import_enveloped_key(ecc, *container, *enc_pri_key)
                                   : vekta::import_sm2_envelope(ecc, *container, *enc_pri_key);
    if (!imported) {
        // Adds `cert_type`, which the line logged by key_service_error does not carry, and must
        // run before the error is moved away.
        log::error(cert_log(), "加密密钥对导入失败 op={} cert_type={} error={}", command.op, cert_type, imported.error());
        return key_service_error(in, std::move(imported.error()));
    }
    if (auto failure = import(in, *container, false, *enc_cert)) return std::move(*failure);
    if (auto failure = import(in, *container, true, *sign_cert)) return std::move(*failure);
    return make_success_response(command.id, command.op, nlohmann::json::object());
}

}  // namespace talv::server::device_ops
