#pragma once
// The router's own view of an HTTP exchange; the server translates to and from the wire.

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <platform/heap.hpp>

namespace talv::api_server {

// Whether two texts are the same but for letter case: header names, schemes, hosts.
bool equal_ignoring_case(std::string_view a, std::string_view b);
// `text` without spaces and tabs at either end, as a header value is read and written.
std::string_view trim_blanks(std::string_view text);

// A request's body: its large blocks go back to the system when they are freed.
using BodyText = std::basic_string<char, std::char_traits<char>, platform::PageAllocator<char>>;

struct HttpRequest {
    // The server's room for this request's bytes, held until the request (every copy of it) is gone;
    // first, so that it is given back after the bytes themselves.
    std::shared_ptr<const void> held_bytes;
    std::string method;  // as sent, e.g. "GET"
    std::string target;  // as sent: origin form (path with query) or absolute form
    std::string path;    // target up to the first '?', without scheme and authority
    // The authority of an absolute-form target ("http://127.0.0.1:10580/version"); none otherwise.
    std::optional<std::string> authority;
    std::string query;   // after the first '?', empty when there is none
    unsigned version = 11;
    std::vector<std::pair<std::string, std::string>> headers;  // names in lower case
    BodyText body;
    // The body went past the size cap and was not read; body extraction answers 413.
    bool body_too_large = false;
    // When the route's time limit ends the request; max while none applies.
    std::chrono::steady_clock::time_point deadline = std::chrono::steady_clock::time_point::max();

    // The first header of that (lower-case) name.
    std::optional<std::string_view> header(std::string_view name) const;
    std::size_t header_count(std::string_view name) const;
};

// Builds a request from a method and a target, splitting path and query; an absolute-form target
// (scheme "http", any letter case) gives its authority and is routed by its path.
HttpRequest make_request(std::string method, std::string target);

struct HttpResponse {
    std::uint16_t status = 200;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;

    // Replaces a header of that name (compared without letter case) or adds it.
    void set_header(std::string_view name, std::string value);
    std::optional<std::string_view> header(std::string_view name) const;
};

}  // namespace talv::api_server
