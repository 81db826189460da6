/*
 * Sends crypto operations through the dispatcher to the device thread of a test token and checks
 * the replies, the calls that reached the token and the log lines. Requests run on a connection
 * context that remembers the PIN check and the current container, so verify_pin and open_container
 * shape what later requests answer, and resetting the context undoes the login. OpenSSL serves as
 * the independent judge of signatures. One test runs a combined command beside the two separate
 * ones and expects the same answer, calls and log.
 */
#include <gtest/gtest.h>

#include <testing/log_capture.hpp>

#include "../openssl_peer.hpp"
#include "device_manager/registry.hpp"
#include "device_ops/crypto.hpp"
#include "device_ops/guards.hpp"
#include "protocol/response.hpp"
#include "token_device.hpp"
#include "vekta/skf/rsa_keygen.hpp"

namespace {

using namespace talv::server;
using talv::server::test::Json;
using talv::server::test::TokenDevice;
using protocol::WsResponse;
using Calls = std::vector<std::string>;

constexpr const char* kSignKey = "3945208F7B2144B13F36E38AC6D39F95889393692860B51A42FB81EF4DF7C5B8";

// One application with three containers: ecc has its SM2 signing pair from the start, empty gets
// none in these tests, and rsa stays without a pair until test_make_rsa_pair runs. In the doubled
// braces the outer pair is the array's list and the inner one its single object.
Json key_state(const std::string& name) {
    return {{"devices", Json::array({{
                            {"name", name},
                            {"applications", Json::array({{
                                                 {"name", "APP"},
                                                 {"user", {{"pin", "111111"}}},
                                                 {"containers", Json::array({{{"name", "ecc"}, {"sm2_sign_key", kSignKey}},
                                                                             {{"name", "empty"}},
                                                                             {{"name", "rsa"}}})},
                                             }})},
                        }})}};
}

// A stand-in for key generation: an RSA pair in the addressed container, 1024 bits to stay quick.
WsResponse make_rsa_pair(device_thread::OpInputs& in) {
    // Looks the container up among those opened in the session, so open_container has to run
    // before this operation.
    const auto& container = in.session.opened_containers.at({in.app_name, in.target.name});
    auto key = vekta::gen_rsa_key_pair(in.drive->skf_crypto->rsa, container, 1024);
    if (!key) return device_ops::library_error(in.command.id, in.command.op, std::move(key.error()));
    return protocol::make_success_response(in.command.id, in.command.op, Json{{"pub_key", *key}});
}

device_thread::OperationTable crypto_table() {
    auto table = TokenDevice::session_table();
    device_ops::add_crypto_operations(table);
    table.add("test_make_rsa_pair", {make_rsa_pair});
    return table;
}

class CryptoOps : public ::testing::Test, public talv::server::test::DispatchFixture {
protected:
    WsResponse ask(std::string op, Json extra = Json::object()) { return dispatch(std::move(op), m_key.on(std::move(extra))); }
    void verify_pin() { ASSERT_EQ(outcome(ask("verify_pin", {{"pin_type", "user"}, {"pin", "111111"}})), "ok"); }
    void open(const std::string& container) { ASSERT_EQ(outcome(ask("open_container", {{"container_name", container}})), "ok"); }
    // A failed reply is reported with its error and turned into an empty object, so the absent
    // data is not dereferenced.
    Json data(const WsResponse& response) {
        EXPECT_TRUE(response.ok) << outcome(response);
        return response.ok ? *response.data : Json::object();
    }

    // Declared before m_key, so the capture is in place before the token device is built and
    // outlives it.
    talv::testing::LogCapture m_log;
    TokenDevice m_key{m_state, key_state("Key A"), "Key A", crypto_table()};
};

TEST_F(CryptoOps, ParametersAndGuardsAnswerBeforeTheToken) {
    const std::string kAlg = "INVALID_PARAMETER alg 必须为 ecc 或 rsa";
    const std::string kNoPair = "INVALID_PARAMETER 容器未生成密钥对，请先 gen_keypair";
    // expected is the outcome text, either ok or an error code with its message; calls lists the
    // token functions reached and is compared only for the second table.
    struct Case {
        std::string op;
        Json params;
        std::string expected;
        Calls calls;
    };
    const std::vector<Case> kBeforePin = {
        // The PIN check comes first, even without the data.
        {"sign", {}, "PIN_NOT_VERIFIED PIN 未验证", {}},
        {"decrypt", {{"data", "AA=="}, {"sign_flag", true}}, "PIN_NOT_VERIFIED PIN 未验证", {}},
    };
    // A value of the wrong type or out of range is answered as missing: a length of 16.0 or "16"
    // is refused just as 0 and -1 are. The rows also fix part of the order of checks: a bad alg is
    // reported before other missing parameters, and for verify a missing data before a missing
    // pub_key.
    const std::vector<Case> kAfterPin = {
        {"sign", {{"data", ""}}, "PROTO_MISSING_PARAM 缺少参数: data", {}},
        {"sign", {{"data", 5}}, "PROTO_MISSING_PARAM 缺少参数: data", {}},
        {"gen_random", {{"len", 0}}, "PROTO_MISSING_PARAM 缺少参数: len", {}},
        {"gen_random", {{"len", -1}}, "PROTO_MISSING_PARAM 缺少参数: len", {}},
        {"gen_random", {{"len", 16.0}}, "PROTO_MISSING_PARAM 缺少参数: len", {}},
        {"gen_random", {{"len", "16"}}, "PROTO_MISSING_PARAM 缺少参数: len", {}},
        {"gen_random", {}, "PROTO_MISSING_PARAM 缺少参数: len", {}},
        {"verify", {{"data", "AA=="}}, kAlg, {}},
        {"verify", {{"alg", "ECC"}}, kAlg, {}},
        {"encrypt", {{"alg", "sm2"}, {"data", "AA=="}}, kAlg, {}},
        {"verify", {{"alg", "ecc"}, {"signature", "AA=="}}, "PROTO_MISSING_PARAM 缺少参数: data", {}},
        {"verify", {{"alg", "ecc"}, {"data", "AA=="}, {"pub_key", "AA=="}}, "PROTO_MISSING_PARAM 缺少参数: signature", {}},
        {"verify", {{"alg", "rsa"}, {"data", "AA=="}, {"signature", "AA=="}}, "PROTO_MISSING_PARAM 缺少参数: pub_key", {}},
        {"encrypt", {{"alg", "ecc"}, {"data", "AA=="}}, "PROTO_MISSING_PARAM 缺少参数: pub_key", {}},
        {"decrypt", {{"data", "AA=="}, {"sign_flag", "true"}}, "PROTO_MISSING_PARAM 缺少参数: sign_flag", {}},
        {"decrypt", {{"sign_flag", true}}, "PROTO_MISSING_PARAM 缺少参数: data", {}},
        {"export_public_key", {{"sign_flag", 1}}, "PROTO_MISSING_PARAM 缺少参数: sign_flag", {}},
        // The type step runs once the parameters are read.
        {"get_container_type", {}, "ok", {"SKF_GetContainerType"}},
    };
    m_key.calls();
    for (const auto& c : kBeforePin) {
        SCOPED_TRACE(c.op + " " + c.params.dump());
        EXPECT_EQ(outcome(ask(c.op, c.params)), c.expected);
    }
    verify_pin();
    // Reading the recorded calls also clears them, so this drops what verify_pin caused and each
    // case below sees only its own.
    m_key.calls();
    for (const auto& c : kAfterPin) {
        SCOPED_TRACE(c.op + " " + c.params.dump());
        EXPECT_EQ(outcome(ask(c.op, c.params)), c.expected);
        EXPECT_EQ(m_key.calls(), c.calls);
    }
    // The PIN stays verified when another container is opened, so it is the missing key pair that
    // answers now.
    open("empty");
    EXPECT_EQ(outcome(ask("sign", {{"data", "AA=="}})), kNoPair);
    EXPECT_EQ(outcome(ask("decrypt", {{"data", "AA=="}, {"sign_flag", false}})), kNoPair);
    EXPECT_EQ(text(ask("get_container_type")), R"({"id":"7","op":"get_container_type","ok":true,"data":{"type":"undefined"}})");
    // Refusals of parameters and guards are not key-service failures.
    EXPECT_EQ(m_log.count("密钥服务失败"), 0U);
    // Only the context is changed, so it names a container that was not opened, and the guard
    // answers.
    m_context.container_name = "ghost";
    EXPECT_EQ(outcome(ask("get_container_type")), "CONTAINER_NOT_OPEN 容器 ghost 在应用 APP 下未打开");
}

TEST_F(CryptoOps, LibraryFailuresAreLoggedOnceThenMapped) {
    verify_pin();
    // Two failures are armed: one for the type step inside sign, one for the direct
    // get_container_type.
    m_key.token().expect_ok({{"cmd", "fail"}, {"export", "SKF_GetContainerType"}, {"code", "0x0A000005"}, {"count", 2}});
    const std::string kStale = "0x0a000005 " + std::string(vekta::skf_error_message(0x0A000005));
    // The container-type step answers under its caller's name.
    const auto signed_reply = ask("sign", {{"data", "AA=="}});
    EXPECT_EQ(signed_reply.op, "sign");
    EXPECT_EQ(outcome(signed_reply), kStale);
    EXPECT_EQ(outcome(ask("get_container_type")), kStale);
    open("empty");
    // This refusal carries no token code, so it is mapped to INVALID_PARAMETER; the log line
    // checked below keeps the library's own wording.
    EXPECT_EQ(outcome(ask("export_public_key", {{"sign_flag", true}})), "INVALID_PARAMETER 无效参数: 容器为空，未生成密钥对");
    const std::string kPrefix = "vekta_server::device_ops::crypto error 密钥服务失败 ";
    EXPECT_EQ(m_log.count(kPrefix + "op=sign device_name=Key A error=SKF error: code=0x0a000005, message=" +
                           std::string(vekta::skf_error_message(0x0A000005))), 1U)
        << fmt::format("{}", fmt::join(m_log.lines(), "\n"));
    EXPECT_EQ(m_log.count(kPrefix + "op=get_container_type device_name=Key A "), 1U);
    EXPECT_EQ(m_log.count(kPrefix + "op=export_public_key device_name=Key A error=Invalid parameter: 容器为空，未生成密钥对"), 1U);
    EXPECT_EQ(m_log.count("密钥服务失败"), 3U);

    // A command that names no device (as the thread sees it) is logged with an empty device_name.
    auto route = device_manager::registry_lookup_entry(*m_state.registry, "softskf", "Key A");
    ASSERT_TRUE(route);
    // Put straight into the thread's channel, past the dispatcher, with no vendor or device_name
    // in the parameters. Each AA== is a single zero byte, so the verification fails and writes the
    // line looked for.
    auto sent = talv::server::test::make_command("verify");
    sent.command.params = {{"alg", "ecc"}, {"data", "AA=="}, {"signature", "AA=="}, {"pub_key", "AA=="}};
    ASSERT_TRUE(route->command_sender.send(std::move(sent.command)));
    const auto reply = talv::server::test::await_reply(sent.reply);
    ASSERT_EQ(reply.status, talv::async::OneshotStatus::Value);
    EXPECT_FALSE(reply.value->ok);
    EXPECT_EQ(m_log.count(kPrefix + "op=verify device_name= error="), 1U);
}

// One sign_by_container_type against the client's two steps (get_container_type, then sign with the
// parameters of that type, only for a key pair): the reply of the last step, under the request's own
// op, the same calls into the token and the same lines above debug level, in every state the route
// meets. SM2 signatures are random: OpenSSL checks them, and the rest of the reply is compared.
TEST_F(CryptoOps, SignByContainerTypeAnswersAsTheTwoStepsWould) {
    verify_pin();
    const auto sm2_key = test::public_key(data(ask("export_public_key", {{"sign_flag", true}}))["pub_key"].get<std::string>());
    // Drops the login again, since the first rows of the table need a connection without a
    // verified PIN.
    m_context = {};
    // The two-step path passes these on only for an ECC container; the combined command gets them
    // each time and has to give the same answer for RSA.
    const Json kEccOptions = {{"sign_alg", "SM3_SM2"}, {"sig_encoding", "asn1"}};
    const auto with_data = [](Json params, const Json& data) {
        params["data"] = data;
        return params;
    };
    // The model for the combined command. It stops after the type step when that fails or finds no
    // pair, so for such a container missing data goes unnoticed and the type reply is the answer.
    const auto two_steps = [&](const Json& data) {
        auto typed = ask("get_container_type");
        if (!typed.ok) return typed;
        const auto& type = (*typed.data)["type"];
        if (type == "ecc") return ask("sign", with_data(kEccOptions, data));
        if (type == "rsa") return ask("sign", {{"data", data}});
        return typed;
    };
    const auto one_command = [&](const Json& data) { return ask("sign_by_container_type", with_data(kEccOptions, data)); };
    // Takes its own copy, since the signature is overwritten. A reply with sig_encoding is an SM2
    // one: its signature is replaced by the verdict on it, so two different valid signatures give
    // the same text. RSA replies have no such member and are compared as they are.
    const auto comparable = [&](WsResponse reply) {
        if (reply.ok && reply.data->contains("sig_encoding")) {
            auto& signature = (*reply.data)["signature"];
            signature = test::openssl_verify(sm2_key.get(), codec::bytes_of("message"), test::unbase64(signature.get<std::string>()))
                            ? "checked"
                            : "refused";
        }
        return text(reply);
    };
    std::size_t seen_lines = m_log.lines().size();
    // Returns the lines logged since its last call, without the debug ones. The mark moves past
    // the skipped lines too, so they do not come up again.
    const auto new_lines = [&] {
        std::vector<std::string> fresh;
        const auto all = m_log.lines();
        for (std::size_t i = seen_lines; i < all.size(); ++i) {
            if (all[i].find(" debug ") == std::string::npos) fresh.push_back(all[i]);
        }
        seen_lines = all.size();
        return fresh;
    };
    // Arms a single failure, which one half uses up, so it belongs in each and not in before. The
    // inner closure copies export_name because it runs after this call has returned.
    const auto fail_once = [&](const char* export_name) {
        return [this, export_name] { m_key.token().expect_ok({{"cmd", "fail"}, {"export", export_name}, {"code", "0x0A000005"}, {"count", 1}}); };
    };
    struct Case {
        std::string name;
        std::function<void()> before;  // once, before both
        std::function<void()> each;    // before each of the two
        Json data;
        std::string outcome;
    };
    const std::string message = test::base64("message");
    // The rows build on one another, as the context and the opened containers carry over. The
    // second opens empty still without a PIN, the third verifies it there, the fourth moves to
    // ecc, and the two failure rows stay in that container. Reordering them changes what they
    // test.
    const Case cases[] = {
        {"no PIN, SM2 pair", [&] { m_context = {}; }, {}, message, "PIN_NOT_VERIFIED PIN 未验证"},
        {"no PIN, no pair", [&] { open("empty"); }, {}, message, "ok"},
        {"no pair, no data", [&] { verify_pin(); }, {}, "", "ok"},
        {"SM2 pair, no data", [&] { open("ecc"); }, {}, "", "PROTO_MISSING_PARAM 缺少参数: data"},
        {"SM2 pair", {}, {}, message, "ok"},
        {"the type step fails", {}, fail_once("SKF_GetContainerType"), message, "0x0a000005 " + std::string(vekta::skf_error_message(0x0A000005))},
        {"the signature fails", {}, fail_once("SKF_ECCSignData"), message, "0x0a000005 " + std::string(vekta::skf_error_message(0x0A000005))},
        {"RSA pair", [&] {
             open("rsa");
             ASSERT_EQ(outcome(ask("test_make_rsa_pair")), "ok");
         },
         {}, message, "ok"},
        {"container not open", [&] { m_context.container_name = "ghost"; }, {}, message,
         "CONTAINER_NOT_OPEN 容器 ghost 在应用 APP 下未打开"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.before) c.before();
        m_key.calls();
        new_lines();
        if (c.each) c.each();
        auto expected = two_steps(c.data);
        // The name of the operation is the one difference allowed between the two replies.
        expected.op = "sign_by_container_type";
        const auto expected_calls = m_key.calls();
        const auto expected_lines = new_lines();
        if (c.each) c.each();
        const auto reply = one_command(c.data);
        // Checked against a fixed text as well, since two equal replies could both be wrong.
        EXPECT_EQ(outcome(reply), c.outcome);
        EXPECT_EQ(comparable(reply), comparable(expected));
        EXPECT_EQ(m_key.calls(), expected_calls);
        EXPECT_EQ(new_lines(), expected_lines);
    }
    // Refused before its steps, as the first step would be, under its own name.
    const auto unknown = dispatch("sign_by_container_type", {{"vendor", "softskf"}, {"device_name", "Key B"}, {"data", message}});
    EXPECT_EQ(text(unknown),
              R"({"id":"7","op":"sign_by_container_type","ok":false,"error":{"code":"DEVICE_NOT_FOUND","message":"设备 softskf/Key B 不在路由表中"}})");
}

// RSA through a container whose pair the stand-in made; OpenSSL checks the signatures and makes the
// ciphertexts. Only the vendor named "excelsecu" decrypts.
TEST_F(CryptoOps, RsaOperationsCheckedByOpenSsl) {
    TokenDevice excelsecu{m_state, key_state("Key E"), "Key E", crypto_table(), "excelsecu", "excelsecu"};
    const std::string message = "message to sign";
    const auto plaintext = std::string("plain text");
    for (auto* key : {&m_key, &excelsecu}) {
        SCOPED_TRACE(key->token().vendor());
        // Each device gets a new context, so the PIN check and container of the first do not carry
        // over to the second.
        ConnectionContext context;
        auto on = [&](std::string op, Json params = Json::object()) {
            return dispatch_on(context, std::move(op), key->on(std::move(params)));
        };
        ASSERT_EQ(outcome(on("verify_pin", {{"pin_type", "user"}, {"pin", "111111"}})), "ok");
        ASSERT_EQ(outcome(on("open_container", {{"container_name", "rsa"}})), "ok");
        ASSERT_EQ(outcome(on("test_make_rsa_pair")), "ok");
        EXPECT_EQ(data(on("get_container_type")), (Json{{"type", "rsa"}}));
        const auto pub_key = data(on("export_public_key", {{"sign_flag", true}}))["pub_key"].get<std::string>();
        const auto openssl_key = test::public_key(pub_key);

        // The ECC-only parameters are ignored; the answer has no sig_encoding.
        const auto signed_data = data(on("sign", {{"data", test::base64(message)}, {"sig_encoding", "raw"}, {"uid", "x"}}));
        ASSERT_EQ(signed_data.size(), 1U) << signed_data.dump();
        const auto signature = signed_data["signature"].get<std::string>();
        EXPECT_TRUE(test::openssl_verify(openssl_key.get(), codec::bytes_of(message), test::unbase64(signature)));
        const Json verify_params = {{"alg", "rsa"}, {"data", test::base64(message)}, {"signature", signature}, {"pub_key", pub_key}};
        EXPECT_EQ(data(on("verify", verify_params)), (Json{{"valid", true}}));
        auto changed = verify_params;
        changed["data"] = test::base64(message + "!");
        // A signature that does not match comes back as an error with the token's code, not as
        // valid set to false.
        const auto refused = on("verify", changed);
        EXPECT_EQ(text(refused), R"({"id":"7","op":"verify","ok":false,"error":{"code":"0x0a000001","message":")" +
                                     std::string(vekta::skf_error_message(0x0A000001)) + R"(","details":{"skf_code":"0x0a000001"}}})");

        // The raw public-key operation: no cipher_encoding in the answer, and the result is m^e mod n.
        const auto raw = data(on("encrypt", {{"alg", "rsa"}, {"data", test::base64(plaintext)}, {"pub_key", pub_key},
                                             {"cipher_encoding", "raw"}}));
        EXPECT_EQ(raw.size(), 2U) << raw.dump();
        EXPECT_EQ(raw["alg"], "rsa");
        // A 1024-bit modulus takes 1024 / 8 = 128 bytes, and the raw result fills it although the
        // plaintext has only 10.
        EXPECT_EQ(test::unbase64(raw["ciphertext"].get<std::string>()).size(), 128U);

        const auto ciphertext = test::openssl_encrypt(openssl_key.get(), codec::bytes_of(plaintext));
        const auto decrypted = on("decrypt", {{"data", test::base64(ciphertext)}, {"sign_flag", true}});
        // The other vendor's driver is refused for decryption alone; its signing, verifying and
        // encrypting above had to work all the same.
        if (key == &excelsecu) {
            EXPECT_EQ(data(decrypted), (Json{{"plaintext", test::base64(plaintext)}}));
        } else {
            EXPECT_EQ(outcome(decrypted), "OPERATION_NOT_SUPPORTED 不支持的操作: 当前厂商驱动不支持 RSA 解密");
        }
    }
}

}  // namespace
