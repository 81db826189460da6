/*
 * Answers the container commands from two session maps, the opened applications and the opened
 * containers. Opening a container needs its application in the first map and fills the second; the
 * key pair and certificate handlers then take their handle from there through guard_container,
 * while create and delete leave it untouched. Key generation has a shorter way in: its pre-step
 * can create a container and record it in the session, after which the target is resolved again
 * and the handler runs as usual. A handler stops at its first failure and returns that as the
 * reply.
 */
#include "device_ops/containers.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "device_ops/container_guard.hpp"
#include "device_ops/crypto.hpp"
#include "device_ops/guards.hpp"
#include "device_ops/params.hpp"
#include "logger/log.hpp"
#include "logging/outside_text.hpp"
#include "protocol/error_mapping.hpp"
#include "protocol/response.hpp"
#include "vekta/skf/container.hpp"
#include "vekta/skf/ecc.hpp"
#include "vekta/skf/rsa_keygen.hpp"

namespace talv::server::device_ops {
namespace {

using protocol::error_detail;
using protocol::make_error_response;
using protocol::make_success_response;
using protocol::make_success_response_with_update;
using protocol::WsResponse;

// What the checks hand on. `container_name` is borrowed from the command's params, so it holds
// only while these are left alone.
struct NamedContainer {
    HAPPLICATION application;
    const std::string* container_name;
};

// create_container's and delete_container's checks in their order: the PIN flag, the open
// application, then `container_name`.
tl::expected<NamedContainer, WsResponse> gated_container_request(const device_thread::OpInputs& in) {
    const auto& command = in.command;
    if (!command.pin_verified_flag) return tl::unexpected(pin_not_verified_error(command.id, command.op));
    auto application = opened_application(in);
    if (!application) return tl::unexpected(std::move(application.error()));
    const auto* container_name = text_param(command.params, "container_name");
    if (!container_name) return tl::unexpected(missing_param_error(command.id, command.op, "container_name"));
    return NamedContainer{*application, container_name};
}

// The algorithm id for the ECC pairs generated here; the request has no say in it.
constexpr std::uint32_t kSgdSm2_1 = 0x00020100;
constexpr std::uint32_t kDefaultRsaBits = 2048;
// Serves both as the name on the token and as the name in the session's map; the two must stay
// equal, or the later lookup would miss the container.
constexpr std::string_view kDefaultContainer = "default";

spdlog::logger& containers_log() {
    static const auto kLog = log::target("vekta_server::device_ops::containers");
    return *kLog;
}

// Whatever is not Ecc reads as "rsa", so an Empty container must be sorted out before the call, as
// handle_gen_keypair does.
std::string_view kind_of(vekta::ContainerType type) { return type == vekta::ContainerType::Ecc ? "ecc" : "rsa"; }

}  // namespace

// The names are read from the token at each call, not from the session's map, so containers that
// nobody has opened are listed too.
WsResponse handle_enumerate_containers(device_thread::OpInputs& in) {
    const auto& command = in.command;
    auto application = opened_application(in);
    if (!application) return std::move(application.error());
    auto names = vekta::enum_container(*in.drive->skf_container, *application);
    if (!names) return library_error(command.id, command.op, std::move(names.error()));
    return make_success_response(command.id, command.op, nlohmann::json{{"containers", std::move(*names)}});
}

WsResponse handle_open_container(device_thread::OpInputs& in) {
    const auto& command = in.command;
    const auto* container_name = text_param(command.params, "container_name");
    if (!container_name) return missing_param_error(command.id, command.op, "container_name");
    // The reply shared by both ways out. Its update leaves the connection's application name alone
    // and sets the container name, also when the container was open before.
    const auto opened = [&] {
        return make_success_response_with_update(command.id, command.op, nlohmann::json::object(),
                                                 {protocol::NameUpdate::keep(), protocol::NameUpdate::set(*container_name)});
    };
    device_thread::ContainerKey key{in.app_name, *container_name};
    // The map is asked before the library: a second open of the same name would yield another
    // handle, which the emplace below would not store because the key is taken.
    if (in.session.opened_containers.contains(key)) return opened();
    auto application = opened_application(in);
    if (!application) return std::move(application.error());
    auto handle = vekta::open_container(*in.drive->skf_container, *application, *container_name);
    if (!handle) return library_error(command.id, command.op, std::move(handle.error()));
    // Recorded only once the library has opened it, so a failed open leaves no entry and can be
    // tried again. The reply uses `container_name`, not the key moved away here.
    in.session.opened_containers.emplace(std::move(key), *handle);
    return opened();
}

WsResponse handle_close_container(device_thread::OpInputs& in) {
    return make_error_response(in.command.id, in.command.op,
                               error_detail("OPERATION_NOT_SUPPORTED", "close 由设备拔出 cleanup 统一处理"));
}

WsResponse handle_create_container(device_thread::OpInputs& in) {
    const auto& command = in.command;
    auto request = gated_container_request(in);
    if (!request) return std::move(request.error());
    const auto& table = *in.drive->skf_container;
    auto handle = vekta::create_container(table, request->application, *request->container_name);
    if (!handle) return library_error(command.id, command.op, std::move(handle.error()));
    // Nothing records the new container's handle, so it is closed at once; open_container opens it again.
    (void)vekta::close_container(table, *handle);
    // The result of the close is dropped because the container exists by now whatever the close
    // says. The reply carries no name update, so the connection stays where it was.
    return make_success_response(command.id, command.op, nlohmann::json::object());
}

WsResponse handle_delete_container(device_thread::OpInputs& in) {
    const auto& command = in.command;
    auto request = gated_container_request(in);
    if (!request) return std::move(request.error());
    const auto& [application, container_name] = *request;
    const auto& table = *in.drive->skf_container;
    // The names are listed first so that an absent container gets a code of its own instead of the
    // library's. The comparison is exact, upper and lower case included.
    auto names = vekta::enum_container(table, application);
    if (!names) return library_error(command.id, command.op, std::move(names.error()));
    if (std::find(names->begin(), names->end(), *container_name) == names->end()) {
        return make_error_response(command.id, command.op,
                                   error_detail("CONTAINER_NOT_FOUND", fmt::format("容器 {} 不存在", *container_name)));
    }
    if (auto deleted = vekta::delete_container(table, application, *container_name); !deleted) {
        return library_error(command.id, command.op, std::move(deleted.error()));
    }
    return make_success_response(command.id, command.op, nlohmann::json::object());
}


std::optional<WsResponse> ensure_default_container(device_thread::OpInputs& in) {
    const auto& command = in.command;
    auto& session = in.session;
    // One of these is enough to skip the pre-step. A PIN not yet verified is skipped as well
    // rather than refused, since guard_container gives that refusal a moment later.
    if (command.app_name || command.container_name || session.current_container || !command.pin_verified_flag) {
        return std::nullopt;
    }
    // The command names no application at this point, so the session's current one decides, and it
    // must already be open.
    const auto application = session.opened_apps.find(session.current_app);
    if (application == session.opened_apps.end()) {
        return application_not_open_error(command.id, command.op, session.current_app);
    }
    // Unlike in handle_create_container the handle is kept, because the key generation that
    // follows needs the container open.
    auto handle = vekta::create_container(*in.drive->skf_container, application->second, kDefaultContainer);
    if (!handle) return key_service_error(in, std::move(handle.error()));
    // The session's container from now on, for every connection without names of its own; the
    // connection's context and the registry keep theirs.
    session.opened_containers.insert_or_assign(device_thread::ContainerKey{session.current_app, std::string(kDefaultContainer)},
                                               *handle);
    // Set after the map entry, so the session's current container is one that can be looked up.
    // From now on the test at the top ends the pre-step at once.
    session.current_container = std::string(kDefaultContainer);
    return std::nullopt;
}

WsResponse handle_gen_keypair(device_thread::OpInputs& in) {
    const auto& command = in.command;
    auto container = guard_container(in, PinGate::Gated);
    if (!container) return std::move(container.error());
    const auto* alg = text_param(command.params, "alg");
    // The match is exact: "ECC", an empty text or no `alg` at all ends in the refusal below,
    // before the token is asked for anything.
    const bool ecc = alg && *alg == "ecc";
    if (!ecc && !(alg && *alg == "rsa")) return protocol::respond_invalid_parameter(command.id, command.op, "alg 必须为 ecc 或 rsa");
    const std::string_view requested = ecc ? "ecc" : "rsa";
    auto type = container_type_step(in, *container);
    if (!type) return std::move(type.error());

    const auto wanted = ecc ? vekta::ContainerType::Ecc : vekta::ContainerType::Rsa;
    // Starts as a success with an empty text, so each branch below must assign it or return; a
    // branch that did neither would send an empty key as a good answer.
    vekta::UkeyResult<std::string> public_key;
    // Generation happens in an empty container only, so an existing pair is not overwritten.
    // `bit_len` is read for RSA alone: "rsa" without it asks for 2048 bits, and beside "ecc" it is
    // ignored.
    if (*type == vekta::ContainerType::Empty) {
        public_key = ecc ? vekta::gen_ecc_key_pair(in.drive->skf_crypto->ecc, *container, kSgdSm2_1)
                         : vekta::gen_rsa_key_pair(in.drive->skf_crypto->rsa, *container,
                                                   u32_param(command.params, "bit_len").value_or(kDefaultRsaBits));
    } else if (*type != wanted) {
        return protocol::respond_invalid_parameter(
            command.id, command.op, fmt::format("容器已有 {} 密钥对，与请求 alg={} 不符", kind_of(*type), requested));
    } else {
        // The pair is there already: its signing public key is the answer, nothing is generated.
        public_key = vekta::export_public_key(*in.drive->skf_container, *container, true);
    }
    // One exit for the failures of all three sources: ECC generation, RSA generation and the
    // export of an existing key.
    if (!public_key) return key_service_error(in, std::move(public_key.error()));
    return make_success_response(command.id, command.op, nlohmann::json{{"alg", requested}, {"pub_key", std::move(*public_key)}});
}

// The order matters: `in.target` still holds what was resolved before the default container
// existed, and guard_container would refuse on it although the container is open by then.
WsResponse run_gen_keypair(device_thread::OpInputs& in) {
    if (auto reply = ensure_default_container(in)) return std::move(*reply);
    // The pre-step may have given the session its container.
    in.target = device_thread::resolve_container_target(in.command.app_name, in.command.container_name, in.session);
    return handle_gen_keypair(in);
}

// Hands the text to the library for the certificate `sign_flag` names. Comparing it with the
// container's key is part of install_cert, not of this operation.
WsResponse handle_import_certificate(device_thread::OpInputs& in) {
    const auto& command = in.command;
    auto container = guard_container(in, PinGate::Gated);
    if (!container) return std::move(container.error());
    const auto sign_flag = bool_param(command.params, "sign_flag");
    // Tests whether the flag is there, not its value: false is a valid choice and means the
    // encryption certificate.
    if (!sign_flag) return missing_param_error(command.id, command.op, "sign_flag");
    const auto* certificate = text_param(command.params, "certificate");
    if (!certificate) return missing_param_error(command.id, command.op, "certificate");
    auto imported = vekta::import_certificate(*in.drive->skf_container, *container, *sign_flag, *certificate);
    if (!imported) {
        // The certificate is logged by its length only, not its text. The line is written here
        // because library_error builds the reply without the log line key_service_error would add.
        log::error(containers_log(), "import_certificate 失败 op={} device_name={} cert_type={} cert_len={} error={}",
                   command.op, logging::bounded(device_name_param(command.params)), *sign_flag, certificate->size(), imported.error());
        return library_error(command.id, command.op, std::move(imported.error()));
    }
    return make_success_response(command.id, command.op, nlohmann::json::object());
}

WsResponse handle_export_certificate(device_thread::OpInputs& in) {
    const auto& command = in.command;
    // Reading a certificate needs the container open but no PIN, unlike the import.
    auto container = guard_container(in, PinGate::Open);
    if (!container) return std::move(container.error());
    const auto sign_flag = bool_param(command.params, "sign_flag");
    if (!sign_flag) return missing_param_error(command.id, command.op, "sign_flag");
    auto certificate = vekta::export_certificate(*in.drive->skf_container, *container, *sign_flag);
    if (!certificate) return library_error(command.id, command.op, std::move(certificate.error()));
    return make_success_response(command.id, command.op, nlohmann::json{{"certificate", std::move(*certificate)}});
}

}  // namespace talv::server::device_ops
