#pragma once
// The response envelope every route answers with, and the data records of successful routes.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>
#include <tl/expected.hpp>

#include "api_server/api_error.hpp"
#include "api_server/http_types.hpp"

namespace talv::api_server {

using Json = nlohmann::ordered_json;

struct VersionData { std::string version; };
struct PublicKeyData { std::string public_key; };
struct SignatureData { std::string signature; };
struct CsrData { std::string csr; };
struct PlaintextData { std::string plaintext; };
struct SuccessData { bool success = true; };
struct CertDnData {
    std::string common_name, organization, organization_unit, locality, state, country, email_address;
};
struct CertData {
    std::string cert, serial_number;
    CertDnData dn;
    std::string not_before, not_after;
};
struct SoftIdentityItem {
    std::string name, alg, cn;
    bool is_registered = false;
    std::int64_t created_at = 0, updated_at = 0;
};
struct DeviceInfo { std::string vendor, device_name; };

void to_json(Json& j, const VersionData& v);
void to_json(Json& j, const PublicKeyData& v);
void to_json(Json& j, const SignatureData& v);
void to_json(Json& j, const CsrData& v);
void to_json(Json& j, const PlaintextData& v);
void to_json(Json& j, const SuccessData& v);
void to_json(Json& j, const CertDnData& v);
void to_json(Json& j, const CertData& v);
void to_json(Json& j, const SoftIdentityItem& v);
void to_json(Json& j, const DeviceInfo& v);

// Fields in the order they are written; `data` and `error_code` are left out when absent.
struct ApiResponse {
    std::uint32_t code = 200;
    bool success = true;
    std::string message;
    std::optional<Json> data;
    std::optional<std::string> error_code;
};

// A handler's result: a success envelope, or the error that becomes the answer.
using ApiResult = tl::expected<ApiResponse, ApiError>;

// code 200, "操作成功", the record as `data`.
template <typename T>
ApiResponse api_success(const T& data) {
    return ApiResponse{200, true, "操作成功", Json(data), std::nullopt};
}

// Compact UTF-8 JSON; bytes that are not UTF-8 are replaced instead of failing the answer.
std::string envelope_body(const ApiResponse& response);

// The envelope as an HTTP answer: status = code, JSON content type.
HttpResponse envelope_response(const ApiResponse& response);

// The error envelope {code, success: false, message, errorCode} with the error's status.
HttpResponse api_error_response(const ApiError& error);

HttpResponse into_response(const ApiResult& result);

}  // namespace talv::api_server
