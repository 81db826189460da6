/*
 * Looks an operation up by name, runs its handler and sends back the reply. Rows are put in the
 * table with add; run_device_op then takes one command at a time, has answer turn it into a
 * response, and sends that on the command's own reply channel. An unknown name, a missing device
 * handle and a throwing handler all become error responses, so they reach the requester the same
 * way as a result.
 */
#include "device_thread/operations.hpp"

#include <exception>
#include <source_location>

#include <fmt/format.h>

#include "crash_dump/panic.hpp"
#include "protocol/response.hpp"

namespace talv::server::device_thread {

using protocol::error_detail;
using protocol::make_error_response;

void OperationTable::add(std::string op, OpRow row) { m_rows.insert_or_assign(std::move(op), std::move(row)); }

const OpRow* OperationTable::find(std::string_view op) const {
    // The transparent hash lets a string_view be looked up without building a string. The pointer
    // returned stays good when later rows are added, since unordered_map does not move its
    // elements.
    const auto it = m_rows.find(op);
    return it == m_rows.end() ? nullptr : &it->second;
}

protocol::WsResponse device_not_connected_error(std::string_view id, std::string_view op) {
    return make_error_response(id, op, error_detail("DEVICE_NOT_CONNECTED", "设备未连接"));
}

namespace {

protocol::WsResponse answer(const std::shared_ptr<vekta::Drive>& drive, DeviceSession& session, DeviceCommand& command,
                            const OperationTable& table) {
    // A copy, because OpInputs holds only a reference to it and a handler may change the session
    // meanwhile.
    const std::string app_name = command.app_name ? *command.app_name : session.current_app;
    const OpRow* row = table.find(command.op);
    if (row == nullptr) {
        return make_error_response(command.id, command.op,
                                   error_detail("PROTO_INVALID_OP", fmt::format("未知操作: {}", command.op)));
    }
    // Checked after the lookup, so an unknown name gets PROTO_INVALID_OP even while no token is
    // connected.
    if (row->device_handle == DeviceHandle::Required && !session.device_handle) {
        return device_not_connected_error(command.id, command.op);
    }
    OpInputs inputs{drive, session, command, app_name,
                    resolve_container_target(command.app_name, command.container_name, session)};
    try {
        return row->handler(inputs);
    } catch (...) {
        // A fault in one operation answers that request only; the thread serves on.
        crash_dump::write_panic_report(crash_dump::describe_escaped(std::current_exception(), std::source_location::current()));
        return make_error_response(command.id, command.op, error_detail("INTERNAL_ERROR", "内部错误"));
    }
}

}  // namespace

void run_device_op(const std::shared_ptr<vekta::Drive>& drive, DeviceSession& session, DeviceCommand command,
                   const OperationTable& table) {
    auto reply = answer(drive, session, command, table);
    command.reply.send(std::move(reply));
}

}  // namespace talv::server::device_thread
