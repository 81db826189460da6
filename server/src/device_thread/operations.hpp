#pragma once
// The device thread's operation table: operation name to handler. A handler gets the operation's
// inputs (OpInputs) and returns the one reply to deliver; it runs on the device thread, may block
// in the vendor library, and reports failures as error replies, never by throwing (an exception is
// caught, reported as a panic and answered INTERNAL_ERROR "内部错误").
//
// Adding an operation: one `add` among the device operations' rows (device_ops/table_rows.cpp), e.g.
//
//     table.add("get_device_info", {handle_get_device_info, DeviceHandle::Required});
//
// where handle_get_device_info(OpInputs&) picks from the inputs what it needs. A row that changes the
// session's container first (gen_keypair) resolves its target again with resolve_container_target.
// A name without a row is answered PROTO_INVALID_OP "未知操作: {}".

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>

#include "device_thread/command.hpp"
#include "device_thread/container_target.hpp"
#include "device_thread/session.hpp"
#include "protocol/messages.hpp"
#include "vekta/drive.hpp"

namespace talv::server::device_thread {

// Everything an operation may read: the Drive, the session (its device handle among it), the whole
// command (id, op, params, the connection's names, pin_verified_flag), the resolved application
// (the command's, else the session's current one) and the ContainerTarget resolved before the call.
struct OpInputs {
    const std::shared_ptr<vekta::Drive>& drive;
    DeviceSession& session;
    DeviceCommand& command;
    const std::string& app_name;
    ContainerTarget target;
};

using OpHandler = std::function<protocol::WsResponse(OpInputs&)>;

// Required: the table answers device_not_connected_error itself while the session has no device
// handle, and the handler is not called.
enum class DeviceHandle { NotNeeded, Required };

struct OpRow {
    OpHandler handler;
    DeviceHandle device_handle = DeviceHandle::NotNeeded;
};

class OperationTable {
public:
    // Adds or replaces the row of `op` (matched exactly, case-sensitive).
    void add(std::string op, OpRow row);
    const OpRow* find(std::string_view op) const;
    bool empty() const { return m_rows.empty(); }

private:
    struct NameHash {
        using is_transparent = void;
        std::size_t operator()(std::string_view name) const noexcept { return std::hash<std::string_view>{}(name); }
    };
    std::unordered_map<std::string, OpRow, NameHash, std::equal_to<>> m_rows;
};

// DEVICE_NOT_CONNECTED "设备未连接", no details.
protocol::WsResponse device_not_connected_error(std::string_view id, std::string_view op);

// Runs the command through `table` and delivers exactly one reply on its `reply` (dropped silently
// when the requester stopped waiting).
void run_device_op(const std::shared_ptr<vekta::Drive>& drive, DeviceSession& session, DeviceCommand command,
                   const OperationTable& table);

}  // namespace talv::server::device_thread
