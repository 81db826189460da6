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
// Who asks, under the window's title: "来自 {origin} 的请求" with the page's origin as it sent it
// (shortened and neutralised like a name), or "来自本机程序的请求" for a request without one.
inline std::string shown_origin_line(const PinRequest& r) {
    if (!r.asker.origin) return "来自本机程序的请求";
    return "来自 " + utils::shown_name(*r.asker.origin) + " 的请求";
}
// For what: "{operation}：{target}", the target "身份 {name} ({alg})" or "USB Key {device}", the
// name shortened.
inline std::string shown_operation_line(const PinRequest& r) {
    std::string line(utils::operation_text(r.asker.operation));
    line += "：";
    if (const auto* ukey = std::get_if<utils::pin_kind::Ukey>(&r.kind)) {
        line += "USB Key " + utils::shown_name(ukey->device_name);
    } else if (const auto* verify = std::get_if<utils::pin_kind::Verify>(&r.kind)) {
        line += "身份 " + utils::shorten_label_name(verify->label);
    } else {
        line += "身份 " + shown_set_label(r);
    }
    return line;
}
// A PIN, or an empty answer (cancelled or refused).
inline void answer_request(PinRequest& r, std::optional<codec::SecretString> pin) { r.reply.send(std::move(pin)); }
// The requester no longer waits (its guard withdrew the request, e.g. when its HTTP request timed out).
inline bool requester_gone(const PinRequest& r) { return r.reply.is_closed(); }

}  // namespace talv::gui
