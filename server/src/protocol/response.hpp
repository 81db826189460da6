#pragma once
// The three constructors every reply is built with; they keep WsResponse's invariant
// (data exactly on success, error exactly on failure).

#include <string_view>

#include "protocol/messages.hpp"

namespace talv::server::protocol {

protocol::WsResponse make_success_response(std::string_view id, std::string_view op, nlohmann::json data);
// For open_application and open_container: the reply also moves the connection's current names.
protocol::WsResponse make_success_response_with_update(std::string_view id, std::string_view op, nlohmann::json data,
                                                       protocol::ContextUpdate update);
protocol::WsResponse make_error_response(std::string_view id, std::string_view op, protocol::WsErrorDetail error);

// An error detail without details.
protocol::WsErrorDetail error_detail(std::string_view code, std::string message);

}  // namespace talv::server::protocol
