/*
 * Has the sidecar verify a USB key's PIN and turns a refusal into text for the user.
 * request_verify_pin builds the parameters, sends them and awaits the reply; only a reply that is
 * not ok goes through map_ukey_pin_error, while a request that failed keeps the error it came
 * with.
 */
#include "api_server/ukey_pin.hpp"

#include <fmt/format.h>

#include "services/ws_client/request.hpp"

namespace talv::api_server {

std::string map_ukey_pin_error(const std::optional<services::ws_client::WsErrorDetail>& error) {
    if (!error) return "UKey PIN 验证失败";
    constexpr std::string_view kLocked = "PIN 已锁定，请联系管理员解锁";
    // Codes are matched as substrings, so a longer code that contains the word counts too.
    if (error->code.find("PIN_INCORRECT") != std::string::npos) {
        // Stays empty when the details are missing or the count is negative or no integer. Empty
        // and 0 part ways below: a known 0 gives the locked text, an unknown count is printed as
        // 0.
        std::optional<std::uint64_t> retries;
        if (error->details && error->details->is_object()) {
            const auto found = error->details->find("remaining_retries");
            // nlohmann::json keeps signed and unsigned integers as separate types, so a count
            // stored as signed needs the second branch.
            if (found != error->details->end() && found->is_number_unsigned()) {
                retries = found->get<std::uint64_t>();
            } else if (found != error->details->end() && found->is_number_integer() && found->get<std::int64_t>() >= 0) {
                retries = static_cast<std::uint64_t>(found->get<std::int64_t>());
            }
        }
        // The wrong PIN that used the last retry locked the key: said now, not at the next try.
        if (retries == 0u) return std::string(kLocked);
        return fmt::format("PIN 码错误，剩余重试次数：{}", retries.value_or(0));
    }
    if (error->code.find("PIN_LOCKED") != std::string::npos) return std::string(kLocked);
    return error->message;
}

boost::asio::awaitable<tl::expected<void, std::string>> request_verify_pin(services::ws_client::WsClient app,
                                                                           std::string vendor,
                                                                           std::string device_name,
                                                                           codec::SecretString pin) {
    // "pin" starts as an empty string value because get_ref below throws unless the value already
    // is a string.
    nlohmann::json params = {{"vendor", std::move(vendor)},
                             {"device_name", std::move(device_name)},
                             {"pin_type", "user"},
                             {"pin", nlohmann::json::string_t()}};
    // Written straight into its place: no temporary text holds the PIN. ws_request wipes it.
    params["pin"].get_ref<std::string&>().assign(pin.view());
    auto request = services::ws_client::ws_request(app, "verify_pin", std::move(params),
                                                  services::ws_client::kSidecarOperationLimitSecs);
    auto reply = co_await std::move(request);
    if (!reply) co_return tl::unexpected(std::move(reply.error()));
    if (!reply->ok) co_return tl::unexpected(map_ukey_pin_error(reply->error));
    co_return tl::expected<void, std::string>{};
}

}  // namespace talv::api_server
