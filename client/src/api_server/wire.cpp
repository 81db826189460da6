/*
 * Turns an HttpResponse into the bytes of an HTTP/1.x answer. serialize_response appends them by
 * hand to the caller's buffer, but first looks through the headers and passes the whole answer to
 * serialize_response_with_beast when one of them concerns framing or persistence.
 */
#include "api_server/wire.hpp"

#include <sstream>

#include <boost/beast/http/message.hpp>
#include <boost/beast/http/status.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>

namespace talv::api_server {
namespace {

namespace http = boost::beast::http;

// Headers whose value the serializer itself derives from the message: an answer carrying one is
// left to Beast, which merges them as it does.
bool derived_by_serializer(std::string_view name) {
    return equal_ignoring_case(name, "connection") || equal_ignoring_case(name, "content-length") ||
           equal_ignoring_case(name, "transfer-encoding");
}

}  // namespace

void serialize_response(const HttpResponse& response, unsigned version, bool head, bool keep_alive,
                        std::string& out) {
    // The whole list is checked before anything is written, so an answer comes from one of the two
    // writers, never from a mix.
    for (const auto& header : response.headers) {
        if (derived_by_serializer(header.first)) {
            return serialize_response_with_beast(response, version, head, keep_alive, out);
        }
    }
    const unsigned code = response.status;
    out.clear();
    out += "HTTP/";
    // The version is ten times the major plus the minor number: 11 becomes "1.1".
    out += static_cast<char>('0' + version / 10);
    out += '.';
    out += static_cast<char>('0' + version % 10);
    out += ' ';
    // Exactly three digits are written, 404 as '4', '0', '4', so the status must lie below 1000.
    out += static_cast<char>('0' + code / 100);
    out += static_cast<char>('0' + (code / 10) % 10);
    out += static_cast<char>('0' + code % 10);
    out += ' ';
    const auto reason = http::obsolete_reason(static_cast<http::status>(code));
    out.append(reason.data(), reason.size());
    out += "\r\n";
    for (const auto& [name, value] : response.headers) {
        out += name;
        out += ": ";
        out += trim_blanks(value);
        out += "\r\n";
    }
    // HTTP/1.1 connections persist by default and 1.0 ones close, so a Connection header is
    // written only to depart from that.
    if (version < 11) {
        if (keep_alive) out += "Connection: keep-alive\r\n";
    } else if (!keep_alive) {
        out += "Connection: close\r\n";
    }
    out += "Content-Length: ";
    out += std::to_string(response.body.size());
    out += "\r\n\r\n";
    // A HEAD answer still announced the full body's length above.
    if (!head) out += response.body;
}

void serialize_response_with_beast(const HttpResponse& response, unsigned version, bool head, bool keep_alive,
                                   std::string& out) {
    http::response<http::string_body> wire{static_cast<http::status>(response.status), version};
    for (const auto& [name, value] : response.headers) wire.set(name, value);
    if (!head) wire.body() = response.body;
    // Both calls come after the headers are set, so they have the last word on Connection and
    // Content-Length. The length is given explicitly because a HEAD answer's body was left empty.
    wire.keep_alive(keep_alive);
    wire.content_length(response.body.size());
    std::ostringstream bytes;
    bytes << wire;
    out = std::move(bytes).str();
}

}  // namespace talv::api_server
