/*
 * Checks a JSON request before its body is parsed, and turns reader faults into the API's
 * refusals. extract_json calls check_json_body first and body_fault_error only when parsing fails;
 * extract_query has no such check and uses query_fault_error alone.
 */
#include "api_server/extract.hpp"

#include <algorithm>
#include <cctype>

#include <fmt/format.h>

namespace talv::api_server {
namespace {

std::string lower_trimmed(std::string_view text) {
    std::string out(trim_blanks(text));
    // Taking unsigned char matters: std::tolower is undefined for a negative char.
    std::ranges::transform(out, out.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return out;
}

}  // namespace

bool is_json_content_type(std::string_view content_type) {
    // Without a ';' find gives npos and the whole text is taken. "Application/JSON; charset=utf-8"
    // becomes "application/json".
    const auto essence = lower_trimmed(content_type.substr(0, content_type.find(';')));
    if (essence == "application/json") return true;
    const std::string_view prefix = "application/";
    const std::string_view suffix = "+json";
    // The strict size test asks for something between the two: "application/+json" has exactly 12
    // + 5 characters and is refused.
    return essence.size() > prefix.size() + suffix.size() && essence.starts_with(prefix) && essence.ends_with(suffix) &&
           essence.find('/', prefix.size()) == std::string::npos;
}

tl::expected<void, ApiError> check_json_body(const HttpRequest& request) {
    const auto content_type = request.header("content-type");
    if (!content_type || !is_json_content_type(*content_type)) {
        return tl::unexpected(
            rejection_to_error(415, "request body needs a JSON content type (Content-Type: application/json)"));
    }
    // Tested after the content type, so a request wrong in both ways gets 415.
    if (request.body_too_large || request.body.size() > kMaxBodyBytes) {
        return tl::unexpected(
            rejection_to_error(413, fmt::format("request body exceeds the limit of {} bytes",
                                                kMaxBodyBytes)));
    }
    return {};
}

ApiError body_fault_error(const codec::ReadFault& fault) {
    if (fault.fault_class == codec::FaultClass::Syntax) {
        return rejection_to_error(400, fmt::format("request body is not valid JSON: {}", fault.description));
    }
    return rejection_to_error(
        422, fmt::format("JSON body does not fit the request record: {}", fault.description));
}

ApiError query_fault_error(const codec::ReadFault& fault) {
    return rejection_to_error(400, fmt::format("query string does not fit the request record: {}", fault.description));
}

}  // namespace talv::api_server
