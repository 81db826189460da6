/*
 * Splits a request target into authority, path and query, and looks up headers by name without
 * regard to letter case. Both message types search through find_header, so they share one rule:
 * the first match wins.
 */
#include "api_server/http_types.hpp"

#include <algorithm>
#include <cctype>

namespace talv::api_server {

// The parameters are unsigned char because std::tolower is undefined for the negative values a
// plain char can hold. Texts of different length are unequal.
bool equal_ignoring_case(std::string_view a, std::string_view b) {
    return std::ranges::equal(a, b, [](unsigned char x, unsigned char y) { return std::tolower(x) == std::tolower(y); });
}

// The result is a view into the caller's text, which must outlive it; line breaks are kept.
std::string_view trim_blanks(std::string_view text) {
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
    return text;
}

namespace {

template <typename Headers>
std::optional<std::string_view> find_header(const Headers& headers, std::string_view name) {
    for (const auto& [key, value] : headers) {
        if (equal_ignoring_case(key, name)) return std::string_view(value);
    }
    return std::nullopt;
}

}  // namespace

std::optional<std::string_view> HttpRequest::header(std::string_view name) const { return find_header(headers, name); }

std::size_t HttpRequest::header_count(std::string_view name) const {
    return static_cast<std::size_t>(
        std::ranges::count_if(headers, [&](const auto& header) { return equal_ignoring_case(header.first, name); }));
}

HttpRequest make_request(std::string method, std::string target) {
    HttpRequest request;
    request.method = std::move(method);
    request.target = std::move(target);
    // Views the member, since the parameter has been moved from.
    std::string_view rest = request.target;
    constexpr std::string_view kScheme = "http://";
    if (rest.size() >= kScheme.size() && equal_ignoring_case(rest.substr(0, kScheme.size()), kScheme)) {
        rest.remove_prefix(kScheme.size());
        const auto end = std::min(rest.find_first_of("/?"), rest.size());
        request.authority = std::string(rest.substr(0, end));
        rest.remove_prefix(end);
        // "http://host?q" names the root, as "http://host" does.
        request.path = "/";
    }
    const auto question = rest.find('?');
    // Without a question mark the count is npos and the whole rest becomes the path.
    if (!rest.empty() && rest.front() != '?') request.path = std::string(rest.substr(0, question));
    if (question != std::string_view::npos) request.query = std::string(rest.substr(question + 1));
    return request;
}

void HttpResponse::set_header(std::string_view name, std::string value) {
    for (auto& [key, existing] : headers) {
        if (equal_ignoring_case(key, name)) {
            // Keeps the position and the spelling of the existing name.
            existing = std::move(value);
            return;
        }
    }
    headers.emplace_back(std::string(name), std::move(value));
}

std::optional<std::string_view> HttpResponse::header(std::string_view name) const { return find_header(headers, name); }

}  // namespace talv::api_server
