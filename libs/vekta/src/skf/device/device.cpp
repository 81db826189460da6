/*
 * Wraps the device entries of an SKF function table: listing and connecting devices, reading their
 * state and information, labelling, locking, raw commands and plug events. Calls made by device
 * name need no connection, while the others take the handle that connect_dev returns and
 * disconnect_dev gives back. Variable-length lists are read in two calls, but command answers and
 * event names are read in one call into a buffer of fixed size.
 */
#include "vekta/skf/device.hpp"

#include <algorithm>
#include <array>
#include <cstring>

#include "codec/utf8.hpp"
#include "skf/conventions.hpp"
#include "vekta/drive.hpp"

namespace vekta {
namespace {

// The answer buffer has this size whatever the command; a reported length above it is cut to 256
// by read_fixed.
constexpr std::size_t kTransmitCapacity = 256;
constexpr std::size_t kEventNameCapacity = 256;
// In enum_dev this code from the size query means an empty list; from the second call it is an
// error.
constexpr std::array<ULONG, 1> kDeviceRemoved = {SAR_DEVICE_REMOVED};

}  // namespace

UkeyResult<std::vector<std::string>> enum_dev(const SkfDevice& table, bool present) {
    const BOOL flag = skf::flag_of(present);
    return skf::read_name_list(
        [&](BYTE* buffer, ULONG* size) { return table.enum_dev(flag, reinterpret_cast<LPSTR>(buffer), size); },
        kDeviceRemoved);
}

UkeyResult<DEVHANDLE> connect_dev(const SkfDevice& table, std::string_view device_name) {
    auto name = skf::CText::from(device_name);
    if (!name) return tl::unexpected(std::move(name.error()));
    return skf::read_handle([&](HANDLE* out) { return table.connect_dev(name->get(), out); });
}

UkeyResult<void> disconnect_dev(const SkfDevice& table, DEVHANDLE device) {
    return check_skf_result(table.disconnect_dev(device));
}

UkeyResult<std::uint32_t> get_dev_state(const SkfDevice& table, std::string_view device_name) {
    auto name = skf::CText::from(device_name);
    if (!name) return tl::unexpected(std::move(name.error()));
    ULONG state = 0;
    if (auto ok = check_skf_result(table.get_dev_state(name->get(), &state)); !ok) {
        return tl::unexpected(std::move(ok.error()));
    }
    return state;
}

UkeyResult<codec::Bytes> get_dev_info(const SkfDevice& table, DEVHANDLE device) {
    DEVINFO info;
    // Zeroed first because the whole struct is returned, including any padding and fields the
    // driver does not fill.
    std::memset(&info, 0, sizeof(info));
    if (auto ok = check_skf_result(table.get_dev_info(device, &info)); !ok) return tl::unexpected(std::move(ok.error()));
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(&info);
    // The result is the memory image of DEVINFO, so whoever reads it needs the same struct layout.
    return codec::Bytes(bytes, bytes + sizeof(info));
}

UkeyResult<void> set_label(const SkfDevice& table, DEVHANDLE device, std::string_view label) {
    auto text = skf::CText::from(label);
    if (!text) return tl::unexpected(std::move(text.error()));
    return check_skf_result(table.set_label(device, text->get()));
}

UkeyResult<void> lock_dev(const SkfDevice& table, DEVHANDLE device, std::uint32_t timeout) {
    return check_skf_result(table.lock_dev(device, timeout));
}

UkeyResult<void> unlock_dev(const SkfDevice& table, DEVHANDLE device) {
    return check_skf_result(table.unlock_dev(device));
}

UkeyResult<codec::Bytes> transmit(const SkfDevice& table, DEVHANDLE device, codec::ByteView command) {
    return skf::read_fixed(kTransmitCapacity, [&](BYTE* buffer, ULONG* length) {
        return table.transmit(device, skf::in_bytes(command), skf::length_of(command), buffer, length);
    });
}

UkeyResult<DeviceEventReport> wait_for_dev_event(const SkfDevice& table) {
    std::array<char, kEventNameCapacity> name{};
    // The cell goes in as the capacity and comes back as the length the driver reports.
    ULONG length = kEventNameCapacity;
    ULONG kind = 0;
    if (auto ok = check_skf_result(table.wait_for_dev_event(name.data(), &length, &kind)); !ok) {
        return tl::unexpected(std::move(ok.error()));
    }
    // A length beyond the buffer is cut to it; the terminator, counted or not, is dropped.
    std::string text(name.data(), std::min<std::size_t>(length, name.size()));
    // The check runs before the zeros are dropped, which is harmless because NUL is valid UTF-8. A
    // reported length of 5 over "ABC" and two zeros gives "ABC"; a zero between other characters
    // stays.
    if (auto fault = codec::check_utf8(text)) return tl::unexpected(UkeyError::utf8(*fault));
    while (!text.empty() && text.back() == '\0') text.pop_back();
    return DeviceEventReport{std::move(text), kind};
}

UkeyResult<void> cancel_wait_for_dev_event(const SkfDevice& table) {
    return check_skf_result(table.cancel_wait_for_dev_event());
}

UkeyResult<std::vector<std::string>> Drive::enum_devices(bool present) const { return enum_dev(*skf_device, present); }

}  // namespace vekta
