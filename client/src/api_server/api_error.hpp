#pragma once
// The error value of the local HTTP API: one kind per answer class, each with its message.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <tl/expected.hpp>

namespace talv::api_server {

enum class ApiErrorKind {
    ParamInvalid,        // 400
    Unauthorized,        // 401
    IdentityNotFound,    // 404
    DeviceNotFound,      // 404
    Conflict,            // 409
    PassThrough,         // 500, carries the sidecar's own code
    Internal,            // 500
    ParamInvalidStatus,  // carries its own status (extraction refusals, fallbacks)
};

struct ApiError {
    ApiErrorKind kind = ApiErrorKind::Internal;
    std::string message;
    std::string code;          // PassThrough only
    std::uint16_t status = 0;  // ParamInvalidStatus only

    static ApiError param_invalid(std::string message);
    static ApiError param_invalid_status(std::uint16_t status, std::string message);
    static ApiError unauthorized(std::string message);
    static ApiError identity_not_found();  // "身份不存在"
    static ApiError device_not_found();    // "设备不存在"
    static ApiError conflict(std::string message);
    static ApiError pass_through(std::string code, std::string message);
    static ApiError internal(std::string message);
};

struct ErrorResponseParts {
    std::string message;
    std::string error_code;
    std::uint16_t status;
};

// The envelope fields and HTTP status of an error; the error is left untouched.
ErrorResponseParts error_response(const ApiError& error);

// The text form of an error: its message alone.
std::string fmt_api_error(const ApiError& error);

// An extractor's refusal: PARAM_INVALID with the refusal's status and "请求参数解析失败: {}".
ApiError rejection_to_error(std::uint16_t status, std::string_view rejection);

enum class OutputEncoding { Der, Pem };

// Absent or "der" gives DER, "pem" gives PEM (exact, case-sensitive); anything else is refused
// with "不支持的编码格式: {}".
tl::expected<OutputEncoding, std::string> parse_encoding(const std::optional<std::string>& text);

// Wraps a failed step's text into INTERNAL with the route's prefix template ("SM2 签名失败: {}").
template <typename T>
tl::expected<T, ApiError> map_internal(tl::expected<T, std::string> result, std::string_view prefix_template);

}  // namespace talv::api_server

#include <fmt/format.h>

namespace talv::api_server {

template <typename T>
tl::expected<T, ApiError> map_internal(tl::expected<T, std::string> result, std::string_view prefix_template) {
    if (result) return std::move(*result);
    return tl::unexpected(ApiError::internal(fmt::format(fmt::runtime(prefix_template), result.error())));
}

}  // namespace talv::api_server
