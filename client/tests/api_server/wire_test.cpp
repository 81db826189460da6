// An answer's bytes are those Beast's own message and serializer write for it.

#include <gtest/gtest.h>

#include "api_server/router.hpp"
#include "api_server/wire.hpp"

namespace talv::api_server {
namespace {

// Bytes from the Beast-backed writer serve as the expected value. A fresh string is passed on each
// call, so nothing from an earlier answer can end up in the expectation.
std::string beast_bytes(const HttpResponse& response, unsigned version, bool head, bool keep_alive) {
    std::string bytes;
    serialize_response_with_beast(response, version, head, keep_alive, bytes);
    return bytes;
}

// Headers stay a vector of pairs, so their order and exact spelling reach both writers unchanged.
HttpResponse answer(std::uint16_t status, std::vector<std::pair<std::string, std::string>> headers, std::string body) {
    HttpResponse response;
    response.status = status;
    response.headers = std::move(headers);
    response.body = std::move(body);
    return response;
}

TEST(Wire, AnswersAreWrittenAsBeastWritesThem) {
    const std::vector<std::pair<std::string, std::string>> envelope_headers = {
        {"Content-Type", "application/json"},
        {"Access-Control-Allow-Origin", "*"},
        {"Vary", "origin, access-control-request-method, access-control-request-headers"}};
    struct Case {
        const char* name;
        HttpResponse response;
    };
    // Each row goes through two versions, head on and off, and keep-alive on and off, so nine rows
    // make 72 comparisons. The last two rows carry headers a writer also has its own view of: the
    // length row claims 99 for a body of 4 bytes, and the result still has to equal Beast's.
    const Case cases[] = {
        {"success", answer(200, envelope_headers, R"({"code":200,"success":true,"message":"操作成功"})")},
        {"not found", route_not_found()},
        {"method", method_not_allowed("GET,HEAD")},
        {"too large", header_too_large()},
        {"time limit", answer(kTimeLimitStatus, {}, "")},
        {"unknown status", answer(299, {{"X-A", "b"}}, "x")},
        {"values with outer blanks", answer(500, {{"A", "  padded\t"}, {"B", ""}}, std::string(70000, 'z'))},
        {"own connection header", answer(200, {{"Connection", "upgrade"}, {"X", "y"}}, "body")},
        {"own length header", answer(200, {{"content-length", "99"}}, "body")},
    };
    // Starts non-empty and is reused by each comparison: a serialize_response that appended
    // instead of replacing would fail on the first one.
    std::string out = "left over";
    for (const auto& c : cases) {
        // Beast's numbering of versions: 10 is HTTP/1.0 and 11 is HTTP/1.1.
        for (const unsigned version : {10u, 11u}) {
            for (const bool head : {false, true}) {
                for (const bool keep_alive : {false, true}) {
                    SCOPED_TRACE(::testing::Message() << c.name << " HTTP/" << version << " head=" << head
                                                      << " keep_alive=" << keep_alive);
                    serialize_response(c.response, version, head, keep_alive, out);
                    EXPECT_EQ(out, beast_bytes(c.response, version, head, keep_alive));
                }
            }
        }
    }
}

}  // namespace
}  // namespace talv::api_server
