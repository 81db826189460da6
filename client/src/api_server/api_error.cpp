/*
 * Builds API errors and turns them into the message, code and HTTP status of a response. Factories
 * set the kind and whatever that kind needs besides its message; error_response later reads the
 * kind to decide which of those fields count. Encoding parsing stands apart and reports plain
 * text, not an ApiError.
 */
#include "api_server/api_error.hpp"

#include <fmt/format.h>

namespace talv::api_server {

ApiError ApiError::param_invalid(std::string message) { return {ApiErrorKind::ParamInvalid, std::move(message)}; }

// The empty third field is the code, which this kind does not use; error_response takes only the
// status from the error.
ApiError ApiError::param_invalid_status(std::uint16_t status, std::string message) {
    return {ApiErrorKind::ParamInvalidStatus, std::move(message), {}, status};
}

ApiError ApiError::unauthorized(std::string message) { return {ApiErrorKind::Unauthorized, std::move(message)}; }

ApiError ApiError::identity_not_found() { return {ApiErrorKind::IdentityNotFound, "身份不存在"}; }

ApiError ApiError::device_not_found() { return {ApiErrorKind::DeviceNotFound, "设备不存在"}; }

ApiError ApiError::conflict(std::string message) { return {ApiErrorKind::Conflict, std::move(message)}; }

// Keeps the caller's code for the response, while the status is fixed at 500.
ApiError ApiError::pass_through(std::string code, std::string message) {
    return {ApiErrorKind::PassThrough, std::move(message), std::move(code)};
}

ApiError ApiError::internal(std::string message) { return {ApiErrorKind::Internal, std::move(message)}; }

ErrorResponseParts error_response(const ApiError& error) {
    switch (error.kind) {
        case ApiErrorKind::ParamInvalid: return {error.message, "PARAM_INVALID", 400};
        case ApiErrorKind::Unauthorized: return {error.message, "UNAUTHORIZED", 401};
        case ApiErrorKind::IdentityNotFound: return {error.message, "IDENTITY_NOT_FOUND", 404};
        case ApiErrorKind::DeviceNotFound: return {error.message, "DEVICE_NOT_FOUND", 404};
        case ApiErrorKind::Conflict: return {error.message, "CONFLICT", 409};
        case ApiErrorKind::PassThrough: return {error.message, error.code, 500};
        case ApiErrorKind::Internal: return {error.message, "INTERNAL", 500};
        case ApiErrorKind::ParamInvalidStatus: return {error.message, "PARAM_INVALID", error.status};
    }
    // Reached only if `kind` holds a value outside the cases above.
    return {error.message, "INTERNAL", 500};
}

std::string fmt_api_error(const ApiError& error) { return error.message; }

ApiError rejection_to_error(std::uint16_t status, std::string_view rejection) {
    return ApiError::param_invalid_status(status, fmt::format("请求参数解析失败: {}", rejection));
}

// No encoding given means DER. Matching is exact, so "PEM" or an empty text is refused.
tl::expected<OutputEncoding, std::string> parse_encoding(const std::optional<std::string>& text) {
    if (!text || *text == "der") return OutputEncoding::Der;
    if (*text == "pem") return OutputEncoding::Pem;
    return tl::unexpected(fmt::format("不支持的编码格式: {}", *text));
}

}  // namespace talv::api_server
