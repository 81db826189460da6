#pragma once
// The GUI's view of one PIN request: what kind it is, how to answer it, whether its requester still
// waits. Kept in one place so the update does not depend on how the request channel is built.

#include <optional>
#include <string>
#include <utility>
#include <variant>

#include "services/ws_client/app_state.hpp"
#include "services/ws_client/link_state.hpp"
#include "utils/display_text.hpp"
#include "utils/pin_channel.hpp"

namespace talv::gui {

using utils::PinRequest;
using utils::PinRequestKind;
using utils::PinVerifier;
using LinkState = services::ws_client::LinkState;
using AppState = services::ws_client::AppState;
using DeviceKey = services::ws_client::DeviceKey;

inline bool is_set_kind(const PinRequest& r) { return std::holds_alternative<utils::pin_kind::SetPin>(r.kind); }
// The label a set request shows: a long identity name is shortened there, so that the window lays
// out at once; the request itself keeps the whole label.
inline std::string shown_set_label(const PinRequest& r) {
    auto* s = std::get_if<utils::pin_kind::SetPin>(&r.kind);
    return s ? utils::shorten_label_name(s->label) : std::string{};
}
// A PIN, or an empty answer (cancelled or refused).
inline void answer_request(PinRequest& r, std::optional<codec::SecretString> pin) { r.reply.send(std::move(pin)); }
// The requester no longer waits (its guard withdrew the request, e.g. when its HTTP request timed out).
inline bool requester_gone(const PinRequest& r) { return r.reply.is_closed(); }

}  // namespace talv::gui
