/*
 * Runs the key operations and lends its error and container type steps to the other handlers.
 * Signing, decryption, public key export and the type query get their handle from guard_container,
 * and signing and decryption then branch on the type read from the token. Verification, encryption
 * and random bytes use the device handle and no container; where an algorithm is needed, the
 * request names it. The table filled at the end ties operation names to handlers and marks the
 * second group as needing a device handle, which these handlers dereference without a test.
 */
#include "device_ops/crypto.hpp"

#include <cstdint>
#include <optional>
#include <string>

#include "codec/bytes.hpp"
#include "device_ops/container_guard.hpp"
#include "device_ops/guards.hpp"
#include "device_ops/params.hpp"
#include "logger/log.hpp"
#include "logging/outside_text.hpp"
#include "protocol/error_mapping.hpp"
#include "protocol/response.hpp"
#include "vekta/skf/ecc.hpp"
#include "vekta/skf/random.hpp"
#include "vekta/skf/rsa.hpp"

namespace talv::server::device_ops {
namespace {

using device_thread::OpInputs;
using protocol::make_success_response;
using protocol::WsResponse;

spdlog::logger& crypto_log() {
    static const auto kLog = log::target("vekta_server::device_ops::crypto");
    return *kLog;
}

WsResponse success(const OpInputs& in, nlohmann::json data) {
    return make_success_response(in.command.id, in.command.op, std::move(data));
}

WsResponse missing(const OpInputs& in, std::string_view name) { return missing_param_error(in.command.id, in.command.op, name); }

// For sign and decrypt on an Empty container: found from the type, before a key operation is
// tried, so it is reported as a bad request and not as a library failure.
WsResponse no_key_pair(const OpInputs& in) {
    return protocol::respond_invalid_parameter(in.command.id, in.command.op, "容器未生成密钥对，请先 gen_keypair");
}

// Null when params is no object or lacks the name. A member that is JSON null still gives a
// pointer, so callers test the type themselves. The pointer leads into `params` and lives no
// longer than that.
const nlohmann::json* member(const nlohmann::json& params, std::string_view name) {
    if (!params.is_object()) return nullptr;
    auto it = params.find(name);
    return it == params.end() ? nullptr : &*it;
}

// An optional text: absent or not a string gives the default (an empty string stays empty).
std::string_view optional_text(const nlohmann::json& params, std::string_view name, std::string_view fallback) {
    const auto* value = member(params, name);
    // get_ref returns a reference to the stored string, so the view stays good as long as params
    // does; a view of a copy from get would dangle at once.
    return value && value->is_string() ? std::string_view(value->get_ref<const std::string&>()) : fallback;
}

// `len`: a positive JSON integer (16.0, 1e3, "16", 0 and negatives are not).
std::optional<std::uint64_t> length_param(const nlohmann::json& params) {
    const auto* value = member(params, "len");
    if (!value) return std::nullopt;
    // Unsigned values need a branch of their own: is_number_integer is true for them too, and
    // 9223372036854775808 read as signed would come out negative and be refused.
    if (value->is_number_unsigned()) {
        const auto number = value->get<std::uint64_t>();
        return number == 0 ? std::nullopt : std::optional(number);
    }
    // For signed values: 16 held as signed is taken, -5 gives nothing.
    if (value->is_number_integer()) {
        const auto number = value->get<std::int64_t>();
        return number > 0 ? std::optional(static_cast<std::uint64_t>(number)) : std::nullopt;
    }
    return std::nullopt;
}

enum class Alg { Ecc, Rsa };

// Only the exact lower-case names count. Absent, not a text and unknown all give nothing, which
// the handlers answer with bad_alg.
std::optional<Alg> alg_param(const nlohmann::json& params) {
    const auto* value = member(params, "alg");
    if (!value || !value->is_string()) return std::nullopt;
    const auto& text = value->get_ref<const std::string&>();
    if (text == "ecc") return Alg::Ecc;
    if (text == "rsa") return Alg::Rsa;
    return std::nullopt;
}

WsResponse bad_alg(const OpInputs& in) {
    return protocol::respond_invalid_parameter(in.command.id, in.command.op, "alg 必须为 ecc 或 rsa");
}

// The ECC signature options shared by sign and verify.
struct SignOptions {
    // The views here point into the request's params or at literals, so the options must not
    // outlive the command.
    std::string_view uid;
    bool is_digest = false;
    std::string_view sig_encoding;
    std::string_view sign_alg;
};

// Only defaults are filled in. An unknown `sig_encoding` or `sign_alg` is not refused here but
// goes on to the library wrapper as it came.
SignOptions sign_options(const nlohmann::json& params) {
    return {optional_text(params, "uid", ""), bool_param(params, "is_digest").value_or(false),
            optional_text(params, "sig_encoding", "asn1"), optional_text(params, "sign_alg", "SM3_SM2")};
}

WsResponse handle_get_container_type(OpInputs& in) {
    auto container = guard_container(in, PinGate::Open);
    if (!container) return std::move(container.error());
    auto type = container_type_step(in, *container);
    if (!type) return std::move(type.error());
    switch (*type) {
    case vekta::ContainerType::Empty:
        // handle_sign_by_container_type compares with this very word to decide whether to sign, so
        // the two must change together.
        return success(in, {{"type", "undefined"}});
    case vekta::ContainerType::Rsa:
        return success(in, {{"type", "rsa"}});
    case vekta::ContainerType::Ecc:
        break;
    }
    return success(in, {{"type", "ecc"}});
}

WsResponse handle_export_public_key(OpInputs& in) {
    auto container = guard_container(in, PinGate::Open);
    if (!container) return std::move(container.error());
    const auto sign_flag = bool_param(in.command.params, "sign_flag");
    // No default: the caller has to say whether it wants the signing key (true) or the encryption
    // key (false).
    if (!sign_flag) return missing(in, "sign_flag");
    auto key = vekta::export_public_key(*in.drive->skf_container, *container, *sign_flag);
    if (!key) return key_service_error(in, std::move(key.error()));
    return success(in, {{"pub_key", std::move(*key)}});
}

WsResponse handle_gen_random(OpInputs& in) {
    const auto length = length_param(in.command.params);
    // A `len` that is there but unusable, such as 0, -1 or "16", gets the same reply as an absent
    // one.
    if (!length) return missing(in, "len");
    // The device handle is dereferenced untested because the operation's row in the table says
    // Required.
    auto random = vekta::gen_random(in.drive->skf_crypto->random, *in.session.device_handle, *length);
    if (!random) return key_service_error(in, std::move(random.error()));
    return success(in, {{"random", std::move(*random)}});
}

WsResponse handle_sign(OpInputs& in) {
    auto container = guard_container(in, PinGate::Gated);
    if (!container) return std::move(container.error());
    const auto& params = in.command.params;
    const auto* data = text_param(params, "data");
    if (!data) return missing(in, "data");
    const auto options = sign_options(params);
    auto type = container_type_step(in, *container);
    if (!type) return std::move(type.error());
    if (*type == vekta::ContainerType::Empty) return no_key_pair(in);
    // An RSA signature takes the data alone: the options read above have no effect, and the reply
    // has no `sig_encoding`.
    if (*type == vekta::ContainerType::Rsa) {
        auto signature = vekta::sign(in.drive->skf_crypto->rsa, *container, *data);
        if (!signature) return key_service_error(in, std::move(signature.error()));
        return success(in, {{"signature", std::move(*signature)}});
    }
    // SM2's message hash covers the user id and the signer's public key besides the data, so the
    // container's signing key is exported first and passed along.
    auto key = vekta::export_public_key(*in.drive->skf_container, *container, true);
    if (!key) return key_service_error(in, std::move(key.error()));
    auto signature = vekta::sign(in.drive->skf_crypto->ecc, *container, *key, *data, codec::bytes_of(options.uid),
                                 options.sign_alg, options.is_digest, options.sig_encoding);
    if (!signature) return key_service_error(in, std::move(signature.error()));
    // The encoding is sent back, also when it is the default, so a client that named none learns
    // how to read the signature.
    return success(in, {{"signature", std::move(*signature)}, {"sig_encoding", options.sig_encoding}});
}

// get_container_type, then sign when the container holds a key pair: the two steps of a client
// that signs by the container's type, in one command. Each step checks and logs as its own
// operation would, and the reply is the one the last step run gives, under the request's own op as
// every reply is; the user PIN is required from the sign step on, as it would be of a sign sent on
// its own.
WsResponse handle_sign_by_container_type(OpInputs& in) {
    // Both steps take their op for replies and log lines from the command, so it is swapped for
    // each of them and the request's own is kept here.
    std::string op = std::move(in.command.op);
    in.command.op = "get_container_type";
    auto reply = handle_get_container_type(in);
    // `data` is dereferenced only after `ok`. A refused type query, such as a container that is
    // not open, therefore ends here with its own reply.
    if (reply.ok && (*reply.data)["type"] != "undefined") {
        in.command.op = "sign";
        // Replaces the type's reply altogether, so the client sees the signature or the sign
        // step's refusal. handle_sign runs all its checks and reads the type from the token again.
        reply = handle_sign(in);
    }
    // Copied back first and moved into the reply second; the other way round the command would be
    // left with a moved-from op.
    in.command.op = op;
    reply.op = std::move(op);
    return reply;
}

// Works on the public key in the request, so neither a container nor the PIN is needed, and `alg`
// must be given because there is no container type to go by.
WsResponse handle_verify(OpInputs& in) {
    const auto& params = in.command.params;
    const auto alg = alg_param(params);
    if (!alg) return bad_alg(in);
    const auto* data = text_param(params, "data");
    if (!data) return missing(in, "data");
    const auto* signature = text_param(params, "signature");
    if (!signature) return missing(in, "signature");
    const auto* pub_key = text_param(params, "pub_key");
    if (!pub_key) return missing(in, "pub_key");
    const auto options = sign_options(params);
    const auto device = *in.session.device_handle;
    // The signature options go to the ECC call only; for RSA they are read but have no effect.
    auto verified = *alg == Alg::Ecc
                        ? vekta::verify(in.drive->skf_crypto->ecc, device, *pub_key, *data, codec::bytes_of(options.uid),
                                        *signature, options.sign_alg, options.is_digest, options.sig_encoding)
                        : vekta::verify(in.drive->skf_crypto->rsa, device, *pub_key, *data, *signature);
    if (!verified) return key_service_error(in, std::move(verified.error()));
    // There is no reply with `valid` false: what the library wrapper reports as an error, a failed
    // check included, leaves as an error reply above.
    return success(in, {{"valid", true}});
}

WsResponse handle_encrypt(OpInputs& in) {
    const auto& params = in.command.params;
    const auto alg = alg_param(params);
    if (!alg) return bad_alg(in);
    const auto* data = text_param(params, "data");
    if (!data) return missing(in, "data");
    const auto* pub_key = text_param(params, "pub_key");
    if (!pub_key) return missing(in, "pub_key");
    const auto cipher_encoding = optional_text(params, "cipher_encoding", "asn1");
    const auto device = *in.session.device_handle;
    // `cipher_encoding` applies to ECC alone, so the RSA call does not get it and the RSA reply
    // does not mention it.
    if (*alg == Alg::Rsa) {
        auto ciphertext = vekta::encrypt(in.drive->skf_crypto->rsa, device, *pub_key, *data);
        if (!ciphertext) return key_service_error(in, std::move(ciphertext.error()));
        return success(in, {{"ciphertext", std::move(*ciphertext)}, {"alg", "rsa"}});
    }
    auto ciphertext = vekta::encrypt(in.drive->skf_crypto->ecc, device, *pub_key, *data, cipher_encoding);
    if (!ciphertext) return key_service_error(in, std::move(ciphertext.error()));
    return success(in, {{"ciphertext", std::move(*ciphertext)}, {"alg", "ecc"}, {"cipher_encoding", cipher_encoding}});
}

WsResponse handle_decrypt(OpInputs& in) {
    auto container = guard_container(in, PinGate::Gated);
    if (!container) return std::move(container.error());
    const auto& params = in.command.params;
    const auto* data = text_param(params, "data");
    if (!data) return missing(in, "data");
    const auto cipher_encoding = optional_text(params, "cipher_encoding", "asn1");
    const auto sign_flag = bool_param(params, "sign_flag");
    // `sign_flag` picks the key pair to decrypt with and has no default, so leaving it out is
    // refused rather than guessed.
    if (!sign_flag) return missing(in, "sign_flag");
    auto type = container_type_step(in, *container);
    if (!type) return std::move(type.error());
    if (*type == vekta::ContainerType::Empty) return no_key_pair(in);
    // The lambda gives both kinds one result type, so the RSA branch can fail at its export or at
    // the decryption and still share the error exit below.
    auto plaintext = [&]() -> vekta::UkeyResult<std::string> {
        if (*type == vekta::ContainerType::Ecc) {
            return vekta::decrypt(in.drive->skf_crypto->ecc, *container, *sign_flag, *data, cipher_encoding);
        }
        // RSA decryption also takes the public key of its pair. The same `sign_flag` must go to
        // both calls, or the key would belong to the other pair.
        auto key = vekta::export_public_key(*in.drive->skf_container, *container, *sign_flag);
        if (!key) return tl::unexpected(std::move(key.error()));
        return vekta::decrypt(in.drive->skf_crypto->rsa, *container, *sign_flag, *data, *key);
    }();
    if (!plaintext) return key_service_error(in, std::move(plaintext.error()));
    return success(in, {{"plaintext", std::move(*plaintext)}});
}

}  // namespace

// Takes the op and params instead of the whole OpInputs, so it can be called without one. A
// `device_name` that is absent or not a text is logged as empty.
void log_key_service_failure(std::string_view op, const nlohmann::json& params, const vekta::UkeyError& error) {
    const auto* device_name = member(params, "device_name");
    const std::string_view name =
        device_name && device_name->is_string() ? std::string_view(device_name->get_ref<const std::string&>()) : std::string_view();
    log::error(crypto_log(), "密钥服务失败 op={} device_name={} error={}", op, logging::bounded(name), error);
}

WsResponse key_service_error(const OpInputs& in, vekta::UkeyError error) {
    // Logging comes first because the next line moves the error into the reply.
    log_key_service_failure(in.command.op, in.command.params, error);
    return library_error(in.command.id, in.command.op, std::move(error));
}

// Asks the token at each call and keeps nothing, so a key pair generated in between is seen. A
// failure is already logged, and the caller just returns the reply.
tl::expected<vekta::ContainerType, WsResponse> container_type_step(const OpInputs& in, HCONTAINER container) {
    auto type = vekta::get_container_type(*in.drive->skf_container, container);
    if (!type) return tl::unexpected(key_service_error(in, std::move(type.error())));
    return *type;
}

void add_crypto_operations(device_thread::OperationTable& table) {
    using device_thread::DeviceHandle;
    table.add("get_container_type", {handle_get_container_type});
    table.add("export_public_key", {handle_export_public_key});
    table.add("sign", {handle_sign});
    table.add("sign_by_container_type", {handle_sign_by_container_type});
    table.add("decrypt", {handle_decrypt});
    // These three dereference the session's device handle untested, so the mark is what protects
    // them; a new handler that uses that handle needs it too. The rows above work through a
    // container handle and go without.
    table.add("verify", {handle_verify, DeviceHandle::Required});
    table.add("encrypt", {handle_encrypt, DeviceHandle::Required});
    table.add("gen_random", {handle_gen_random, DeviceHandle::Required});
}

}  // namespace talv::server::device_ops
