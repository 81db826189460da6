/*
 * Turns data records into JSON and wraps results in one envelope. The to_json overloads are found
 * by argument-dependent lookup when api_success constructs a Json from a record, so a new record
 * type needs its own overload in this namespace. Both outcomes of a handler end in
 * envelope_response: a success directly, an error after api_error_response has made an envelope of
 * it.
 */
#include "api_server/response.hpp"

namespace talv::api_server {

void to_json(Json& j, const VersionData& v) { j = Json{{"version", v.version}}; }
void to_json(Json& j, const PublicKeyData& v) { j = Json{{"publicKey", v.public_key}}; }
void to_json(Json& j, const SignatureData& v) { j = Json{{"signature", v.signature}}; }
void to_json(Json& j, const CsrData& v) { j = Json{{"csr", v.csr}}; }
void to_json(Json& j, const PlaintextData& v) { j = Json{{"plaintext", v.plaintext}}; }
void to_json(Json& j, const SuccessData& v) { j = Json{{"success", v.success}}; }

void to_json(Json& j, const CertDnData& v) {
    j = Json{{"commonName", v.common_name},   {"organization", v.organization},
             {"organizationUnit", v.organization_unit}, {"locality", v.locality},
             {"state", v.state},              {"country", v.country},
             {"emailAddress", v.email_address}};
}

void to_json(Json& j, const CertData& v) {
    // The nested dn goes through the CertDnData overload and becomes an object of its own.
    j = Json{{"cert", v.cert}, {"serialNumber", v.serial_number}, {"dn", v.dn},
             {"notBefore", v.not_before}, {"notAfter", v.not_after}};
}

void to_json(Json& j, const SoftIdentityItem& v) {
    j = Json{{"name", v.name},           {"alg", v.alg},
             {"cn", v.cn},               {"isRegistered", v.is_registered},
             {"createdAt", v.created_at}, {"updatedAt", v.updated_at}};
}

void to_json(Json& j, const DeviceInfo& v) { j = Json{{"vendor", v.vendor}, {"deviceName", v.device_name}}; }

std::string envelope_body(const ApiResponse& response) {
    Json j = Json::object();
    // Json is an ordered_json, so the order of these assignments is the order of the keys in the
    // answer.
    j["code"] = response.code;
    j["success"] = response.success;
    j["message"] = response.message;
    if (response.data) j["data"] = *response.data;
    if (response.error_code) j["errorCode"] = *response.error_code;
    return j.dump(-1, ' ', false, Json::error_handler_t::replace);
}

HttpResponse envelope_response(const ApiResponse& response) {
    HttpResponse http;
    http.status = static_cast<std::uint16_t>(response.code);
    http.set_header("Content-Type", "application/json");
    http.body = envelope_body(response);
    return http;
}

HttpResponse api_error_response(const ApiError& error) {
    auto parts = error_response(error);
    return envelope_response(
        ApiResponse{parts.status, false, std::move(parts.message), std::nullopt, std::move(parts.error_code)});
}

HttpResponse into_response(const ApiResult& result) {
    return result ? envelope_response(*result) : api_error_response(result.error());
}

}  // namespace talv::api_server
