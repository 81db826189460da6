/*
 * Builds replies so that ok, data and error agree: success sets data alone, failure sets error
 * alone. The variant with an update starts from a plain success reply, so both kinds of success
 * look the same to the client.
 */
#include "protocol/response.hpp"

namespace talv::server::protocol {

protocol::WsResponse make_success_response(std::string_view id, std::string_view op, nlohmann::json data) {
    return protocol::WsResponse{std::string(id), std::string(op), true, std::move(data), std::nullopt, std::nullopt};
}

protocol::WsResponse make_success_response_with_update(std::string_view id, std::string_view op, nlohmann::json data,
                                                       protocol::ContextUpdate update) {
    auto response = make_success_response(id, op, std::move(data));
    // Travels beside the data for the connection's own use; the serializer does not write it.
    response.context_update = std::move(update);
    return response;
}

protocol::WsResponse make_error_response(std::string_view id, std::string_view op, protocol::WsErrorDetail error) {
    return protocol::WsResponse{std::string(id), std::string(op), false, std::nullopt, std::move(error), std::nullopt};
}

protocol::WsErrorDetail error_detail(std::string_view code, std::string message) {
    return protocol::WsErrorDetail{std::string(code), std::move(message), std::nullopt};
}

}  // namespace talv::server::protocol
