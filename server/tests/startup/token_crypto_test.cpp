// The token's cryptography through the real sidecar: a software token in its library folder, the
// PIN verified over the protocol, and OpenSSL judging the signatures and making ciphertexts. The
// sidecar is the sanitizer build, so a read past one of its buffers ends it before a clean exit.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include <fmt/format.h>
#include <nlohmann/json.hpp>
#include <testing/temp_env.hpp>
#include <testing/ws_client.hpp>

#include "../openssl_peer.hpp"
#include "child.hpp"
#include "vekta/errors.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;
using namespace talv::server::test;
using talv::test::WsTestClient;

// Gives each test a running sidecar with two ready tokens and one connected client. SetUp writes
// the libraries, their state files and the configuration, then starts the child, connects and
// waits for the sessions; TearDown asks for the shutdown and requires exit code 0. Tests speak
// through ask, token and ok, each built on the one before: a bare request, a request to one
// vendor's token, and a request that must succeed.
class SidecarCrypto : public ::testing::Test {
protected:
    void SetUp() override {
        fs::create_directories(m_dir / "conf");
        // Two copies of the token: "softskf" (no RSA decryption for its name) and "excelsecu".
        for (const auto& [vendor, variant] : {std::pair{"softskf", "full"}, std::pair{"excelsecu", "excelsecu"}}) {
            fs::create_directories(m_dir / "lib" / vendor);
            fs::copy_file(fs::path(SOFTSKF_VARIANTS_DIR) / variant / "skf.so", m_dir / "lib" / vendor / "skf.so");
            // The "ecc" container gets a known signing key, so OpenSSL can hold the same private
            // key and check the token from outside. The "rsa" container starts without keys; the
            // RSA test makes its pair over the protocol.
            const json containers = json::array({{{"name", "ecc"}, {"sm2_sign_key", kSignKey}}, {{"name", "rsa"}}});
            const json state = {{"devices", json::array({{{"name", "Key A"},
                                                           {"applications", json::array({{{"name", "APP"},
                                                                                          {"user", {{"pin", "111111"}}},
                                                                                          {"containers", containers}}})}}})}};
            // Lies beside the library it belongs to, and must be written before the sidecar loads
            // that library.
            std::ofstream(m_dir / "lib" / vendor / "softskf.json") << state.dump();
        }
        std::ofstream(m_dir / "conf" / "config.toml")
            << fmt::format("[server]\nport = 0\nlib_dir = \"{}\"\n[log]\npath = \"{}\"\nlevel = 2\n", (m_dir / "lib").string(),
                           (m_dir / "logs").string());
        m_child.emplace(m_dir.path(), std::vector<std::string>{});
        const auto port = listening_port(*m_child);
        // A failed ASSERT in SetUp keeps the test body from running, but TearDown still runs,
        // which is why it checks m_child and m_client first.
        ASSERT_TRUE(port);
        auto client = WsTestClient::connect(*port);
        ASSERT_TRUE(client) << client.error();
        m_client = std::move(*client);
        // The back-fill starts the devices' threads; wait until both sessions serve.
        const auto deadline = std::chrono::steady_clock::now() + 10s;
        while (true) {
            const auto devices = ask("get_connected_devices", json::object())["data"]["devices"];
            // Two is one device for each vendor. A request without an answer yields no devices, so
            // it counts as not ready and the loop goes on until the ten seconds are over.
            if (std::count_if(devices.begin(), devices.end(), [](const json& d) { return d["state"] == "ready"; }) == 2) break;
            ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "no ready sessions: " << devices.dump();
            std::this_thread::sleep_for(20ms);
        }
    }
    void TearDown() override {
        if (!m_child) return;
        if (m_client) ask("shutdown", {{"confirm", true}});
        // Every test thus ends by checking for a clean exit, and the message carries what the
        // child wrote to standard error, where a sanitizer reports.
        EXPECT_EQ(m_child->wait(), 0) << m_child->standard_error();
    }

    json ask(const std::string& op, json params) {
        // Ids count up from "1" within a test, so no two requests on the connection share one.
        json request = {{"id", std::to_string(++m_id)}, {"op", op}, {"params", std::move(params)}};
        auto frame = m_client->request(request.dump());
        // A lost answer becomes an object without "ok", so the caller's check fails and prints it;
        // nothing is thrown here.
        if (!frame) return json{{"no", "answer"}};
        return json::parse(frame->data);
    }
    // A request on the token of `vendor`.
    json token(const std::string& op, json params = json::object(), const std::string& vendor = "softskf") {
        // Both tokens have the same device name, so the vendor alone tells them apart.
        params["vendor"] = vendor;
        params["device_name"] = "Key A";
        return ask(op, std::move(params));
    }
    // Reports a failed request together with its answer and goes on. The caller gets the "data"
    // object, or an empty one when there is none.
    json ok(const std::string& op, json params = json::object(), const std::string& vendor = "softskf") {
        auto answer = token(op, std::move(params), vendor);
        EXPECT_EQ(answer.value("ok", false), true) << op << ": " << answer.dump();
        return answer.value("data", json::object());
    }
    // Folds an answer into one string: "ok", or the error's code and message with a space between,
    // so one comparison covers both.
    static std::string outcome(const json& answer) {
        if (answer.value("ok", false)) return "ok";
        return answer["error"]["code"].get<std::string>() + " " + answer["error"]["message"].get<std::string>();
    }

    // The state file and sm2_private_key both take this value. If they differed, OpenSSL could not
    // decrypt what was encrypted for the token.
    static constexpr const char* kSignKey = "3945208F7B2144B13F36E38AC6D39F95889393692860B51A42FB81EF4DF7C5B8";
    // Members are destroyed in reverse order, so the client and the child go before the directory
    // that the sidecar runs in.
    talv::test::TempDir m_dir{"sidecar-crypto"};
    // In force from the fixture's construction, and so before SetUp starts the child, which
    // inherits the environment.
    talv::test::ScopedEnv m_no_log_dir{"VEKTA_LOG_DIR", std::nullopt};
    // Optional because the child can start only after SetUp has written its files.
    std::optional<ServerChild> m_child;
    std::unique_ptr<WsTestClient> m_client;
    int m_id = 0;
};

TEST_F(SidecarCrypto, Sm2SignaturesAndCiphertextsAgreeWithOpenSsl) {
    const std::string message = "message to sign";
    // This has to come before verify_pin: it shows that the private key cannot be used until the
    // PIN has been given.
    EXPECT_EQ(outcome(token("sign", {{"data", base64(message)}})), "PIN_NOT_VERIFIED PIN 未验证");
    ok("verify_pin", {{"pin_type", "user"}, {"pin", "111111"}});
    // No container has been opened by name here; the session answers for "ecc", the first one in
    // the state file.
    EXPECT_EQ(ok("get_container_type"), (json{{"type", "ecc"}}));
    const auto pub_key = ok("export_public_key", {{"sign_flag", true}})["pub_key"].get<std::string>();
    // The public key comes from the token and the private key from the fixed value, so the later
    // checks also show that the two belong together.
    const auto key = public_key(pub_key);
    const auto private_key = sm2_private_key(kSignKey);

    // An empty uid or encoding means that the parameter is left out, which covers the defaults.
    // Two of each make four rounds.
    for (const std::string uid : {"", "alice@example.com"}) {
        for (const std::string encoding : {"", "raw"}) {
            SCOPED_TRACE("uid '" + uid + "', encoding '" + encoding + "'");
            json params = {{"data", base64(message)}};
            if (!uid.empty()) params["uid"] = uid;
            if (!encoding.empty()) params["sig_encoding"] = encoding;
            const auto signed_data = ok("sign", params);
            // With no encoding asked for, the answer must name the default it used, "asn1".
            EXPECT_EQ(signed_data["sig_encoding"], encoding.empty() ? "asn1" : encoding);
            const auto signature = signed_data["signature"].get<std::string>();
            // OpenSSL takes an SM2 signature as DER, so the raw form is converted first; the
            // default form is DER already.
            const auto der = encoding == "raw" ? der_of_raw_signature(unbase64(signature)) : unbase64(signature);
            // SM2 mixes the signer's uid into the digest, so the check succeeds only if the token
            // signed with the same uid as is given here.
            EXPECT_TRUE(openssl_verify(key.get(), codec::bytes_of(message), der, uid));

            // The signing parameters are used again, so uid and sig_encoding are the same, or
            // absent, on both sides.
            params["alg"] = "ecc";
            params["pub_key"] = pub_key;
            params["signature"] = signature;
            EXPECT_EQ(ok("verify", params), (json{{"valid", true}}));
            // One character more in the message must make the same signature fail. The token
            // library's own code then comes back both as the error code and in the details.
            params["data"] = base64(message + "!");
            const auto refused = token("verify", params);
            EXPECT_EQ(refused["error"]["code"], "0x0a000001") << refused.dump();
            EXPECT_EQ(refused["error"]["details"], (json{{"skf_code", "0x0a000001"}}));
        }
    }

    const std::string secret = "secret message";
    for (const std::string encoding : {"asn1", "raw", "raw_compressed"}) {
        SCOPED_TRACE(encoding);
        const auto encrypted = ok("encrypt", {{"alg", "ecc"}, {"data", base64(secret)}, {"pub_key", pub_key}, {"cipher_encoding", encoding}});
        EXPECT_EQ(encrypted["alg"], "ecc");
        EXPECT_EQ(encrypted["cipher_encoding"], encoding);
        const auto ciphertext = encrypted["ciphertext"].get<std::string>();
        const auto bytes = unbase64(ciphertext);
        if (encoding == "asn1") {
            // The final false selects decryption. OpenSSL opens the token's ciphertext with the
            // known private key, so the token is not merely agreeing with itself.
            EXPECT_EQ(openssl_crypt(private_key.get(), bytes, false), codec::Bytes(secret.begin(), secret.end()));
        } else {
            // The raw form is an SM2 point, a 32-byte hash and the data. An uncompressed point has
            // 65 bytes and a compressed one 33, which gives 97 and 65 before the data; the 14
            // bytes of the secret make that 111 and 79.
            EXPECT_EQ(bytes.size(), (encoding == "raw" ? 97U : 65U) + secret.size());
        }
        // The ciphertext was made for the signing key's public half, so decryption has to be told
        // to use the signing pair.
        EXPECT_EQ(ok("decrypt", {{"data", ciphertext}, {"cipher_encoding", encoding}, {"sign_flag", true}}),
                  (json{{"plaintext", base64(secret)}}));
        if (encoding == "raw_compressed") {
            // One reader for both raw forms.
            EXPECT_EQ(ok("decrypt", {{"data", ciphertext}, {"cipher_encoding", "raw"}, {"sign_flag", true}}),
                      (json{{"plaintext", base64(secret)}}));
        }
    }
    // OpenSSL's own ciphertext, in the default encoding.
    const auto theirs = openssl_encrypt(key.get(), codec::bytes_of(secret));
    // No cipher_encoding is sent, so this also pins the default to the DER form that OpenSSL
    // writes.
    EXPECT_EQ(ok("decrypt", {{"data", base64(theirs)}, {"sign_flag", true}}), (json{{"plaintext", base64(secret)}}));
}

// No PIN is verified in this test: random bytes are given without one.
TEST_F(SidecarCrypto, RandomLengthsAndTheUpperBound) {
    EXPECT_EQ(unbase64(ok("gen_random", {{"len", 32}})["random"].get<std::string>()).size(), 32U);
    // Zero, a negative number, a fraction-typed 16.0 and a string are each treated as if len were
    // missing. Only a positive JSON integer counts as a length.
    for (const json& len : {json(0), json(-1), json(16.0), json("16")}) {
        EXPECT_EQ(outcome(token("gen_random", {{"len", len}})), "PROTO_MISSING_PARAM 缺少参数: len") << len.dump();
    }
    // 2 * 1024 * 1024 is 2097152, twice the limit of 1048576. It is a valid integer, so the error
    // names the limit and not a missing parameter.
    EXPECT_EQ(outcome(token("gen_random", {{"len", 2 * 1024 * 1024}})), "INVALID_PARAMETER 无效参数: len 超过上限 1048576");
    // The sidecar serves on.
    EXPECT_EQ(unbase64(ok("gen_random", {{"len", 16}})["random"].get<std::string>()).size(), 16U);
}

// RSA pairs made over the protocol; OpenSSL checks the signatures and makes the ciphertexts.
TEST_F(SidecarCrypto, RsaSignaturesAndVendorDecryption) {
    const std::string message = "message to sign";
    const std::string secret = "secret message";
    for (const std::string vendor : {"softskf", "excelsecu"}) {
        SCOPED_TRACE(vendor);
        // Each vendor's token has a session of its own, so the PIN has to be verified once for
        // each.
        ok("verify_pin", {{"pin_type", "user"}, {"pin", "111111"}}, vendor);
        // The session would otherwise stay on the "ecc" container, and the new pair would not land
        // in "rsa".
        ok("open_container", {{"container_name", "rsa"}}, vendor);
        const auto pub_key = ok("gen_keypair", {{"alg", "rsa"}, {"bit_len", 2048}}, vendor)["pub_key"].get<std::string>();
        EXPECT_EQ(ok("get_container_type", json::object(), vendor), (json{{"type", "rsa"}}));
        const auto key = public_key(pub_key);

        const auto signed_data = ok("sign", {{"data", base64(message)}, {"sig_encoding", "raw"}}, vendor);
        // The answer holds the signature alone, although the request named an encoding.
        ASSERT_EQ(signed_data.size(), 1U) << signed_data.dump();  // no sig_encoding for RSA
        const auto signature = signed_data["signature"].get<std::string>();
        // An RSA signature is as long as its modulus: 2048 bits are 256 bytes.
        EXPECT_EQ(unbase64(signature).size(), 256U);
        EXPECT_TRUE(openssl_verify(key.get(), codec::bytes_of(message), unbase64(signature)));
        json params = {{"alg", "rsa"}, {"data", base64(message)}, {"signature", signature}, {"pub_key", pub_key}};
        EXPECT_EQ(ok("verify", params, vendor), (json{{"valid", true}}));
        params["data"] = base64(message + "!");
        const auto refused = token("verify", params, vendor);
        EXPECT_EQ(refused["error"]["code"], "0x0a000001") << refused.dump();
        EXPECT_EQ(refused["error"]["details"], (json{{"skf_code", "0x0a000001"}}));

        // Sent with token and not ok, because one of the two vendors is expected to refuse.
        // OpenSSL makes the ciphertext from the exported public key in both rounds.
        const auto decrypted = token("decrypt", {{"data", base64(openssl_encrypt(key.get(), codec::bytes_of(secret)))}, {"sign_flag", true}}, vendor);
        if (vendor == "excelsecu") {
            EXPECT_EQ(decrypted["data"], (json{{"plaintext", base64(secret)}})) << decrypted.dump();
        } else {
            // The refusal names the driver's lack of support, so it cannot be mistaken for a bad
            // ciphertext or a missing PIN.
            EXPECT_EQ(outcome(decrypted), "OPERATION_NOT_SUPPORTED 不支持的操作: 当前厂商驱动不支持 RSA 解密");
        }
    }
}

}  // namespace
