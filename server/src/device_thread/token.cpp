/*
 * Wraps the vendor library's function tables in calls that return either a value or a UkeyError.
 * Names going in pass through c_text, lists coming out through read_names and split_names, and
 * each library code through check_skf_result. Nothing is remembered between calls: handles are
 * returned bare, so the caller must keep each one and pass it to the matching close or disconnect
 * function.
 */
#include "device_thread/token.hpp"

#include <algorithm>
#include <cstring>

namespace talv::server::device_thread::token {
namespace {

// A name as the library takes it; a name holding a NUL would reach the library cut short.
vekta::UkeyResult<std::string> c_text(std::string_view text) {
    // The position counts from zero: "ab", a NUL and "c" are refused with position 2.
    if (const auto at = text.find('\0'); at != std::string_view::npos) {
        return tl::unexpected(vekta::UkeyError::invalid_parameter(
            "nul byte found in provided data at position: " + std::to_string(at)));
    }
    return std::string(text);
}

// Each NUL-ended run is one name; an empty run ends the list.
Names split_names(const std::string& buffer) {
    Names names;
    std::size_t at = 0;
    // For "A", NUL, "BB", NUL, NUL the first name ends at 1 and the scan goes on at 2; the second
    // ends at 4, and the NUL at 5 stops the loop.
    while (at < buffer.size() && buffer[at] != '\0') {
        // Without a closing NUL, find gives npos, which min cuts to the buffer's size: the last
        // run is still kept as a name, and the next start lies past the end, so the loop stops.
        const auto end = std::min(buffer.find('\0', at), buffer.size());
        names.push_back(buffer.substr(at, end - at));
        at = end + 1;
    }
    return names;
}

// A name list read in two calls: the size, then the list.
template <class Call>
vekta::UkeyResult<Names> read_names(Call&& call) {
    // The null buffer makes the first call a question for the size only; the same variable then
    // tells the second call how much room there is.
    ULONG size = 0;
    if (auto ok = vekta::check_skf_result(call(nullptr, &size)); !ok) return tl::unexpected(std::move(ok.error()));
    // Nothing to list is a success with no names, and the second call is skipped.
    if (size == 0) return Names{};
    // Filled with zeros, so if the second call writes a shorter list than announced, the unused
    // rest reads as the end of the list.
    std::string buffer(size, '\0');
    if (auto ok = vekta::check_skf_result(call(buffer.data(), &size)); !ok) return tl::unexpected(std::move(ok.error()));
    return split_names(buffer);
}

}  // namespace

vekta::UkeyResult<Names> enum_devices(const vekta::Drive& drive, bool present_only) {
    return read_names([&](char* buffer, ULONG* size) { return drive.skf_device->enum_dev(present_only ? 1 : 0, buffer, size); });
}

vekta::UkeyResult<DEVHANDLE> connect_dev(const vekta::Drive& drive, std::string_view device_name) {
    // The checked copy lives until the function returns, which keeps the NUL-terminated text valid
    // for the whole library call.
    auto name = c_text(device_name);
    if (!name) return tl::unexpected(std::move(name.error()));
    // Filled in by the library and handed out only when the call succeeded; on failure the caller
    // gets the error and no handle to close.
    DEVHANDLE device = nullptr;
    if (auto ok = vekta::check_skf_result(drive.skf_device->connect_dev(name->data(), &device)); !ok) {
        return tl::unexpected(std::move(ok.error()));
    }
    return device;
}

vekta::UkeyResult<void> disconnect_dev(const vekta::Drive& drive, DEVHANDLE device) {
    return vekta::check_skf_result(drive.skf_device->disconnect_dev(device));
}

vekta::UkeyResult<Names> enum_application(const vekta::Drive& drive, DEVHANDLE device) {
    return read_names([&](char* buffer, ULONG* size) { return drive.skf_application->enum_application(device, buffer, size); });
}

vekta::UkeyResult<HAPPLICATION> open_application(const vekta::Drive& drive, DEVHANDLE device, std::string_view name) {
    // As in connect_dev, a name with a NUL inside is refused before the library is called.
    auto text = c_text(name);
    if (!text) return tl::unexpected(std::move(text.error()));
    HAPPLICATION application = nullptr;
    if (auto ok = vekta::check_skf_result(drive.skf_application->open_application(device, text->data(), &application)); !ok) {
        return tl::unexpected(std::move(ok.error()));
    }
    return application;
}

vekta::UkeyResult<void> close_application(const vekta::Drive& drive, HAPPLICATION application) {
    return vekta::check_skf_result(drive.skf_application->close_application(application));
}

vekta::UkeyResult<Names> enum_container(const vekta::Drive& drive, HAPPLICATION application) {
    return read_names([&](char* buffer, ULONG* size) { return drive.skf_container->enum_container(application, buffer, size); });
}

vekta::UkeyResult<HCONTAINER> open_container(const vekta::Drive& drive, HAPPLICATION application, std::string_view name) {
    // A name with a NUL would otherwise open whichever container matches its first part.
    auto text = c_text(name);
    if (!text) return tl::unexpected(std::move(text.error()));
    HCONTAINER container = nullptr;
    if (auto ok = vekta::check_skf_result(drive.skf_container->open_container(application, text->data(), &container)); !ok) {
        return tl::unexpected(std::move(ok.error()));
    }
    return container;
}

vekta::UkeyResult<void> close_container(const vekta::Drive& drive, HCONTAINER container) {
    return vekta::check_skf_result(drive.skf_container->close_container(container));
}

}  // namespace talv::server::device_thread::token
