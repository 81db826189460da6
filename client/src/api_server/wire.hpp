#pragma once
// An answer's bytes on the wire, as Beast's serializer writes the same message: written into a
// buffer the connection keeps, so an answer costs no header allocations and goes out in one send.

#include <string>

#include "api_server/http_types.hpp"

namespace talv::api_server {

// The status line (the status's standard reason), the headers in order (their values trimmed of
// spaces and tabs), then Connection as `keep_alive` and `version` ask, Content-Length of the body,
// an empty line, and the body unless `head`. Replaces what `out` held.
void serialize_response(const HttpResponse& response, unsigned version, bool head, bool keep_alive,
                        std::string& out);

// The same through Beast's own message and serializer: what serialize_response leaves an answer
// to when it carries a Connection, Content-Length or Transfer-Encoding header of its own.
void serialize_response_with_beast(const HttpResponse& response, unsigned version, bool head, bool keep_alive,
                                   std::string& out);

}  // namespace talv::api_server
