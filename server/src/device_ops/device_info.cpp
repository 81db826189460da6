/*
 * Decodes a fixed-layout binary record into strings and numbers, then turns the result into JSON.
 * The input is first copied into a zeroed array of the full record size, so the small readers can
 * use fixed offsets without checking the input's length.
 */
#include "device_ops/device_info.hpp"

#include <algorithm>
#include <array>
#include <string_view>

#include <codec/utf8.hpp>
#include <fmt/format.h>

namespace talv::server::device_ops {
namespace {

using Record = std::array<std::uint8_t, kDevInfoSize>;

// Both bytes print as decimal numbers: bytes 2 and 16 read "2.16".
std::string version_at(const Record& record, std::size_t offset) {
    return fmt::format("{}.{}", record[offset], record[offset + 1]);
}

std::string text_at(const Record& record, std::size_t offset, std::size_t size) {
    const auto* begin = record.data() + offset;
    // The search ends at the field's width, so a field without a zero byte does not run into its
    // neighbour.
    const auto* end = std::find(begin, begin + size, std::uint8_t{0});
    return codec::utf8_lossy(std::string_view(reinterpret_cast<const char*>(begin), static_cast<std::size_t>(end - begin)));
}

// Built byte by byte, so the host's byte order does not matter: 00 01 00 00 gives 256.
std::uint32_t u32_at(const Record& record, std::size_t offset) {
    return static_cast<std::uint32_t>(record[offset]) | static_cast<std::uint32_t>(record[offset + 1]) << 8 |
           static_cast<std::uint32_t>(record[offset + 2]) << 16 | static_cast<std::uint32_t>(record[offset + 3]) << 24;
}

}  // namespace

DeviceInfo parse_device_info(std::span<const std::uint8_t> raw) {
    Record record{};
    // Bytes beyond the record size are ignored.
    std::copy_n(raw.begin(), std::min(raw.size(), record.size()), record.begin());
    // Each offset is the previous one plus its width: 2 + 64 = 66, 66 + 64 = 130, 130 + 32 = 162,
    // 162 + 32 = 194. Bytes 198 to 213 are not read.
    return DeviceInfo{
        .version = version_at(record, 0),
        .manufacturer = text_at(record, 2, 64),
        .issuer = text_at(record, 66, 64),
        .label = text_at(record, 130, 32),
        .serial_number = text_at(record, 162, 32),
        .hw_version = version_at(record, 194),
        .firmware_version = version_at(record, 196),
        .total_space = u32_at(record, 214),
        .free_space = u32_at(record, 218),
    };
}

nlohmann::json device_info_json(const DeviceInfo& info) {
    return nlohmann::json{{"firmware_version", info.firmware_version},
                          {"free_space", info.free_space},
                          {"hw_version", info.hw_version},
                          {"issuer", info.issuer},
                          {"label", info.label},
                          {"manufacturer", info.manufacturer},
                          {"serial_number", info.serial_number},
                          {"total_space", info.total_space},
                          {"version", info.version}};
}

}  // namespace talv::server::device_ops
