/*
 * Runs live endpoints against silent, plain-text and TLS clients, then tests PEM loading and
 * context building on files in a temporary directory. One identity supplies the key material
 * throughout: server_context() decodes it from memory for the endpoint tests, while the TlsFiles
 * tests pass the same PEM texts through disk. The endpoint tests create their LogCapture before
 * the endpoint, because handshake failures, new connections and disconnects are checked through
 * the server's log.
 */
#include <gtest/gtest.h>

#include <fstream>

#include <boost/asio/ssl/context.hpp>
#include <codec/pem.hpp>
#include <testing/temp_env.hpp>
#include <testing/ws_client.hpp>

#include "endpoint.hpp"
#include "raw_client.hpp"
#include "server/tls.hpp"
#include "testing/tls_identity.hpp"

namespace {

using talv::server::test::Endpoint;
using talv::server::test::EndpointOptions;
using talv::server::test::LogCapture;
using talv::test::make_client_context;
using talv::test::make_tls_identity;
using talv::test::TlsIdentity;
using talv::test::TempDir;
using talv::test::WsTestClient;
namespace tls = talv::server::tls;

// Built on the first call and shared from then on. server_context() calls this twice, for the
// certificate and for the key, and the two must belong together.
const TlsIdentity& identity() {
    static const TlsIdentity kIdentity = make_tls_identity();
    return kIdentity;
}

// Decodes the PEM texts directly instead of through load_tls_certs and load_tls_key, so the
// endpoint tests do not depend on the file loaders.
std::shared_ptr<boost::asio::ssl::context> server_context() {
    auto chain = std::vector<codec::Bytes>{};
    const auto block = codec::pem_decode(identity().certificate_pem).value();
    chain.emplace_back(block.bytes.begin(), block.bytes.end());
    const auto key = codec::pem_decode(identity().pkcs8_pem).value();
    return tls::make_tls_context(chain, tls::PrivateKey{tls::KeyForm::Pkcs8, key.bytes}).value();
}

// A TCP connection that never says anything.
using SilentClient = talv::server::test::RawClient;

// The silent connection is opened first and stays open to the end of the test, so the clients
// after it must be handled while its handshake is still pending.
TEST(Tls, OnlyHttp11IsAgreedAndBadClientsHoldUpNoOne) {
    LogCapture log;
    EndpointOptions options;
    options.tls = server_context();
    Endpoint endpoint(options);
    auto client_tls = make_client_context();

    SilentClient silent(endpoint.port());
    ASSERT_TRUE(silent.connected());
    // Without a client context this side speaks plain text to a TLS port, so the handshake fails
    // and the server must log it before the good client is tried.
    auto plain = WsTestClient::connect(endpoint.port());
    EXPECT_FALSE(plain.has_value());
    ASSERT_TRUE(log.wait_for("ERROR failed to perform TLS handshake: "));

    auto client = WsTestClient::connect(endpoint.port(), client_tls.get());
    ASSERT_TRUE(client.has_value()) << client.error();
    EXPECT_EQ((*client)->alpn(), "http/1.1");
    // A full request and answer shows that the connection carries messages after the upgrade,
    // beyond merely being accepted.
    auto answer = (*client)->request(R"({"id":"1","op":"x"})");
    ASSERT_TRUE(answer);
    EXPECT_NE(answer->data.find(R"("ok":true)"), std::string::npos);
}

// The 200 ms limits are what should close each connection; the 5000 ms waits are only patience for
// a slow machine, so the exact moment of closing is not checked.
TEST(Tls, SilentClientsAreClosedAtTheirLimits) {
    LogCapture log;
    EndpointOptions options;
    options.limits.handshake = std::chrono::milliseconds(200);
    options.limits.upgrade = std::chrono::milliseconds(200);
    Endpoint plain(options);
    SilentClient before_upgrade(plain.port());
    ASSERT_TRUE(before_upgrade.connected());
    EXPECT_TRUE(before_upgrade.closed_by_peer(std::chrono::milliseconds(5000)));

    // The same options are reused with their limits, so only TLS is new and the silence now falls
    // before the handshake instead of before the upgrade request.
    options.tls = server_context();
    Endpoint secure(options);
    SilentClient before_handshake(secure.port());
    ASSERT_TRUE(before_handshake.connected());
    EXPECT_TRUE(before_handshake.closed_by_peer(std::chrono::milliseconds(5000)));
    EXPECT_TRUE(log.wait_for("ERROR failed to perform TLS handshake: "));
}

// On shutdown a connection that has not said anything yet (before its TLS handshake, before its
// upgrade request) closes at once instead of at its limit, and is no handshake failure.
TEST(Tls, ShutdownClosesConnectionsThatAreStillSilent) {
    using namespace std::chrono_literals;
    auto client_tls = make_client_context();
    for (const bool secure : {false, true}) {
        SCOPED_TRACE(secure ? "wss" : "ws");
        LogCapture log;
        EndpointOptions options;
        if (secure) options.tls = server_context();
        Endpoint endpoint(options);
        SilentClient silent(endpoint.port());
        ASSERT_TRUE(silent.connected());
        // Accepted after the silent one, which is waiting by the time this one runs.
        auto idle = WsTestClient::connect(endpoint.port(), secure ? client_tls.get() : nullptr);
        ASSERT_TRUE(idle.has_value()) << idle.error();
        // Shutdown must not begin until the server has reported the idle connection, as the
        // disconnect line is expected further down.
        ASSERT_TRUE(log.wait_for("INFO 新的 WS 连接"));
        endpoint.shutdown();
        EXPECT_TRUE(endpoint.wait_stopped(1s));
        EXPECT_TRUE(silent.closed_by_peer(1s));
        EXPECT_TRUE(log.wait_for("INFO WS 连接断开"));
        // Counted last, after the endpoint has stopped and the silent connection is closed, so a
        // failure logged during shutdown is included.
        EXPECT_EQ(log.count("failed to perform TLS handshake"), 0u);
    }
}

// GoogleTest builds a new fixture for each test, so each one gets its own TempDir object.
class TlsFiles : public ::testing::Test {
protected:
    std::string write(const std::string& name, const std::string& text) {
        const auto path = (m_dir / name).string();
        // The temporary stream closes at the end of this statement, so the text is on file before
        // the path is returned. Opening truncates, which lets the loop below reuse key.pem.
        std::ofstream(path) << text;
        return path;
    }
    TempDir m_dir{"server-tls"};
};

TEST_F(TlsFiles, CertificatesAndKeysAreFoundAmongOtherBlocks) {
    const auto& id = identity();
    const auto first_der = [](const std::string& pem) {
        auto block = codec::pem_decode(pem).value();
        return codec::Bytes(block.bytes.begin(), block.bytes.end());
    };
    // The key in front must be skipped and both certificates kept in file order.
    auto chain = tls::load_tls_certs(write("chain.pem", id.pkcs8_pem + id.certificate_pem + id.other_certificate_pem));
    ASSERT_TRUE(chain.has_value()) << chain.error();
    ASSERT_EQ(chain->size(), 2u);
    EXPECT_EQ((*chain)[0], first_der(id.certificate_pem));
    // A readable file without certificates gives an empty chain, not an error; make_tls_context is
    // what refuses it, as the next test shows.
    EXPECT_TRUE(tls::load_tls_certs(write("none.pem", id.pkcs8_pem))->empty());

    struct Case {
        std::string_view name;
        std::string text;
        tls::KeyForm form;
        std::string expected_pem;
    };
    // The expected form follows the first key block, so SEC1 followed by PKCS#1 gives Sec1. In the
    // last case the block after the key has an undecodable body, which must not spoil the key
    // already found.
    const Case kCases[] = {
        {"certificate before the key", id.certificate_pem + id.pkcs8_pem, tls::KeyForm::Pkcs8, id.pkcs8_pem},
        {"two keys: the first", id.sec1_pem + id.rsa_pkcs1_pem, tls::KeyForm::Sec1, id.sec1_pem},
        {"PKCS#1", id.rsa_pkcs1_pem + "-----BEGIN BROKEN-----\n*\n-----END BROKEN-----\n", tls::KeyForm::Pkcs1, id.rsa_pkcs1_pem},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(std::string(c.name));
        auto key = tls::load_tls_key(write("key.pem", c.text));
        ASSERT_TRUE(key.has_value()) << key.error();
        EXPECT_EQ(key->form, c.form);
        EXPECT_EQ(codec::Bytes(key->der.begin(), key->der.end()), first_der(c.expected_pem));
    }
    EXPECT_EQ(tls::load_tls_key(write("cert-only.pem", id.certificate_pem)).error(), "未找到有效的 TLS 私钥");
    EXPECT_EQ(tls::load_tls_key((m_dir / "absent.pem").string()).error(), "No such file or directory");
    // Unlike the broken block after a key above, an undecodable CERTIFICATE block makes the whole
    // load fail.
    EXPECT_FALSE(tls::load_tls_certs(write("bad.pem", "-----BEGIN CERTIFICATE-----\n*\n-----END CERTIFICATE-----\n")));
}

TEST_F(TlsFiles, TheLibraryRefusesAnEmptyChainAndAForeignKey) {
    const auto& id = identity();
    auto ec_key = tls::load_tls_key(write("ec.pem", id.sec1_pem)).value();
    auto rsa_key = tls::load_tls_key(write("rsa.pem", id.rsa_pkcs1_pem)).value();
    auto chain = tls::load_tls_certs(write("chain.pem", id.certificate_pem)).value();
    // The matching pair is the control: each refusal below changes just one argument of this call.
    EXPECT_TRUE(tls::make_tls_context(chain, ec_key).has_value());
    EXPECT_FALSE(tls::make_tls_context({}, ec_key).has_value());
    EXPECT_FALSE(tls::make_tls_context(chain, rsa_key).has_value());
}

}  // namespace
