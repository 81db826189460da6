#pragma once
// Reading a device operation's parameters. A required text is missing when it is absent, not a
// JSON string, or empty; a number counts only as a non-negative JSON integer, and a vendor library
// gets its low 32 bits.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <codec/secret.hpp>
#include <nlohmann/json.hpp>

namespace talv::server::device_ops {

// The member `name` when it is a non-empty string (`params` not an object: none).
const std::string* text_param(const nlohmann::json& params, std::string_view name);

// The low 32 bits of the member `name` when it is a non-negative integer.
std::optional<std::uint32_t> u32_param(const nlohmann::json& params, std::string_view name);

// The member `name` when it is a JSON boolean.
std::optional<bool> bool_param(const nlohmann::json& params, std::string_view name);

// The request's `device_name` when it is a string, else empty: what failure lines show.
std::string_view device_name_param(const nlohmann::json& params);

// The PIN parameters, hidden in the request log and wiped after their operation.
inline constexpr std::array<std::string_view, 5> kPinParamKeys = {"pin", "old_pin", "new_pin", "admin_pin", "new_user_pin"};

// A copy of the PIN `name` (a non-empty string), wiped when released.
std::optional<codec::SecretString> pin_param(const nlohmann::json& params, std::string_view name);

// Overwrites, in place, the PIN values a request carried ("pin", "old_pin", "new_pin",
// "admin_pin", "new_user_pin" at the top level), so the command holds no PIN once answered.
void wipe_pin_params(nlohmann::json& params) noexcept;

}  // namespace talv::server::device_ops
