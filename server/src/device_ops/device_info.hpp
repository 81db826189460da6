#pragma once
// The token's DEVINFO record (GM/T 0016, 294 bytes, little-endian numbers) as get_device_info
// answers it.

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

#include <nlohmann/json.hpp>

namespace talv::server::device_ops {

inline constexpr std::size_t kDevInfoSize = 294;

struct DeviceInfo {
    std::string version;
    std::string manufacturer;
    std::string issuer;
    std::string label;
    std::string serial_number;
    std::string hw_version;
    std::string firmware_version;
    std::uint32_t total_space = 0;
    std::uint32_t free_space = 0;
};

// Versions as "major.minor"; each text field up to its first zero byte (all of it when it has
// none), invalid UTF-8 replaced by U+FFFD, nothing trimmed. A shorter record reads as zero-padded.
DeviceInfo parse_device_info(std::span<const std::uint8_t> raw);

// The object under `device_info`, its keys in byte order.
nlohmann::json device_info_json(const DeviceInfo& info);

}  // namespace talv::server::device_ops
