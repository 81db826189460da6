#pragma once
// Calls through a driver's application table (SkfApplication). Names and PINs travel as NUL-terminated
// copies (a text holding a NUL is refused before the call; PIN copies are wiped afterwards). The caller
// owns every handle returned and closes it.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "vekta/errors.hpp"
#include "vekta/skf_abi.h"
#include "vekta/tables.hpp"

namespace vekta {

UkeyResult<std::vector<std::string>> enum_application(const SkfApplication& table, DEVHANDLE device);
UkeyResult<HAPPLICATION> create_application(const SkfApplication& table, DEVHANDLE device,
                                            std::string_view app_name, std::string_view admin_pin,
                                            std::uint32_t admin_pin_retry_count, std::string_view user_pin,
                                            std::uint32_t user_pin_retry_count, std::uint32_t create_file_rights);
UkeyResult<void> delete_application(const SkfApplication& table, DEVHANDLE device, std::string_view app_name);
UkeyResult<HAPPLICATION> open_application(const SkfApplication& table, DEVHANDLE device, std::string_view app_name);
UkeyResult<void> close_application(const SkfApplication& table, HAPPLICATION application);

}  // namespace vekta
