#pragma once
// The GUI's view of one PIN request: what kind it is, how to answer it, whether its requester still
// waits. Kept in one place so the update does not depend on how the request channel is built.

#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <variant>

#include "pin_dialog/pin_view.hpp"
#include "services/ws_client/app_state.hpp"
#include "services/ws_client/link_state.hpp"
#include "utils/display_text.hpp"
#include "utils/origin_text.hpp"
#include "utils/pin_channel.hpp"

namespace talv::gui {

using utils::PinRequest;
using utils::PinRequestKind;
using utils::PinVerifier;
using LinkState = services::ws_client::LinkState;
using AppState = services::ws_client::AppState;
using DeviceKey = services::ws_client::DeviceKey;

inline bool is_set_kind(const PinRequest& r) { return std::holds_alternative<utils::pin_kind::SetPin>(r.kind); }
// The label a set request shows, "「{name}」 ({alg})": the name a page chose set apart, and a long
// one shortened, so that the window lays out at once; the request itself keeps the whole label.
inline std::string shown_set_label(const PinRequest& r) {
    auto* s = std::get_if<utils::pin_kind::SetPin>(&r.kind);
    return s ? utils::quoted_label_name(s->label) : std::string{};
}
// Who asks, under the window's title: "来自 {origin} 的请求" with the page's origin as it sent it,
// split so that the window can set its registrable domain apart; "来自无法识别来源的网页（null）" for
// the opaque origin a sandboxed frame or a file page sends; "来自本机程序的请求" for a request
// without one, or "来自本客户端的 PIN 测试" for the main window's PIN test.
inline pin_dialog::OriginLine shown_origin_line(const PinRequest& r) {
    if (r.asker.kind == utils::PinAskerKind::ClientPinTest) return pin_dialog::OriginLine{"来自本客户端的 PIN 测试", {}, {}};
    if (!r.asker.origin) return pin_dialog::OriginLine{"来自本机程序的请求", {}, {}};
    if (*r.asker.origin == "null") return pin_dialog::OriginLine{"来自无法识别来源的网页（null）", {}, {}};
    return pin_dialog::OriginLine{"来自 ", utils::shown_origin(*r.asker.origin), " 的请求"};
}
// For what: "{operation}：{target}", the target "身份 「{name}」 ({alg})" (only "「{name}」 ({alg})"
// after "删除身份", which names it already) or "USB Key {device}", the name shortened; for one of
// several identities "{operation}：「{name}」 ({alg})（第 {i} 个，共 {n} 个）".
inline std::string shown_operation_line(const PinRequest& r) {
    std::string line(utils::operation_text(r.asker.operation));
    line += "：";
    if (const auto* ukey = std::get_if<utils::pin_kind::Ukey>(&r.kind)) {
        line += "USB Key " + utils::shown_name(ukey->device_name);
    } else {
        const auto* verify = std::get_if<utils::pin_kind::Verify>(&r.kind);
        const std::string label = verify ? utils::quoted_label_name(verify->label) : shown_set_label(r);
        if (const auto& position = r.asker.position; position && position->count > 1) {
            line += label + "（第 " + std::to_string(position->index) + " 个，共 " + std::to_string(position->count) + " 个）";
        } else if (r.asker.operation == utils::PinOperation::DeleteIdentity) {
            line += label;
        } else {
            line += "身份 " + label;
        }
    }
    // A device name's blanks at its start make one space with the one before it.
    return utils::collapse_blanks(line);
}
// The window's title: the act itself where it destroys something ("替换密钥", "删除身份"), else the
// mode's ("设置 PIN 码", "PIN 码验证").
inline std::string shown_title(const PinRequest& r) {
    switch (r.asker.operation) {
        case utils::PinOperation::ReplaceKey: return "替换密钥";
        case utils::PinOperation::DeleteIdentity: return "删除身份";
        default: break;
    }
    return is_set_kind(r) ? "设置 PIN 码" : "PIN 码验证";
}
// The confirm button's label: the act where it destroys something ("替换", "删除"), else "确认".
inline std::string shown_confirm_label(const PinRequest& r) {
    switch (r.asker.operation) {
        case utils::PinOperation::ReplaceKey: return "替换";
        case utils::PinOperation::DeleteIdentity: return "删除";
        default: break;
    }
    return "确认";
}
// What the operation destroys, when it destroys something; else empty.
inline std::string shown_warning_line(const PinRequest& r) { return std::string(utils::operation_warning(r.asker.operation)); }
// A PIN, or an empty answer (cancelled or refused).
inline void answer_request(PinRequest& r, std::optional<codec::SecretString> pin) { r.reply.send(std::move(pin)); }
// The requester no longer waits (its guard withdrew the request, e.g. when its HTTP request timed out).
inline bool requester_gone(const PinRequest& r) { return r.reply.is_closed(); }
// `gone` runs once, on the requester's thread, when it stops waiting (at once if it has), unless the
// request was answered or dropped first.
inline void on_requester_gone(PinRequest& r, std::function<void()> gone) { r.reply.on_receiver_closed(std::move(gone)); }

}  // namespace talv::gui
