// Key generation and certificate installation through the real vekta_server, a token copy in its
// lib_dir, over the WebSocket protocol with the PIN verified there. OpenSSL judges the keys, issues the
// certificates, builds the envelopes' session keys and encrypts the data the imported pair decrypts.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include <codec/base64.hpp>
#include <codec/hex.hpp>
#include <fmt/format.h>
#include <nlohmann/json.hpp>
#include <testing/sm2_envelope.hpp>
#include <testing/temp_env.hpp>
#include <testing/ws_client.hpp>

#include "../startup/child.hpp"
#include "openssl_party.hpp"

namespace {

namespace fs = std::filesystem;
using namespace talv::server::test;
using Json = nlohmann::json;
using talv::test::WsTestClient;

// The scalar of a signing key whose x coordinate starts with a zero byte.
unsigned long scalar_with_short_x() {
    // The search has no upper bound, but about one x coordinate in 256 starts with a zero byte, so
    // a small d is found soon. Starting at 2 leaves out the trivial scalar 1.
    for (unsigned long d = 2;; ++d) {
        if (sm2_x_of(d)[0] == 0) return d;
    }
}

// Starts a real server process for a test and talks to it over WebSocket connections. SetUp writes
// the token's state and the configuration, starts the server, and waits for the device before it
// verifies the PIN. The helpers then send one request at a time and wait for the response with the
// same id.
class SidecarKeys : public ::testing::Test {
protected:
    void SetUp() override {
        // The directory name "v" is the vendor that call() puts into its device requests.
        fs::create_directories(m_dir / "lib" / "v");
        fs::copy_file(fs::path(SOFTSKF_VARIANTS_DIR) / "full" / "skf.so", m_dir / "lib" / "v" / "skf.so");
        m_short_x = scalar_with_short_x();
        Json own = Json::array();
        // A container keeps its first key pair, so cases that need a fresh key get a container of
        // their own.
        for (const char* name : {"s", "e0", "e1", "r", "r1", "r2", "r3", "r4", "r5"}) own.push_back({{"name", name}});
        // The scalar is written as 64 hexadecimal digits, padded on the left: 255 would become 62
        // zeros and "ff". The key is preset because a generated one would seldom have the short x.
        own.push_back({{"name", "z"}, {"sm2_sign_key", fmt::format("{:064x}", m_short_x)}});
        // The session's application has no container; the second one holds the named ones.
        const Json state = {{"devices", Json::array({{{"name", "Key A"},
                                                      {"applications", Json::array({{{"name", "APP"}, {"containers", Json::array()}},
                                                                                    {{"name", "APP2"}, {"containers", own}}})}}})}};
        // The temporary stream is closed at the end of the statement, so the file is complete
        // before the server starts. The same holds for the configuration below.
        std::ofstream(m_dir / "lib" / "v" / "softskf.json") << state.dump();
        fs::create_directories(m_dir / "conf");
        // Port 0 lets the system pick a free port, so test runs don't collide; the actual number
        // is read from the child afterwards.
        std::ofstream(m_dir / "conf" / "config.toml")
            << fmt::format("[server]\nport = 0\nlib_dir = \"{}\"\n[log]\npath = \"{}\"\nlevel = 2\n", (m_dir / "lib").string(),
                           (m_dir / "logs").string());
        m_child = std::make_unique<ServerChild>(m_dir.path(), std::vector<std::string>{});
        const auto port = listening_port(*m_child);
        // A fatal failure in SetUp keeps the test body from running, so no test goes on with port
        // 0.
        ASSERT_TRUE(port) << m_child->standard_error();
        m_port = *port;
        m_bare = connect();
        // The device thread reports ready once its session is open.
        for (int i = 0; i < 250; ++i) {
            // Up to 250 rounds with 20 ms between them, about 5 seconds plus the time of the
            // calls. The request names no device, hence false. If the device never gets ready, the
            // loop just ends and verify_pin below reports the failure.
            auto listed = call(*m_bare, "get_connected_devices", Json::object(), false);
            if (listed["ok"] == true && !listed["data"]["devices"].empty() && listed["data"]["devices"][0]["state"] == "ready") break;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        verify_pin(*m_bare);
    }

    std::unique_ptr<WsTestClient> connect() {
        auto client = WsTestClient::connect(m_port);
        // Throws because an ASSERT can't be used in a function that returns a value; GoogleTest
        // reports the exception as a failure of the test.
        if (!client) throw std::runtime_error(client.error());
        return std::move(*client);
    }
    // One request and its response; pushed events in between are passed over.
    Json call(WsTestClient& client, const std::string& op, Json params = Json::object(), bool on_device = true) {
        // The device's names are added here, so tests pass only the operation's own parameters.
        if (on_device) {
            params["vendor"] = "v";
            params["device_name"] = "Key A";
        }
        // The counter is shared by the connections of a test, so no id comes twice within it.
        const std::string id = std::to_string(++m_id);
        if (!client.send_text(Json{{"id", id}, {"op", op}, {"params", params}}.dump())) throw std::runtime_error("send");
        for (;;) {
            // The 30 seconds apply to one frame, not to the whole wait: a pushed event starts them
            // anew.
            auto frame = client.read(std::chrono::seconds(30));
            if (!frame) throw std::runtime_error("no response to " + op);
            auto message = Json::parse(frame->data);
            // A message without an id reads as "", which never equals a request's id, since those
            // start at "1".
            if (message.value("id", "") == id) return message;
        }
    }
    // "ok", or the error's code and message.
    std::string outcome(WsTestClient& client, const std::string& op, Json params = Json::object()) {
        auto response = call(client, op, std::move(params));
        if (response["ok"] == true) return "ok";
        // Joining code and message lets a test compare both with a single string, such as
        // "CONTAINER_NOT_OPEN 请先调 open_container".
        return response["error"]["code"].get<std::string>() + " " + response["error"]["message"].get<std::string>();
    }
    void verify_pin(WsTestClient& client) {
        ASSERT_EQ(outcome(client, "verify_pin", {{"pin_type", "user"}, {"pin", "12345678"}}), "ok");
    }
    // A connection in APP2 with the PIN verified there and `container` opened.
    std::unique_ptr<WsTestClient> in_container(const std::string& container) {
        // The order matters: the application is opened first so that the PIN is verified in APP2
        // and not in the session's own application, and the container is opened last, inside it.
        auto client = connect();
        EXPECT_EQ(outcome(*client, "open_application", {{"app_name", "APP2"}}), "ok");
        verify_pin(*client);
        EXPECT_EQ(outcome(*client, "open_container", {{"container_name", container}}), "ok");
        return client;
    }
    // Also used on a container that already has a key; the server then returns the existing one.
    std::string generated(WsTestClient& client, const std::string& alg) {
        auto response = call(client, "gen_keypair", {{"alg", alg}});
        EXPECT_EQ(response["ok"], true) << response.dump();
        return response["data"].value("pub_key", "");
    }
    std::string certificate(WsTestClient& client, bool sign_flag) {
        auto response = call(client, "export_certificate", {{"sign_flag", sign_flag}});
        EXPECT_EQ(response["ok"], true) << response.dump();
        // A missing field gives "?", so it can't be mistaken for the empty text of a slot without
        // a certificate.
        return response["data"].value("certificate", "?");
    }

    // Members are destroyed in reverse order: the connection goes first, then the server process,
    // and the directory with its library and logs last.
    talv::test::TempDir m_dir{"sidecar-keys"};
    talv::test::ScopedEnv m_no_log_dir{"VEKTA_LOG_DIR", std::nullopt};
    std::unique_ptr<ServerChild> m_child;
    std::uint16_t m_port = 0;
    std::unique_ptr<WsTestClient> m_bare;  // no application or container of its own
    unsigned long m_short_x = 0;
    int m_id = 0;
    TestCa m_ca;
};

// Follows gen_keypair through its container rules, its parameter checks and the RSA key lengths.
// The bare connection and one that opened the application itself are compared, because only the
// first gets a container made for it.
TEST_F(SidecarKeys, KeyPairsAndTheDefaultContainer) {
    // A connection that opened the application must choose a container: no "default" is made for it.
    auto own = connect();
    ASSERT_EQ(outcome(*own, "open_application", {{"app_name", "APP"}}), "ok");
    verify_pin(*own);
    EXPECT_EQ(outcome(*own, "gen_keypair", {{"alg", "ecc"}}), "CONTAINER_NOT_OPEN 请先调 open_container");
    // The refused request left no container behind; this is also the starting point for the check
    // that "default" appears later.
    EXPECT_EQ(call(*own, "enumerate_containers")["data"]["containers"], Json::array());

    // The bare connection's first gen_keypair makes "default" and its key; the second returns that key.
    auto first = call(*m_bare, "gen_keypair", {{"alg", "ecc"}});
    ASSERT_EQ(first["ok"], true) << first.dump();
    EXPECT_EQ(first["data"]["alg"], "ecc");
    // Asked through the other connection: the container is on the token in APP, not just in the
    // bare connection's session.
    EXPECT_EQ(call(*own, "enumerate_containers")["data"]["containers"], Json::array({"default"}));
    auto key = public_key_of(first["data"]["pub_key"].get<std::string>());
    EXPECT_TRUE(EVP_PKEY_is_a(key.get(), "SM2"));
    EXPECT_EQ(generated(*m_bare, "ecc"), first["data"]["pub_key"]);
    // A request for the other algorithm is an error; the existing key is neither replaced nor
    // returned.
    EXPECT_EQ(outcome(*m_bare, "gen_keypair", {{"alg", "rsa"}}), "INVALID_PARAMETER 容器已有 ecc 密钥对，与请求 alg=rsa 不符");
    // The names are case-sensitive, and an empty text or a number is refused alike. The null entry
    // stands for a request without alg.
    for (const Json& alg : {Json("ECC"), Json(""), Json(1), Json()}) {
        Json params = Json::object();
        if (!alg.is_null()) params["alg"] = alg;
        EXPECT_EQ(outcome(*m_bare, "gen_keypair", params), "INVALID_PARAMETER alg 必须为 ecc 或 rsa") << alg.dump();
    }
    // Generating a key writes no certificate: both slots answer with success and an empty text.
    EXPECT_EQ(certificate(*m_bare, true), "");
    EXPECT_EQ(certificate(*m_bare, false), "");
    for (const char* op : {"export_certificate", "import_certificate"}) {
        // The text "true" is not a boolean and counts as a missing parameter, in the import and
        // the export alike.
        EXPECT_EQ(outcome(*m_bare, op, {{"sign_flag", "true"}, {"certificate", "AAAA"}}), "PROTO_MISSING_PARAM 缺少参数: sign_flag") << op;
    }

    // RSA: bit_len when it is a non-negative integer, else 2048.
    const std::vector<std::pair<std::string, Json>> lengths = {
        {"r1", 1024}, {"r2", -1}, {"r3", 2048.5}, {"r4", "1024"}, {"r5", nullptr}};
    for (const auto& [container, bit_len] : lengths) {
        // A separate container for each length, since a second request in the same one would
        // return the first key whatever its bit_len.
        auto client = in_container(container);
        Json params = {{"alg", "rsa"}};
        // The null entry means that bit_len is left out of the request.
        if (!bit_len.is_null()) params["bit_len"] = bit_len;
        auto response = call(*client, "gen_keypair", params);
        ASSERT_EQ(response["ok"], true) << response.dump();
        EXPECT_EQ(response["data"]["alg"], "rsa");
        auto rsa = public_key_of(response["data"]["pub_key"].get<std::string>());
        EXPECT_TRUE(EVP_PKEY_is_a(rsa.get(), "RSA"));
        // Only the number 1024 compares equal here. The text "1024", -1, 2048.5 and the absent
        // value are expected to give 2048 bits.
        EXPECT_EQ(EVP_PKEY_get_bits(rsa.get()), bit_len == 1024 ? 1024 : 2048) << bit_len.dump();
        // The mirror image of the ecc case above, checked once, on a container that holds an RSA
        // key.
        if (container == "r1") {
            EXPECT_EQ(outcome(*client, "gen_keypair", {{"alg", "ecc"}}), "INVALID_PARAMETER 容器已有 rsa 密钥对，与请求 alg=ecc 不符");
            EXPECT_EQ(generated(*client, "rsa"), response["data"]["pub_key"]);
        }
    }
}

// Sends faulty requests to an SM2 container and checks that nothing was written before a correct
// one succeeds. Then it does the same with an RSA container, and ends with the key whose x
// coordinate is short.
TEST_F(SidecarKeys, InstallCertChecksTheSigningKey) {
    auto sm2 = in_container("s");
    const std::string sm2_spki = generated(*sm2, "ecc");
    const std::string sign_cert = m_ca.issue(sm2_spki);
    // Keys made outside the token: certificates for them are well formed but can't match a
    // container.
    auto foreign = sm2_key();
    auto rsa_other = rsa_key();

    // The outcome is a prefix, not the full text: entries that end in ": " leave out the parser's
    // own detail, which follows there.
    struct Case {
        const char* name;
        Json params;
        std::string outcome;
    };
    // The entries also fix the order of the checks: a lone enc_cert is reported before the absent
    // sign_cert, and an empty text counts as not given. In the cert_type entries sign_cert matches
    // the container, so the failure comes from the encryption part.
    const std::vector<Case> cases = {
        {"enc_cert alone, before sign_cert", {{"enc_cert", sign_cert}}, "INVALID_PARAMETER enc_cert 与 enc_pri_key 须同时提供或同时省略"},
        {"enc_pri_key alone", {{"sign_cert", sign_cert}, {"enc_pri_key", "AAAA"}, {"enc_cert", ""}},
         "INVALID_PARAMETER enc_cert 与 enc_pri_key 须同时提供或同时省略"},
        {"no sign_cert", {{"sign_cert", ""}}, "PROTO_MISSING_PARAM 缺少参数: sign_cert"},
        {"cert_type 2", {{"sign_cert", sign_cert}, {"enc_cert", sign_cert}, {"enc_pri_key", "AAAA"}, {"cert_type", 2}},
         "INVALID_PARAMETER cert_type 须为 0 或 1，实际 2"},
        {"cert_type -1", {{"sign_cert", sign_cert}, {"enc_cert", sign_cert}, {"enc_pri_key", "AAAA"}, {"cert_type", -1}},
         "INVALID_PARAMETER cert_type 须为 0 或 1，实际 -1"},
        // 1.0 is not an integer: read as 0, so the text goes to the envelope reader.
        {"cert_type 1.0", {{"sign_cert", sign_cert}, {"enc_cert", sign_cert}, {"enc_pri_key", "AAAA"}, {"cert_type", 1.0}},
         "INVALID_PARAMETER 无效参数: 信封解析失败: SM2 信封 ASN.1 解析失败: "},
        {"cert_type 1", {{"sign_cert", sign_cert}, {"enc_cert", sign_cert}, {"enc_pri_key", "AAAA"}, {"cert_type", 1}},
         "INVALID_PARAMETER 无效参数: ENVELOPEDKEYBLOB 长度不足，至少 372，实际 3"},
        {"cert_type ignored without the pair", {{"sign_cert", "!"}, {"cert_type", 7}}, "INVALID_PARAMETER sign_cert base64 解码失败"},
        {"another key", {{"sign_cert", m_ca.issue(spki_of(foreign.get()))}}, "CERT_MISMATCH CA 证书与本设备公钥不匹配，请重新申请证书"},
        {"an RSA certificate", {{"sign_cert", m_ca.issue(spki_of(rsa_other.get()))}}, "CERT_MISMATCH 证书公钥算法与容器不匹配"},
        {"not a certificate", {{"sign_cert", "AAAA"}}, "INVALID_PARAMETER sign_cert 解析失败: "},
    };
    // The cases share one container, and the check after the loop covers them together: a case
    // that wrote a certificate would show up there.
    for (const auto& c : cases) {
        const auto got = outcome(*sm2, "install_cert", c.params);
        EXPECT_TRUE(got.starts_with(c.outcome)) << c.name << ": " << got;
    }
    EXPECT_EQ(certificate(*sm2, true), "") << "nothing was written";
    EXPECT_EQ(certificate(*sm2, false), "");
    ASSERT_EQ(outcome(*sm2, "install_cert", {{"sign_cert", sign_cert}}), "ok");
    EXPECT_EQ(certificate(*sm2, true), sign_cert);
    // Without the pair, only the signing slot is filled.
    EXPECT_EQ(certificate(*sm2, false), "");

    // An RSA container: an SM2 certificate does not parse as its key; the pair is refused after the check.
    auto rsa = in_container("r");
    const std::string rsa_key_text = generated(*rsa, "rsa");
    const std::string rsa_cert = m_ca.issue(rsa_key_text);
    // The algorithms differ here, so the failure is in reading the container's key, while the next
    // request has an RSA key that simply isn't the container's.
    EXPECT_EQ(outcome(*rsa, "install_cert", {{"sign_cert", sign_cert}}), "CERT_MISMATCH 容器公钥 SPKI 解析失败");
    EXPECT_EQ(outcome(*rsa, "install_cert", {{"sign_cert", m_ca.issue(spki_of(rsa_other.get()))}}),
              "CERT_MISMATCH CA 证书与本设备公钥不匹配，请重新申请证书");
    // rsa_cert matches the container, so the key check passes and the refusal is due to the pair
    // alone.
    EXPECT_EQ(outcome(*rsa, "install_cert", {{"sign_cert", rsa_cert}, {"enc_cert", rsa_cert}, {"enc_pri_key", "AAAA"}}),
              "OPERATION_NOT_SUPPORTED RSA 容器不支持 SM2 双证书加密密钥对导入");
    // Shows that the refused pair did not leave its valid signing certificate behind.
    EXPECT_EQ(certificate(*rsa, true), "");
    ASSERT_EQ(outcome(*rsa, "install_cert", {{"sign_cert", rsa_cert}}), "ok");
    EXPECT_EQ(certificate(*rsa, true), rsa_cert);

    // A signing key whose x starts with a zero byte matches its certificate.
    auto short_x = in_container("z");
    // The container was set up with its signing key in softskf.json, so this returns that key
    // instead of making one.
    const std::string short_key = generated(*short_x, "ecc");
    const auto [x, y] = sm2_point_of(short_key);
    // Makes sure that the preset scalar is really in use; with a random key the case would pass
    // without testing the zero byte.
    ASSERT_EQ(x, sm2_x_of(m_short_x));
    ASSERT_EQ(x[0], 0);
    const std::string short_cert = m_ca.issue(short_key);
    // The leading zero has to survive on both sides of the comparison: a coordinate shortened to
    // 31 bytes would not equal the certificate's 32.
    EXPECT_EQ(outcome(*short_x, "install_cert", {{"sign_cert", short_cert}}), "ok");
    EXPECT_EQ(certificate(*short_x, true), short_cert);
}

// Installs both certificates with an encryption pair made by OpenSSL, once for each envelope form,
// and then proves that the token holds the private key by letting it decrypt.
TEST_F(SidecarKeys, EnvelopesBringTheEncryptionPair) {
    for (const int cert_type : {0, 1}) {
        SCOPED_TRACE(cert_type);
        // A container for each form, so the second round can't succeed on the pair imported by the
        // first.
        auto client = in_container(cert_type == 0 ? "e0" : "e1");
        const std::string signing_key = generated(*client, "ecc");
        const std::string sign_cert = m_ca.issue(signing_key);
        auto encryption = sm2_key();
        const auto parts = sm2_parts(encryption.get());
        const std::string enc_cert = m_ca.issue(spki_of(encryption.get()));
        Bytes session_key(16);
        // The bytes run from a0 to af for cert_type 0 and from a1 to b0 for 1, so the two rounds
        // use different session keys.
        for (std::size_t i = 0; i < session_key.size(); ++i) session_key[i] = static_cast<std::uint8_t>(0xa0 + i + cert_type);
        // Encrypted to the signing key, the one whose private half is already in the container
        // before the import.
        const Bytes blob = session_key_blob(public_key_of(signing_key).get(), session_key);
        // Form 0 carries the private scalar only, while form 1 also takes the public point's x and
        // y.
        const Bytes message = cert_type == 0 ? talv::testing::sm2_envelope_of(blob, session_key, parts.d)
                                             : talv::testing::enveloped_key_blob_of(blob, session_key, parts.d, parts.x, parts.y);
        ASSERT_EQ(outcome(*client, "install_cert", {{"sign_cert", sign_cert},
                                                    {"enc_cert", enc_cert},
                                                    {"enc_pri_key", codec::base64_encode(message)},
                                                    {"cert_type", cert_type}}),
                  "ok");
        EXPECT_EQ(certificate(*client, true), sign_cert);
        // The two slots hold different certificates, so a mix-up of sign_flag would show in one of
        // these lines.
        EXPECT_EQ(certificate(*client, false), enc_cert);

        // The imported pair decrypts what OpenSSL encrypted to the encryption certificate.
        const Bytes plain = {'e', 'n', 'v', 'e', 'l', 'o', 'p', 'e', static_cast<std::uint8_t>('0' + cert_type)};
        // The key is taken out of the certificate, as a real sender would do, so the check also
        // ties enc_cert to the imported private key.
        auto certified = public_key_of(certificate_key_spki(*codec::base64_decode(enc_cert)));
        // With sign_flag false the container's encryption pair is used; its signing key could not
        // decrypt this text.
        auto decrypted = call(*client, "decrypt", {{"data", codec::base64_encode(openssl_encrypt(certified.get(), plain))}, {"sign_flag", false}});
        ASSERT_EQ(decrypted["ok"], true) << decrypted.dump();
        EXPECT_EQ(*codec::base64_decode(decrypted["data"]["plaintext"].get<std::string>()), plain);
    }
}

}  // namespace
