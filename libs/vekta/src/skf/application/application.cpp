/*
 * Wraps the driver calls that list, create, open, close and delete applications on a device. Names
 * and PINs are converted to CText before the driver is called, and the first that fails ends the
 * operation. Creating or opening yields an application handle, which the caller keeps and later
 * gives to close_application; deleting works by name instead.
 */
#include "vekta/skf/application.hpp"

#include "skf/conventions.hpp"

namespace vekta {

// read_name_list supplies the buffer and the size cell and turns the result into strings. The cast
// is needed because it works in bytes while the driver entry takes a char pointer.
UkeyResult<std::vector<std::string>> enum_application(const SkfApplication& table, DEVHANDLE device) {
    return skf::read_name_list([&](BYTE* buffer, ULONG* size) {
        return table.enum_application(device, reinterpret_cast<LPSTR>(buffer), size);
    });
}

UkeyResult<HAPPLICATION> create_application(const SkfApplication& table, DEVHANDLE device,
                                            std::string_view app_name, std::string_view admin_pin,
                                            std::uint32_t admin_pin_retry_count, std::string_view user_pin,
                                            std::uint32_t user_pin_retry_count, std::uint32_t create_file_rights) {
    auto name = skf::CText::from(app_name);
    if (!name) return tl::unexpected(std::move(name.error()));
    auto admin = skf::CText::from(admin_pin);
    if (!admin) return tl::unexpected(std::move(admin.error()));
    auto user = skf::CText::from(user_pin);
    if (!user) return tl::unexpected(std::move(user.error()));
    // Retry counts and file rights go to the driver as given; no range is checked here.
    return skf::read_handle([&](HANDLE* out) {
        return table.create_application(device, name->get(), admin->get(), admin_pin_retry_count, user->get(),
                                        user_pin_retry_count, create_file_rights, out);
    });
}

UkeyResult<void> delete_application(const SkfApplication& table, DEVHANDLE device, std::string_view app_name) {
    auto name = skf::CText::from(app_name);
    if (!name) return tl::unexpected(std::move(name.error()));
    return check_skf_result(table.delete_application(device, name->get()));
}

UkeyResult<HAPPLICATION> open_application(const SkfApplication& table, DEVHANDLE device, std::string_view app_name) {
    auto name = skf::CText::from(app_name);
    if (!name) return tl::unexpected(std::move(name.error()));
    // The name is converted outside the lambda, so its text outlives the driver call.
    return skf::read_handle([&](HANDLE* out) { return table.open_application(device, name->get(), out); });
}

UkeyResult<void> close_application(const SkfApplication& table, HAPPLICATION application) {
    return check_skf_result(table.close_application(application));
}

}  // namespace vekta
