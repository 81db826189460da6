#pragma once
// The vendor-library calls a device session makes, on the Drive's tables: connecting the token,
// listing and opening its applications and containers, and closing all of them again. Each returns
// its result or the library's UkeyError.

#include <string>
#include <string_view>
#include <vector>

#include "vekta/drive.hpp"
#include "vekta/errors.hpp"

namespace talv::server::device_thread::token {

using Names = std::vector<std::string>;

// The vendor's devices, present ones only when `present_only`, in the library's order.
vekta::UkeyResult<Names> enum_devices(const vekta::Drive& drive, bool present_only);

vekta::UkeyResult<DEVHANDLE> connect_dev(const vekta::Drive& drive, std::string_view device_name);
vekta::UkeyResult<void> disconnect_dev(const vekta::Drive& drive, DEVHANDLE device);

vekta::UkeyResult<Names> enum_application(const vekta::Drive& drive, DEVHANDLE device);
vekta::UkeyResult<HAPPLICATION> open_application(const vekta::Drive& drive, DEVHANDLE device, std::string_view name);
vekta::UkeyResult<void> close_application(const vekta::Drive& drive, HAPPLICATION application);

vekta::UkeyResult<Names> enum_container(const vekta::Drive& drive, HAPPLICATION application);
vekta::UkeyResult<HCONTAINER> open_container(const vekta::Drive& drive, HAPPLICATION application, std::string_view name);
vekta::UkeyResult<void> close_container(const vekta::Drive& drive, HCONTAINER container);

}  // namespace talv::server::device_thread::token
