/*
 * Decides from a request's fields, the bound port and the scheme whether a connection may become a
 * WebSocket. The checks run in a fixed order and the first one that fails sets the status and
 * text: path, origin and host, method, upgrade headers, HTTP version. The helpers work on views
 * into the request's text and keep no state, so the verdict depends on the arguments alone.
 */
#include "ws_handler/upgrade.hpp"

#include <algorithm>
#include <cctype>
#include <optional>
#include <string>

namespace talv::server::ws_handler {
namespace {

bool iequals(std::string_view a, std::string_view b) {
    // The sizes are compared first because std::equal reads as many characters of b as a has. The
    // casts matter too: std::tolower is undefined for a negative char.
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
           });
}

std::string_view trim(std::string_view text) {
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
    return text;
}

// Whether the comma-separated list holds `token` (any letter case).
bool has_token(std::string_view list, std::string_view token) {
    while (!list.empty()) {
        const auto comma = list.find(',');
        // For "keep-alive, Upgrade" the first round compares "keep-alive", the second " Upgrade"
        // without its blank. With no comma left, substr(0, npos) takes the rest.
        if (iequals(trim(list.substr(0, comma)), token)) return true;
        if (comma == std::string_view::npos) break;
        list.remove_prefix(comma + 1);
    }
    return false;
}

asio_beast::UpgradeAnswer refuse(unsigned status, std::string body) { return {status, std::move(body)}; }

// The only Host header, when there is exactly one: a second could carry a foreign name past a check
// that reads one of them.
std::optional<std::string_view> single_host(const asio_beast::UpgradeRequest& request) {
    const auto count = std::ranges::count_if(request.headers, [](const auto& header) { return iequals(header.first, "Host"); });
    if (count != 1) return std::nullopt;
    return request.header("Host");
}

// 127.0.0.1 or localhost (any letter case), with the bound port, or bare on the scheme's default port.
bool is_own_host(std::string_view host, std::uint16_t bound_port, Scheme scheme) {
    const std::uint16_t default_port = scheme == Scheme::Wss ? 443 : 80;
    const std::string port = ":" + std::to_string(bound_port);
    // The colon is part of the suffix: with port 80 bound, "localhost:80" is cut to "localhost",
    // while "localhost:8080" keeps its port and fails the comparison below.
    if (host.ends_with(port)) {
        host.remove_suffix(port.size());
    } else if (bound_port != default_port) {
        return false;
    }
    return host == "127.0.0.1" || iequals(host, "localhost");
}

}  // namespace

asio_beast::UpgradeAnswer handle_ws_upgrade(const asio_beast::UpgradeRequest& request, std::uint16_t bound_port,
                                            Scheme scheme) {
    // Without a query, find gives npos and the whole target is the path; "/ws?a=1" also yields
    // "/ws".
    const std::string_view path = std::string_view(request.target).substr(0, request.target.find('?'));
    if (path != "/ws") return refuse(404, "not found");

    const auto host = single_host(request);
    const bool own_host = host && is_own_host(*host, bound_port, scheme);
    // An Origin header refuses the request whatever its value, even an empty one.
    if (request.header("Origin") || !own_host) return refuse(403, "forbidden: only the local client may connect");

    if (request.method != "GET") return refuse(405, "method not allowed");
    const auto connection = request.header("Connection");
    if (!connection || !has_token(*connection, "upgrade")) return refuse(400, "the Connection header does not ask for an upgrade");
    const auto upgrade = request.header("Upgrade");
    if (!upgrade || !iequals(trim(*upgrade), "websocket")) return refuse(400, "the Upgrade header does not name websocket");
    if (!request.header("Sec-WebSocket-Key")) return refuse(400, "the Sec-WebSocket-Key header is missing");
    const auto version = request.header("Sec-WebSocket-Version");
    if (!version || trim(*version) != "13") return refuse(400, "the Sec-WebSocket-Version header is not 13");
    if (request.version != 11) return refuse(426, "this connection cannot be taken over for a WebSocket");
    return {};
}

}  // namespace talv::server::ws_handler
