#pragma once
// Calls through a driver's device table (SkfDevice): enumeration, connection, device information,
// labels and locks, raw commands and the blocking device-event wait. Each wrapper calls its one export
// (two for the name list) and turns the return code into a value or a UkeyError; none keeps state, and
// none closes a handle it is given.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "codec/bytes.hpp"
#include "vekta/errors.hpp"
#include "vekta/skf_abi.h"
#include "vekta/tables.hpp"

namespace vekta {

// What one device-event wait reported: the device's name and the event kind as the vendor gave it
// (1 inserted, 2 removed; other values are passed on).
struct DeviceEventReport {
    std::string device_name;
    std::uint32_t kind = 0;
    friend bool operator==(const DeviceEventReport&, const DeviceEventReport&) = default;
};

// The names of the present (or of all) devices. The device-removed code on the size query gives an
// empty list; on the second call it is an Skf error like any other code. Names must be UTF-8.
UkeyResult<std::vector<std::string>> enum_dev(const SkfDevice& table, bool present);
// The device handle; a name holding a NUL is refused before the call.
UkeyResult<DEVHANDLE> connect_dev(const SkfDevice& table, std::string_view device_name);
UkeyResult<void> disconnect_dev(const SkfDevice& table, DEVHANDLE device);
// The state number as the vendor gives it.
UkeyResult<std::uint32_t> get_dev_state(const SkfDevice& table, std::string_view device_name);
// The 294 bytes of the device's DEVINFO record, unparsed.
UkeyResult<codec::Bytes> get_dev_info(const SkfDevice& table, DEVHANDLE device);
UkeyResult<void> set_label(const SkfDevice& table, DEVHANDLE device, std::string_view label);
UkeyResult<void> lock_dev(const SkfDevice& table, DEVHANDLE device, std::uint32_t timeout);
UkeyResult<void> unlock_dev(const SkfDevice& table, DEVHANDLE device);
// Up to 256 response bytes.
UkeyResult<codec::Bytes> transmit(const SkfDevice& table, DEVHANDLE device, codec::ByteView command);
// Blocks in the vendor library until a device event, a cancel or an error. The name is the reported
// length of the 256-byte buffer (a longer report is cut to 256) less its trailing NULs.
UkeyResult<DeviceEventReport> wait_for_dev_event(const SkfDevice& table);
UkeyResult<void> cancel_wait_for_dev_event(const SkfDevice& table);

}  // namespace vekta
