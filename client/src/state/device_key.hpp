#pragma once
// A token on both sides of the protocol: the vendor its library was loaded under and the device
// name that library reports. Equality compares both, byte for byte.

#include <string>

namespace talv::state {

struct DeviceKey {
    std::string vendor;
    std::string device_name;
    friend bool operator==(const DeviceKey&, const DeviceKey&) = default;
};

}  // namespace talv::state
