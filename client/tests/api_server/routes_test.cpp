/*
 * Runs the application's real route table behind an in-process server and checks status codes,
 * headers and envelope text, mostly byte for byte. The fixture holds the link state that the
 * handlers read, so a test can put devices into it while the server is running and see them in the
 * next answer. No sidecar is connected, so requests are settled by record parsing, by the device
 * lookup or by the link's own "not connected" error.
 */
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "api_server/api_server.hpp"
#include "api_server/handlers/ukey.hpp"
#include "api_server/response.hpp"
#include "test_server.hpp"

namespace talv::api_server {
namespace {

using services::ws_client::DeviceKey;
using testing::TestClient;
using testing::TestServer;
using Headers = std::vector<std::pair<std::string, std::string>>;

const Headers kJson{{"Content-Type", "application/json"}};

class RoutesTest : public ::testing::Test {
protected:
    // Shared with the handlers through build_router. It must be declared before the server, whose
    // constructor calls the lambda below and reads this member.
    std::shared_ptr<services::ws_client::LinkState> link = services::ws_client::new_link_state();
    TestServer server{[this](std::uint16_t port) {
        // Only the port is given, so the remaining router settings keep their defaults, unlike the
        // shortened limits a timeout test would need.
        return build_router(link, state::new_pin_state(), services::ws_client::new_app_state(), RouterSettings{port});
    }};
    TestClient client{server.port()};
};

TEST_F(RoutesTest, VersionIsByteExact) {
    const auto response = client.send("GET", "/version");
    EXPECT_EQ(response.result_int(), 200);
    EXPECT_EQ(response.body(), R"({"code":200,"success":true,"message":"操作成功","data":{"version":"1.0.1"}})");
    EXPECT_EQ(response["Access-Control-Allow-Origin"], "*");
    EXPECT_EQ(response["Content-Type"], "application/json");
    EXPECT_EQ(client.send("HEAD", "/version").body(), "");
}

TEST_F(RoutesTest, EveryRouteIsRegisteredWithItsMethod) {
    struct Case {
        std::string_view path, method, allow;
    };
    const Case cases[] = {
        {"/soft/genkey", "POST", "POST"},     {"/soft/install-cert", "POST", "POST"},
        {"/soft/sign", "POST", "POST"},       {"/soft/csr", "POST", "POST"},
        {"/soft/delete", "DELETE", "DELETE"}, {"/ukey/genkey", "POST", "POST"},
        {"/ukey/install-cert", "POST", "POST"}, {"/ukey/sign", "POST", "POST"},
        {"/ukey/decrypt", "POST", "POST"},    {"/ukey/csr", "POST", "POST"},
        {"/version", "GET", "GET,HEAD"},      {"/soft/pubkey", "GET", "GET,HEAD"},
        {"/soft/cert", "GET", "GET,HEAD"},    {"/soft/list", "GET", "GET,HEAD"},
        {"/ukey/devices", "GET", "GET,HEAD"}, {"/ukey/pubkey", "GET", "GET,HEAD"},
        {"/ukey/cert", "GET", "GET,HEAD"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        // Probes with a method the path does not have: PATCH for the GET routes, GET for the POST
        // and DELETE ones. The Allow header of the 405 then reveals what was registered.
        const auto response = client.send(c.method == "GET" ? "PATCH" : "GET", c.path);
        EXPECT_EQ(response.result_int(), 405);
        EXPECT_EQ(response["Allow"], c.allow);
        // The route exists under its own method: whatever it answers, it is not a fallback.
        const auto own = client.send(c.method, c.path, "{}", kJson);
        // Device routes also answer 404 for an unknown device. The request names no device, so it
        // should fail on the missing field first and a 404 here would mean that the route is
        // absent.
        EXPECT_NE(own.result_int(), 404u);
        EXPECT_NE(own.result_int(), 405u);
    }
}

// Checks that each route parses into its own record by provoking an error that names one of its
// fields or its type. A missing field is reported at the closing brace: {"name":"a","alg":"b"} is
// 22 bytes long, hence column 22. Records may also come as arrays, matched by position, so the
// third element of ["d","x",1] is reported as signFlag.
TEST_F(RoutesTest, EachRecordRefusesThroughItsRoute) {
    struct Case {
        std::string_view method, target, body;
        unsigned status;
        std::string_view message;
    };
    const std::string data = "请求参数解析失败: JSON body does not fit the request record: ";
    const std::string query = "请求参数解析失败: query string does not fit the request record: ";
    const Case cases[] = {
        {"POST", "/soft/genkey", "{}", 422, "missing field `name` at line 1 column 2"},
        {"POST", "/soft/install-cert", R"({"name":"a","alg":"b"})", 422, "missing field `cert` at line 1 column 22"},
        {"POST", "/soft/sign", R"({"name":"a","data":"b"})", 422, "missing field `fmt` at line 1 column 23"},
        {"POST", "/soft/csr", R"({"name":"a"})", 422, "missing field `subject` at line 1 column 12"},
        {"POST", "/ukey/genkey", R"({"device":"d"})", 422, "missing field `alg` at line 1 column 14"},
        {"POST", "/ukey/install-cert", R"(["d","c"])", 422,
         "invalid length 2, expected struct UkeyInstallCertRequest with 6 elements at line 1 column 9"},
        {"POST", "/ukey/sign", R"("x")", 422, R"(invalid type: string "x", expected struct UkeySignRequest at line 1 column 1)"},
        {"POST", "/ukey/decrypt", R"(["d","x",1])", 422,
         "signFlag: invalid type: integer `1`, expected a boolean at line 1 column 10"},
        {"POST", "/ukey/csr", R"({"device":"d","subject":1})", 422,
         "subject: invalid type: integer `1`, expected a string at line 1 column 25"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.target);
        const auto response = client.send(c.method, c.target, std::string(c.body), kJson);
        EXPECT_EQ(response.result_int(), c.status);
        const auto envelope = Json::parse(response.body());
        // The expected text is built through Json because some messages contain quotes, as in
        // string "x", which have to be escaped the same way as in the answer.
        EXPECT_EQ(envelope.dump(), Json({{"code", c.status},
                                         {"success", false},
                                         {"message", data + std::string(c.message)},
                                         {"errorCode", "PARAM_INVALID"}})
                                       .dump());
        // Cut off in the middle and without a JSON content type.
        EXPECT_EQ(client.send(c.method, c.target, R"({"name":)", kJson).result_int(), 400);
        EXPECT_EQ(client.send(c.method, c.target, "{}").result_int(), 415);
    }
    // These routes read their record from the query string. A missing field there is 400, not 422,
    // and has no line or column; the unknown key "other" is not what gets reported.
    for (std::string_view target : {"/soft/delete", "/soft/pubkey", "/soft/cert", "/ukey/pubkey", "/ukey/cert"}) {
        SCOPED_TRACE(target);
        const auto method = target == "/soft/delete" ? "DELETE" : "GET";
        const auto key = target.starts_with("/ukey") ? "device" : "name";
        const auto response = client.send(method, std::string(target) + "?other=1");
        EXPECT_EQ(response.result_int(), 400);
        // The doubled braces are literal ones for fmt, leaving two placeholders: the message
        // prefix and the name of the missing field.
        EXPECT_EQ(response.body(), fmt::format(R"({{"code":400,"success":false,"message":"{}missing field `{}`","errorCode":"PARAM_INVALID"}})",
                                               query, key));
    }
}

TEST_F(RoutesTest, UkeyRoutesLookTheDeviceUp) {
    EXPECT_EQ(client.send("GET", "/ukey/devices").body(), R"({"code":200,"success":true,"message":"操作成功","data":[]})");
    const auto not_found = R"({"code":404,"success":false,"message":"设备不存在","errorCode":"DEVICE_NOT_FOUND"})";
    // The record is complete here, so parsing succeeds and the empty device list produces the 404.
    EXPECT_EQ(client.send("POST", "/ukey/sign", R"({"device":"A","data":"AA==","fmt":"x"})", kJson).body(), not_found);
    EXPECT_EQ(client.send("GET", "/ukey/cert?device=A").body(), not_found);

    // Two vendors share the name "A", so the lookup by name alone is ambiguous, and the list order
    // decides: the first entry, v1, is found.
    services::ws_client::store_device_list(*link, {DeviceKey{"v1", "A"}, DeviceKey{"v2", "A"}, DeviceKey{"v2", "B"}}, true);
    EXPECT_EQ(client.send("GET", "/ukey/devices").body(),
              R"({"code":200,"success":true,"message":"操作成功","data":[{"vendor":"v1","deviceName":"A"},)"
              R"({"vendor":"v2","deviceName":"A"},{"vendor":"v2","deviceName":"B"}]})");
    EXPECT_EQ(handlers::find_device(*link, "A"), (DeviceKey{"v1", "A"}));
    // Names are compared exactly, without folding case or trimming spaces. The %20A request below
    // confirms it over HTTP, since it decodes to " A" and finds nothing.
    EXPECT_FALSE(handlers::find_device(*link, "a"));
    EXPECT_FALSE(handlers::find_device(*link, " A"));
    EXPECT_EQ(client.send("GET", "/ukey/pubkey?device=%20A").body(), not_found);
    // A found device is asked for through the link, which has no sidecar connection here.
    EXPECT_EQ(client.send("GET", "/ukey/pubkey?device=B").body(),
              R"({"code":500,"success":false,"message":"WS 请求失败: 发送 WS 请求失败: WebSocket 未连接","errorCode":"INTERNAL"})");
}

TEST_F(RoutesTest, QueryValuesWithInvalidUtf8AreEchoedSafely) {
    // The byte 0xff never occurs in valid UTF-8, so it cannot go into JSON as it is. The answer
    // carries EF BF BD, the encoding of the replacement character U+FFFD, and the request still
    // succeeds.
    services::ws_client::store_device_list(*link, {DeviceKey{"v", "\xff"}}, true);
    const auto response = client.send("GET", "/ukey/devices");
    EXPECT_EQ(response.result_int(), 200);
    EXPECT_EQ(response.body(),
              "{\"code\":200,\"success\":true,\"message\":\"操作成功\",\"data\":[{\"vendor\":\"v\",\"deviceName\":\"\xEF\xBF\xBD\"}]}");
}

}  // namespace
}  // namespace talv::api_server
