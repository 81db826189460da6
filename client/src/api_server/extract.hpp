#pragma once
// Reading a route's input from the request: a JSON body or the query string. Every refusal is
// an ApiError (PARAM_INVALID with the refusal's status) and the handler is not run.

#include <cstdint>
#include <string>
#include <string_view>

#include <tl/expected.hpp>

#include "api_server/api_error.hpp"
#include "api_server/http_types.hpp"
#include "api_server/request_types.hpp"

namespace talv::api_server {

// The cap on a request body; a larger body is refused with 413 by the body extractor.
inline constexpr std::uint64_t kMaxBodyBytes = 64ull * 1024 * 1024;

// application/json (parameters allowed) or application/<anything>+json.
bool is_json_content_type(std::string_view content_type);

// Checks what comes before the body is read: content type (415) and size (413).
tl::expected<void, ApiError> check_json_body(const HttpRequest& request);

// The refusal of a body or query reader fault, with the framework's text around the description.
ApiError body_fault_error(const codec::ReadFault& fault);
ApiError query_fault_error(const codec::ReadFault& fault);

template <typename T>
tl::expected<T, ApiError> extract_json(const HttpRequest& request) {
    if (auto checked = check_json_body(request); !checked) return tl::unexpected(checked.error());
    static const RecordDescription<T> description;
    auto values = codec::read_json_record(request.body, description.shape());
    if (!values) return tl::unexpected(body_fault_error(values.error()));
    return record_from_values<T>(std::move(*values));
}

template <typename T>
tl::expected<T, ApiError> extract_query(const HttpRequest& request) {
    static const RecordDescription<T> description;
    auto values = read_query_record(request.query, description.shape());
    if (!values) return tl::unexpected(query_fault_error(values.error()));
    return record_from_values<T>(std::move(*values));
}

}  // namespace talv::api_server
