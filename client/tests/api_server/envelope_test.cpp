/*
 * Pins the exact JSON text and HTTP status that API results turn into. A success value goes
 * through api_success and then envelope_response or envelope_body, while an ApiError goes through
 * api_error_response. Bodies are compared as whole strings, so a renamed, reordered or added key
 * fails a test. The last tests cover two helpers that return expected values: parse_encoding and
 * map_internal.
 */
#include <gtest/gtest.h>

#include "api_server/api_error.hpp"
#include "api_server/response.hpp"

namespace talv::api_server {
namespace {

// The body repeats the HTTP status as "code" and has no "errorCode" key. An empty device list must
// still be written as [], not null or a missing key.
TEST(Envelope, SuccessHasDataAndNoErrorCode) {
    const auto http = envelope_response(api_success(VersionData{"1.0.1"}));
    EXPECT_EQ(http.status, 200);
    EXPECT_EQ(http.header("content-type"), "application/json");
    EXPECT_EQ(http.body, R"({"code":200,"success":true,"message":"操作成功","data":{"version":"1.0.1"}})");
    EXPECT_EQ(envelope_body(api_success(SuccessData{})), R"({"code":200,"success":true,"message":"操作成功","data":{"success":true}})");
    EXPECT_EQ(envelope_body(api_success(std::vector<DeviceInfo>{})), R"({"code":200,"success":true,"message":"操作成功","data":[]})");
}

TEST(Envelope, ErrorKindsMapToCodesAndStatuses) {
    struct Case {
        ApiError error;
        std::uint16_t status;
        std::string_view body;
    };
    // pass_through keeps the caller's own code, here PIN_LOCKED, under status 500.
    // param_invalid_status changes only the status: 415 still reports PARAM_INVALID.
    const Case cases[] = {
        {ApiError::param_invalid("坏"), 400, R"({"code":400,"success":false,"message":"坏","errorCode":"PARAM_INVALID"})"},
        {ApiError::unauthorized("用户取消"), 401, R"({"code":401,"success":false,"message":"用户取消","errorCode":"UNAUTHORIZED"})"},
        {ApiError::identity_not_found(), 404,
         R"({"code":404,"success":false,"message":"身份不存在","errorCode":"IDENTITY_NOT_FOUND"})"},
        {ApiError::device_not_found(), 404,
         R"({"code":404,"success":false,"message":"设备不存在","errorCode":"DEVICE_NOT_FOUND"})"},
        {ApiError::conflict("冲突"), 409, R"({"code":409,"success":false,"message":"冲突","errorCode":"CONFLICT"})"},
        {ApiError::pass_through("PIN_LOCKED", "PIN 已锁定"), 500,
         R"({"code":500,"success":false,"message":"PIN 已锁定","errorCode":"PIN_LOCKED"})"},
        {ApiError::internal("x"), 500, R"({"code":500,"success":false,"message":"x","errorCode":"INTERNAL"})"},
        {ApiError::param_invalid_status(415, "y"), 415, R"({"code":415,"success":false,"message":"y","errorCode":"PARAM_INVALID"})"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.body);
        const auto http = api_error_response(c.error);
        EXPECT_EQ(http.status, c.status);
        EXPECT_EQ(http.body, c.body);
        // The formatted text is the bare message, with no code or status added.
        EXPECT_EQ(fmt_api_error(c.error), c.error.message);
    }
}

TEST(Envelope, InvalidUtf8IsReplacedNotThrown) {
    // The bytes ff and fe can never occur in UTF-8. Each becomes its own U+FFFD (EF BF BD), so two
    // bad bytes give six bytes out and the valid text before them survives.
    const auto http = api_error_response(ApiError::param_invalid("名称 \xff\xfe"));
    EXPECT_EQ(http.body, "{\"code\":400,\"success\":false,\"message\":\"名称 \xEF\xBF\xBD\xEF\xBF\xBD\",\"errorCode\":\"PARAM_INVALID\"}");
}

TEST(Envelope, RecordsKeepKeyOrder) {
    // The values all differ, so two swapped fields would show up in the dump.
    CertData cert{"c", "01", {"cn", "o", "ou", "l", "st", "CN", "e@x"}, "nb", "na"};
    EXPECT_EQ(Json(cert).dump(),
              R"({"cert":"c","serialNumber":"01","dn":{"commonName":"cn","organization":"o","organizationUnit":"ou",)"
              R"("locality":"l","state":"st","country":"CN","emailAddress":"e@x"},"notBefore":"nb","notAfter":"na"})");
    // The -2 checks that a negative time keeps its sign.
    EXPECT_EQ(Json(SoftIdentityItem{"n", "sm2", "cn", true, 1, -2}).dump(),
              R"({"name":"n","alg":"sm2","cn":"cn","isRegistered":true,"createdAt":1,"updatedAt":-2})");
    EXPECT_EQ(Json(DeviceInfo{"v", "d"}).dump(), R"({"vendor":"v","deviceName":"d"})");
}

TEST(Encoding, ParsesExactNames) {
    EXPECT_EQ(parse_encoding(std::nullopt), OutputEncoding::Der);
    EXPECT_EQ(parse_encoding("der"), OutputEncoding::Der);
    EXPECT_EQ(parse_encoding("pem"), OutputEncoding::Pem);
    // Names match by case and are not trimmed; the error repeats the rejected input.
    for (std::string_view bad : {"PEM", "DER", "Pem", " der", ""}) {
        SCOPED_TRACE(bad);
        EXPECT_EQ(parse_encoding(std::string(bad)).error(), "不支持的编码格式: " + std::string(bad));
    }
}

TEST(Encoding, MapInternalWrapsTheStepText) {
    tl::expected<int, std::string> failed = tl::unexpected(std::string("坏 key"));
    // The {} in the step text is filled with the original error, whatever its wording.
    const auto error = map_internal(failed, "SM2 签名失败: {}").error();
    EXPECT_EQ(error.kind, ApiErrorKind::Internal);
    EXPECT_EQ(error.message, "SM2 签名失败: 坏 key");
    // A successful value passes through unchanged and the step text goes unused.
    EXPECT_EQ(*map_internal(tl::expected<int, std::string>(7), "公钥 {}"), 7);
}

}  // namespace
}  // namespace talv::api_server
