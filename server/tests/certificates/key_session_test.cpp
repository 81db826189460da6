// Key generation and certificate installation on a device thread with a token copy in this process:
// what the session gains, which token calls are made or not, and the failure lines.

#include <gtest/gtest.h>

#include <codec/base64.hpp>
#include <codec/hex.hpp>
#include <testing/log_capture.hpp>
#include <testing/sm2_envelope.hpp>

#include "../device_ops/token_device.hpp"
#include "device_ops/table_rows.hpp"
#include "openssl_party.hpp"

namespace {

using namespace talv::server;
using talv::server::test::Json;
using talv::server::test::TokenDevice;
using Calls = std::vector<std::string>;
using codec::Bytes;

// The session operations alone lack key generation and certificate installation, so the key
// operations are added to the same table before the device thread gets it.
device_thread::OperationTable key_table() {
    auto table = TokenDevice::session_table();
    device_ops::add_key_operations(table);
    return table;
}

// The token's starting state: one device, "Key A", with one application, "APP". Only the
// containers differ from test to test.
Json key_a(Json containers) {
    return {{"devices",
             Json::array({{{"name", "Key A"},
                           {"applications", Json::array({{{"name", "APP"}, {"containers", std::move(containers)}}})}}})}};
}

// Runs requests against a device thread in this process, so a test sees both the response and the
// token calls behind it. start() must come first: the ask helpers dereference m_device, which is
// null until then.
class KeySession : public ::testing::Test, public talv::server::test::DispatchFixture {
protected:
    protocol::WsResponse ask(std::string op, Json extra = Json::object()) {
        return dispatch(std::move(op), m_device->on(std::move(extra)));
    }
    // For a connection other than the fixture's own m_context, with its own application, container
    // and PIN state.
    protocol::WsResponse ask_on(ConnectionContext& context, std::string op, Json extra = Json::object()) {
        return dispatch_on(context, std::move(op), m_device->on(std::move(extra)));
    }
    void start(Json containers) {
        m_device = std::make_unique<TokenDevice>(m_state, key_a(std::move(containers)), "Key A", key_table());
    }
    // A failed ASSERT leaves only this helper; the calling test goes on.
    void verify_pin(ConnectionContext& context) {
        ASSERT_EQ(outcome(ask_on(context, "verify_pin", {{"pin_type", "user"}, {"pin", "12345678"}})), "ok");
    }

    // Built by start() on the fixture's m_state. As a member of the derived class it is destroyed
    // before the state in the base.
    std::unique_ptr<TokenDevice> m_device;
};

TEST_F(KeySession, DefaultContainerBecomesTheSessionsForEveryBareConnection) {
    start(Json::array());  // the application has no container: the session has none
    verify_pin(m_context);
    // calls() hands over the calls recorded so far and starts afresh. The result is dropped here
    // so that the next list holds only what gen_keypair does.
    m_device->calls();
    auto first = ask("gen_keypair", {{"alg", "ecc"}});
    ASSERT_TRUE(first.ok) << text(first);
    // The container is created first, then its type is read, and only then is a key generated in
    // it.
    EXPECT_EQ(m_device->calls(), (Calls{"SKF_CreateContainer", "SKF_GetContainerType", "SKF_GenECCKeyPair"}));
    EXPECT_EQ(m_context.container_name, std::nullopt) << "the connection's names are not changed";

    // Another connection without names of its own reaches the same container; no second one is made.
    ConnectionContext other;
    verify_pin(other);
    m_device->calls();
    auto again = ask_on(other, "gen_keypair", {{"alg", "ecc"}});
    ASSERT_TRUE(again.ok) << text(again);
    EXPECT_EQ((*again.data)["pub_key"], (*first.data)["pub_key"]);
    // Neither SKF_CreateContainer nor SKF_GenECCKeyPair is in the list: the existing key is read
    // out and returned.
    EXPECT_EQ(m_device->calls(), (Calls{"SKF_GetContainerType", "SKF_GetContainerType", "SKF_ExportPublicKey", "SKF_ExportPublicKey"}));
    EXPECT_EQ(outcome(ask("enumerate_containers")), "ok");
    EXPECT_EQ((*ask("enumerate_containers").data)["containers"], Json::array({"default"}));

    // A connection that opened the application must choose a container itself.
    ConnectionContext own;
    ASSERT_EQ(outcome(ask_on(own, "open_application", {{"app_name", "APP"}})), "ok");
    verify_pin(own);
    m_device->calls();
    EXPECT_EQ(outcome(ask_on(own, "gen_keypair", {{"alg", "ecc"}})), "CONTAINER_NOT_OPEN 请先调 open_container");
    // The refusal comes before the token is touched.
    EXPECT_EQ(m_device->calls(), Calls{});
}

TEST_F(KeySession, FailuresAreLoggedWithTheirFields) {
    start(Json::array({{{"name", "c"}}}));
    verify_pin(m_context);
    talv::testing::LogCapture log;
    // A certificate import's own line, with the length of the text and the slot asked for.
    EXPECT_EQ(outcome(ask("import_certificate", {{"sign_flag", true}, {"certificate", "not base64"}})),
              "INVALID_PARAMETER 无效参数: certificate base64 解码失败");
    EXPECT_TRUE(log.has("vekta_server::device_ops::containers error import_certificate 失败 op=import_certificate "
                        "device_name=Key A cert_type=true cert_len=10 error=Invalid parameter: certificate base64 解码失败"))
        << fmt::format("{}", fmt::join(log.lines(), "\n"));

    auto generated = ask("gen_keypair", {{"alg", "ecc"}});
    ASSERT_TRUE(generated.ok);
    test::TestCa ca;
    // Issued for the container's own key, so that installation passes the key check and gets as
    // far as the encryption pair.
    const std::string sign_cert = ca.issue(std::string((*generated.data)["pub_key"]));
    m_device->calls();
    // "AAAA" decodes to 3 bytes, and cert_type 1 reads them as an ENVELOPEDKEYBLOB, which needs at
    // least 372. The signing certificate can serve as enc_cert because the length is refused
    // first.
    EXPECT_EQ(outcome(ask("install_cert", {{"sign_cert", sign_cert}, {"enc_cert", sign_cert}, {"enc_pri_key", "AAAA"}, {"cert_type", 1}})),
              "INVALID_PARAMETER 无效参数: ENVELOPEDKEYBLOB 长度不足，至少 372，实际 3");
    EXPECT_TRUE(log.has("vekta_server::device_ops::cert error 加密密钥对导入失败 op=install_cert cert_type=1 "
                        "error=Invalid parameter: ENVELOPEDKEYBLOB 长度不足，至少 372，实际 3"));
    // The same failure is logged a second time, by the crypto target, this time with the device
    // name.
    EXPECT_TRUE(log.has("vekta_server::device_ops::crypto error 密钥服务失败 op=install_cert device_name=Key A "
                        "error=Invalid parameter: ENVELOPEDKEYBLOB 长度不足，至少 372，实际 3"));
    // Nothing was written: the key check (the public key's export) and the type were the only calls.
    EXPECT_EQ(m_device->calls(), (Calls{"SKF_GetContainerType", "SKF_ExportPublicKey", "SKF_ExportPublicKey", "SKF_GetContainerType"}));

    // A certificate of another key writes nothing either.
    auto other = test::sm2_key();
    m_device->calls();
    EXPECT_EQ(outcome(ask("install_cert", {{"sign_cert", ca.issue(test::spki_of(other.get()))}})),
              "CERT_MISMATCH CA 证书与本设备公钥不匹配，请重新申请证书");
    // One call fewer than above: the second SKF_GetContainerType belongs to the encryption pair,
    // and this request stops at the key check.
    EXPECT_EQ(m_device->calls(), (Calls{"SKF_GetContainerType", "SKF_ExportPublicKey", "SKF_ExportPublicKey"}));
}

TEST_F(KeySession, EnvelopeImportKeepsTheTokenUntouchedUntilTheKeyChecks) {
    start(Json::array({{{"name", "c"}}}));
    verify_pin(m_context);
    auto generated = ask("gen_keypair", {{"alg", "ecc"}});
    ASSERT_TRUE(generated.ok);
    const std::string container_key = (*generated.data)["pub_key"];
    test::TestCa ca;
    const std::string sign_cert = ca.issue(container_key);
    auto encryption = test::sm2_key();
    const auto parts = test::sm2_parts(encryption.get());
    const Bytes session_key(16, 0x5a);
    // Encrypted to the container's signing key, so the token can recover the session key with the
    // private half it holds. Both envelopes below use this blob.
    const auto blob = test::session_key_blob(test::public_key_of(container_key).get(), session_key);

    // A private key that is not the scalar the record claims: refused on the host, only the
    // session-key decryption reached the token.
    Bytes n_minus_1 = *codec::hex_decode("FFFFFFFEFFFFFFFFFFFFFFFFFFFFFFFF7203DF6B21C6052B53BBF40939D54122");
    m_device->calls();
    // n_minus_1 is the order of the SM2 group less one, just above the largest permitted scalar,
    // n-2. SM2 signing needs the inverse of 1 + d, and for d = n-1 that sum is 0 modulo n. The
    // certificate and the blob are good, so only the scalar can cause the refusal.
    EXPECT_EQ(outcome(ask("install_cert", {{"sign_cert", sign_cert},
                                           {"enc_cert", ca.issue(test::spki_of(encryption.get()))},
                                           {"enc_pri_key", codec::base64_encode(talv::testing::sm2_envelope_of(blob, session_key, n_minus_1))}})),
              "INVALID_PARAMETER 无效参数: 信封私钥解析失败: Invalid parameter: 私钥标量非法: invalid private key: private key must be in range [1, n-2]");
    // No SKF_Import call is in the list, so the container still holds what it held before and the
    // next installation starts from the same state.
    EXPECT_EQ(m_device->calls(), (Calls{"SKF_GetContainerType", "SKF_ExportPublicKey", "SKF_ExportPublicKey", "SKF_GetContainerType",
                                        "SKF_ECCDecrypt", "SKF_ECCDecrypt"}));

    const std::string enc_cert = ca.issue(test::spki_of(encryption.get()));
    // The same request but for the scalar: parts.d is the private key that belongs to enc_cert.
    EXPECT_EQ(outcome(ask("install_cert", {{"sign_cert", sign_cert},
                                           {"enc_cert", enc_cert},
                                           {"enc_pri_key", codec::base64_encode(talv::testing::sm2_envelope_of(blob, session_key, parts.d))}})),
              "ok");
    // The first six calls repeat the refused attempt. The key pair is then imported before the two
    // certificates, so a pair that fails its check leaves no certificate behind.
    EXPECT_EQ(m_device->calls(), (Calls{"SKF_GetContainerType", "SKF_ExportPublicKey", "SKF_ExportPublicKey", "SKF_GetContainerType",
                                        "SKF_ECCDecrypt", "SKF_ECCDecrypt", "SKF_ImportECCKeyPair",
                                        "SKF_ImportCertificate", "SKF_ImportCertificate"}));
}

}  // namespace
