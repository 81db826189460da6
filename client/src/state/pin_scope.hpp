#pragma once
// Whose PINs a cached PIN or a verified USB key are. A request's scope is its page's origin (its
// Origin header exactly as sent), or the one scope of the requests that sent none (the programs on
// this machine); what a page's PIN unlocked unlocks nothing for another origin. A scope that keeps
// nothing has every one of its requests ask: the opaque origin "null", a request that sent more
// than one Origin value, and the client's own PIN test.

#include <optional>
#include <string_view>

namespace talv::state {

class PinScope {
public:
    // The requests without an Origin: the programs on this machine, which share this one.
    static PinScope local_programs() { return PinScope(Kind::LocalPrograms, {}); }
    // The page of that Origin value, exactly as sent; the opaque origin "null" keeps nothing.
    static PinScope of_origin(std::string_view origin) {
        return PinScope(origin == "null" ? Kind::KeepsNothing : Kind::Page, origin);
    }
    // A request named by `origin` (as its window shows it) that keeps nothing, such as one that sent
    // several Origin values: no one page stands behind them.
    static PinScope keeps_nothing(std::string_view origin) { return PinScope(Kind::KeepsNothing, origin); }
    // The main window's PIN test, the client's own request: keeps nothing, and its window says so.
    static PinScope client_test() { return PinScope(Kind::ClientTest, {}); }

    // Whether what is typed in this scope is kept for its later requests.
    bool keeps() const { return m_kind == Kind::LocalPrograms || m_kind == Kind::Page; }
    // The origin as sent, which the scope is kept under and its window names; none for the local
    // programs and the client's test.
    std::optional<std::string_view> origin() const { return m_origin; }
    bool is_client_test() const { return m_kind == Kind::ClientTest; }

private:
    enum class Kind { LocalPrograms, Page, KeepsNothing, ClientTest };
    PinScope(Kind kind, std::optional<std::string_view> origin) : m_kind(kind), m_origin(origin) {}

    Kind m_kind;
    std::optional<std::string_view> m_origin;  // a view: the request that holds the text outlives the scope
};

}  // namespace talv::state
