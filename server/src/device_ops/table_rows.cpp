/*
 * Fills the operation table that maps an op name to the handler run for it. Two functions add this
 * module's rows and a third, shared by the device threads, assembles the whole table with the
 * crypto rows. A request reaches a row only after dispatch_request has declined its op name, so a
 * row under a name answered there, such as "get_vendors", would not be reached through the
 * dispatcher.
 */
#include "device_ops/table_rows.hpp"

#include "device_ops/applications.hpp"
#include "device_ops/cert.hpp"
#include "device_ops/containers.hpp"
#include "device_ops/crypto.hpp"
#include "device_ops/device.hpp"
#include "device_ops/files.hpp"
#include "device_ops/pin.hpp"

namespace talv::server::device_ops {

void add_session_operations(device_thread::OperationTable& table) {
    using device_thread::DeviceHandle;
    table.add("enumerate_applications", {handle_enumerate_applications});
    table.add("open_application", {handle_open_application});
    table.add("close_application", {handle_close_application});
    table.add("create_application", {handle_create_application});
    table.add("enumerate_containers", {handle_enumerate_containers});
    table.add("open_container", {handle_open_container});
    table.add("close_container", {handle_close_container});
    table.add("create_container", {handle_create_container});
    table.add("delete_container", {handle_delete_container});
    table.add("verify_pin", {handle_verify_pin});
    table.add("change_pin", {handle_change_pin});
    table.add("unblock_pin", {handle_unblock_pin});
    table.add("get_pin_info", {handle_get_pin_info});
    table.add("enumerate_files", {handle_enumerate_files});
    table.add("create_file", {handle_create_file});
    table.add("write_file", {handle_write_file});
    table.add("read_file", {handle_read_file});
    table.add("delete_file", {handle_delete_file});
    table.add("get_device_info", {handle_get_device_info, DeviceHandle::Required});
}

void add_key_operations(device_thread::OperationTable& table) {
    table.add("gen_keypair", {run_gen_keypair});
    table.add("import_certificate", {handle_import_certificate});
    table.add("export_certificate", {handle_export_certificate});
    table.add("install_cert", {handle_install_cert});
}

const device_thread::OperationTable& device_operation_table() {
    // Built by the first call; C++ guarantees that concurrent first callers wait for that one
    // construction. The table is const afterwards, so later callers read the same finished rows,
    // and a new group of operations has to be added inside this initializer.
    static const device_thread::OperationTable kTable = [] {
        device_thread::OperationTable table;
        // The device operations add their rows here.
        add_session_operations(table);
        add_crypto_operations(table);
        add_key_operations(table);
        return table;
    }();
    return kTable;
}

}  // namespace talv::server::device_ops
