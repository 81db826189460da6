#pragma once
// The PIN test's road to the HTTP API's PIN guards, kept in one place.

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "gui/pin_request_link.hpp"

namespace talv::pin_dialog {

// Forgets every UKey PIN verification of the client.
void clear_all_ukey_verifications(gui::LinkState& link);
// The UKey guard for `device`: nothing once the PIN is verified, else the guard's error text.
boost::asio::awaitable<std::optional<std::string>> guard_ukey_pin(std::shared_ptr<gui::LinkState> link,
                                                                  std::shared_ptr<gui::AppState> app,
                                                                  gui::DeviceKey device);
boost::asio::awaitable<void> forget_cached_pin(gui::LinkState& link, std::string_view name, std::string_view alg);
// The soft guard without a sealed key: asks for a new PIN and caches it; else the guard's error text.
boost::asio::awaitable<std::optional<std::string>> ensure_soft_pin(std::shared_ptr<gui::LinkState> link,
                                                                   std::string_view name, std::string_view alg);

}  // namespace talv::pin_dialog
