#pragma once
// The GUI's view of one PIN request: what kind it is, how to answer it, whether its requester still waits.
// Kept in one place so the reducer does not depend on how the request channel is built.

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include <tl/expected.hpp>

namespace talv::gui {

struct PinKindVerify {};
struct PinKindSet {
    std::string label;
};
struct PinKindUkey {
    std::string vendor;
    std::string device_name;
};
using PinRequestKind = std::variant<PinKindVerify, PinKindSet, PinKindUkey>;

// Runs on the entered PIN off the GUI thread; success, or the text to show in the window.
using PinVerifier = std::shared_ptr<const std::function<tl::expected<void, std::string>(std::string_view)>>;

// One-shot reply: a PIN, an empty answer (cancelled) or nothing at all (the sender dropped).
struct PinReplyState {
    std::mutex mutex;
    bool answered = false;
    bool sender_alive = true;
    bool receiver_alive = true;
    std::optional<std::string> value;
};

class PinReplySender {
public:
    explicit PinReplySender(std::shared_ptr<PinReplyState> state) : m_state(std::move(state)) {}
    PinReplySender(PinReplySender&&) noexcept = default;
    PinReplySender& operator=(PinReplySender&&) noexcept = default;
    ~PinReplySender();
    void send(std::optional<std::string> value);
    bool receiver_gone() const;

private:
    std::shared_ptr<PinReplyState> m_state;
};

struct PinRequest {
    PinRequestKind kind;
    PinVerifier verifier;
    PinReplySender reply;
};

inline bool is_set_kind(const PinRequest& r) { return std::holds_alternative<PinKindSet>(r.kind); }
inline std::string set_label(const PinRequest& r) {
    auto* s = std::get_if<PinKindSet>(&r.kind);
    return s ? s->label : std::string{};
}
inline void answer_request(PinRequest& r, std::optional<std::string> value) { r.reply.send(std::move(value)); }
inline bool requester_gone(const PinRequest& r) { return r.reply.receiver_gone(); }

}  // namespace talv::gui
