/*
 * Reads typed values from a request's JSON params, answering a wrong shape with a null pointer, an
 * empty optional or an empty view. The readers rest on member(), which also copes with params that
 * are not an object. Returned pointers and views refer into the JSON itself and hold only while it
 * is unchanged.
 */
#include "device_ops/params.hpp"

namespace talv::server::device_ops {
namespace {

const nlohmann::json* member(const nlohmann::json& params, std::string_view name) {
    if (!params.is_object()) return nullptr;
    auto it = params.find(name);
    return it == params.end() ? nullptr : &*it;
}

}  // namespace

const std::string* text_param(const nlohmann::json& params, std::string_view name) {
    const auto* value = member(params, name);
    if (!value || !value->is_string() || value->get_ref<const std::string&>().empty()) return nullptr;
    return &value->get_ref<const std::string&>();
}

std::optional<std::uint32_t> u32_param(const nlohmann::json& params, std::string_view name) {
    const auto* value = member(params, name);
    if (!value) return std::nullopt;
    // Tested first because is_number_integer is also true for unsigned values, and a very large
    // one could turn negative as int64. The cast keeps the low bits: 4294967297 gives 1.
    if (value->is_number_unsigned()) return static_cast<std::uint32_t>(value->get<std::uint64_t>());
    if (value->is_number_integer()) {
        const auto number = value->get<std::int64_t>();
        if (number >= 0) return static_cast<std::uint32_t>(number);
    }
    return std::nullopt;
}

std::optional<bool> bool_param(const nlohmann::json& params, std::string_view name) {
    const auto* value = member(params, name);
    if (!value || !value->is_boolean()) return std::nullopt;
    return value->get<bool>();
}

std::string_view device_name_param(const nlohmann::json& params) {
    const auto* value = member(params, "device_name");
    return value && value->is_string() ? std::string_view(value->get_ref<const std::string&>()) : std::string_view();
}

std::optional<codec::SecretString> pin_param(const nlohmann::json& params, std::string_view name) {
    const auto* text = text_param(params, name);
    if (!text) return std::nullopt;
    // A separate copy: the original text stays in the params until wipe_pin_params runs.
    return codec::SecretString(std::string_view(*text));
}

void wipe_pin_params(nlohmann::json& params) noexcept {
    if (!params.is_object()) return;
    for (const auto key : kPinParamKeys) {
        auto it = params.find(key);
        if (it != params.end() && it->is_string()) codec::wipe(it->get_ref<std::string&>());
    }
}

}  // namespace talv::server::device_ops
