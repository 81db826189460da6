/*
 * Lists, creates, writes, reads and deletes files in the application a request works on. Each
 * handler first obtains the open application; those that act on one file also take its name. They
 * then check their own parameters before the library call, so a request with a missing one makes
 * no file call. Calls that yield no data share a single reply helper, while listing and reading
 * put their result in the reply themselves.
 */
#include "device_ops/files.hpp"

#include "device_ops/container_guard.hpp"
#include "device_ops/guards.hpp"
#include "device_ops/params.hpp"
#include "protocol/response.hpp"
#include "vekta/skf/file.hpp"

namespace talv::server::device_ops {
namespace {

using protocol::make_success_response;
using protocol::WsResponse;

// `file_name` points into the command's JSON params, so it holds only while those stay alive and
// unchanged.
struct NamedFile {
    HAPPLICATION application;
    const std::string* file_name;
};

// The two checks every operation on one file starts with: the open application, then `file_name`.
tl::expected<NamedFile, WsResponse> named_file(const device_thread::OpInputs& in) {
    auto application = opened_application(in);
    if (!application) return tl::unexpected(std::move(application.error()));
    const auto* file_name = text_param(in.command.params, "file_name");
    if (!file_name) return tl::unexpected(missing_param_error(in.command.id, in.command.op, "file_name"));
    return NamedFile{*application, file_name};
}

// An `offset` that is not a non-negative integer reads and writes from the start.
std::uint32_t offset_param(const nlohmann::json& params) { return u32_param(params, "offset").value_or(0); }

// Success is an empty object, as these calls have nothing to return; a failure goes through the
// shared error mapping.
WsResponse done(const device_thread::DeviceCommand& command, vekta::UkeyResult<void> result) {
    if (!result) return library_error(command.id, command.op, std::move(result.error()));
    return make_success_response(command.id, command.op, nlohmann::json::object());
}

}  // namespace

WsResponse handle_enumerate_files(device_thread::OpInputs& in) {
    const auto& command = in.command;
    // Listing needs no `file_name`, so it asks for the application directly instead of through
    // named_file.
    auto application = opened_application(in);
    if (!application) return std::move(application.error());
    auto names = vekta::enum_files(*in.drive->skf_file, *application);
    if (!names) return library_error(command.id, command.op, std::move(names.error()));
    return make_success_response(command.id, command.op, nlohmann::json{{"files", std::move(*names)}});
}

WsResponse handle_create_file(device_thread::OpInputs& in) {
    const auto& command = in.command;
    auto file = named_file(in);
    if (!file) return std::move(file.error());
    // The three numbers are checked in order and the first missing one is named: a request without
    // `file_size` and `write_rights` reports `file_size`. Zero is a value, not a missing one,
    // because the test is on the optional and not on the number.
    const auto file_size = u32_param(command.params, "file_size");
    if (!file_size) return missing_param_error(command.id, command.op, "file_size");
    const auto read_rights = u32_param(command.params, "read_rights");
    if (!read_rights) return missing_param_error(command.id, command.op, "read_rights");
    const auto write_rights = u32_param(command.params, "write_rights");
    if (!write_rights) return missing_param_error(command.id, command.op, "write_rights");
    return done(command, vekta::create_file(*in.drive->skf_file, file->application, *file->file_name, *file_size,
                                            *read_rights, *write_rights));
}

WsResponse handle_write_file(device_thread::OpInputs& in) {
    const auto& command = in.command;
    auto file = named_file(in);
    if (!file) return std::move(file.error());
    // Cannot fail: 16 gives 16, while -5, "16" or no member at all gives 0.
    const auto offset = offset_param(command.params);
    // text_param returns null for an empty string too, so a write with no content is refused as a
    // missing parameter.
    const auto* data = text_param(command.params, "data");
    if (!data) return missing_param_error(command.id, command.op, "data");
    return done(command, vekta::write_file(*in.drive->skf_file, file->application, *file->file_name, offset, *data));
}

WsResponse handle_read_file(device_thread::OpInputs& in) {
    const auto& command = in.command;
    auto file = named_file(in);
    if (!file) return std::move(file.error());
    const auto offset = offset_param(command.params);
    // Unlike `offset`, this has no default: a negative, non-integer or absent `size` is refused,
    // while 0 is passed on.
    const auto size = u32_param(command.params, "size");
    if (!size) return missing_param_error(command.id, command.op, "size");
    auto data = vekta::read_file(*in.drive->skf_file, file->application, *file->file_name, offset, *size);
    if (!data) return library_error(command.id, command.op, std::move(data.error()));
    return make_success_response(command.id, command.op, nlohmann::json{{"data", std::move(*data)}});
}

WsResponse handle_delete_file(device_thread::OpInputs& in) {
    const auto& command = in.command;
    auto file = named_file(in);
    if (!file) return std::move(file.error());
    // The name is the only parameter here, so named_file has already done all the checks.
    return done(command, vekta::delete_file(*in.drive->skf_file, file->application, *file->file_name));
}

}  // namespace talv::server::device_ops
