#pragma once
// The device threads' operation table, and the rows this module adds to it: applications,
// containers, PINs, files and the device information.

#include "device_thread/operations.hpp"

namespace talv::server::device_ops {

void add_session_operations(device_thread::OperationTable& table);
// Key generation and certificates: gen_keypair (behind its default-container pre-step),
// import_certificate, export_certificate, install_cert.
void add_key_operations(device_thread::OperationTable& table);

// The sidecar's own table, every row above and the crypto rows, built once.
const device_thread::OperationTable& device_operation_table();

}  // namespace talv::server::device_ops
