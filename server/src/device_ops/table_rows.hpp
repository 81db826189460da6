#pragma once
// The rows this module adds to the device thread's operation table: applications, containers,
// PINs, files and the device information.

#include "device_thread/operations.hpp"

namespace talv::server::device_ops {

void add_session_operations(device_thread::OperationTable& table);
// Key generation and certificates: gen_keypair (behind its default-container pre-step),
// import_certificate, export_certificate, install_cert.
void add_key_operations(device_thread::OperationTable& table);

}  // namespace talv::server::device_ops
