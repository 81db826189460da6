// The USB-key routes over HTTP against a scripted sidecar behind the link's writer slot: a token
// whose keys OpenSSL holds answers the operations, a scripted user answers the real PIN channel,
// and OpenSSL judges the signatures and requests.

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "../soft_routes/harness.hpp"
#include "../support/fake_sidecar.hpp"
#include "api_server/handlers/ukey.hpp"
#include "codec/base64.hpp"
#include "codec/pem.hpp"
#include "services/ws_client/link_state.hpp"

namespace {

using namespace talv::soft_test;
using ::codec::Bytes;
using talv::services::ws_client::DeviceKey;
using talv::services::ws_client::WsErrorDetail;
using talv::services::ws_client::WsResponse;
using talv::state::PinScope;
using talv::test::FakeSidecar;

// Requests name the key by device name alone, while frames to the sidecar carry both vendor and
// device name. The PIN window's kind joins the two as ukey:vend/KEY-A.
const DeviceKey kKey{"vend", "KEY-A"};
// The subject travels as JSON text inside a string field, not as a nested JSON value, so the CSR
// builder parses it a second time.
const std::string kSubject = R"([{"name":"CN","value":"张三"},{"name":"O","value":"Talv"},{"name":"C","value":"CN"}])";
// The message for the signature checks. It goes to the route as Base64, and OpenSSL verifies
// against these raw bytes, which shows that the token signs the decoded data and not its text.
const Bytes kAbc{'a', 'b', 'c'};

std::string b64(const Bytes& bytes) {
    return codec::base64_encode(bytes);
}

// Built on first use and kept for the whole process, so the certificate, the exported public key
// and the signatures belong to one key pair whichever Token produced them.
const TestKey& sm2_key() {
    static const TestKey key = TestKey::sm2();
    return key;
}
const TestKey& rsa_key() {
    static const TestKey key = TestKey::rsa();
    return key;
}

// A success whose op stays empty; Token::answer fills in the op of the request. Callers pass an
// empty object or a wrong field here to imitate a reply that is ok and yet holds no result.
WsResponse ok_reply(Json data) {
    return WsResponse{"", "", true, std::move(data), std::nullopt};
}
// A refusal with code and message but no details. The wrong-PIN branch of respond adds the details
// afterwards, since that is where the retry count belongs.
WsResponse refused(std::string code, std::string message) {
    return WsResponse{"", "", false, std::nullopt, WsErrorDetail{std::move(code), std::move(message), std::nullopt}};
}
// Neither data nor error: the route has no code or message to pass on, so it must answer with
// INTERNAL and its own text for the operation.
WsResponse refused_without_error() {
    return WsResponse{"", "", false, std::nullopt, std::nullopt};
}

// The token behind the scripted sidecar: one container, user PIN "1234", a certificate for its
// key. A reply put in `replaced` answers its operation instead (nothing: the request gets no answer).
class Token {
public:
    // The text serves twice: it is the type reported to the route, and it picks the key in key().
    // Only the exact text "rsa" selects the RSA key; "ecc" and "undefined" both leave the SM2 key.
    // The certificate does not follow the change.
    void set_container(std::string type) {
        std::lock_guard lock(m_mutex);
        m_container = std::move(type);
    }
    // The reply stays in force for later requests until restore() or another replace() for the
    // same op. It also applies where the op is just a step inside sign_by_container_type, so
    // replacing "sign" changes what /ukey/sign gets.
    void replace(const std::string& op, std::optional<WsResponse> reply) {
        std::lock_guard lock(m_mutex);
        m_replaced[op] = std::move(reply);
    }
    void restore(const std::string& op) {
        std::lock_guard lock(m_mutex);
        m_replaced.erase(op);
    }
    // Returned by reference and without the lock, because no method changes the text after
    // construction. It is Base64 of the DER bytes, with no PEM frame.
    const std::string& certificate() const { return m_certificate; }

    // Entry point for the fake sidecar. It holds the lock for the whole answer, so a container
    // type and the signature that follows it come from one state. The frame must have "params":
    // operator[] on a const JSON object cannot insert a missing key.
    std::optional<WsResponse> answer(const Json& frame) {
        std::lock_guard lock(m_mutex);
        const auto op = frame.value("op", "");
        const auto& params = frame["params"];
        auto reply = respond(op, params);
        // Replies are built without an op, so a composite request gets its own name here: a
        // signature made by the inner "sign" step goes back as sign_by_container_type. A scripted
        // reply that names an op keeps it.
        if (reply && reply->op.empty()) reply->op = op;
        return reply;
    }

private:
    // Reads m_container, so the caller must already hold the lock, as answer() does.
    const TestKey& key() const { return m_container == "rsa" ? rsa_key() : sm2_key(); }

    // Runs with m_mutex held and calls itself for inner steps. Those steps must not go through
    // answer(), which would lock the non-recursive mutex a second time.
    std::optional<WsResponse> respond(const std::string& op, const Json& params) {
        // Checked before the built-in behaviour, for inner steps too. A stored nullopt is returned
        // as it is and means silence, which differs from an op that was not replaced at all.
        if (auto found = m_replaced.find(op); found != m_replaced.end()) return found->second;
        if (op == "verify_pin") {
            // An exact comparison without trimming: " 1234 " would be refused here. The genkey
            // test types it with blanks and succeeds because the PIN arrives already trimmed.
            if (params.value("pin", "") == "1234") return ok_reply(Json::object());
            auto wrong = refused("PIN_INCORRECT", "PIN 不正确");
            // A constant, not a counter: a second wrong PIN would report 3 again. The PIN window
            // shows this number in its refusal text.
            wrong.error->details = Json{{"remaining_retries", 3}};
            return wrong;
        }
        if (op == "get_container_type") return ok_reply({{"type", m_container}});
        if (op == "sign_by_container_type") {
            // As the sidecar runs it: the container type, then the signature when there is a key
            // pair, the last step's reply answered under the request's op.
            auto typed = respond("get_container_type", params);
            // If the type step is silent, the composite request is silent too, and the caller runs
            // into its time limit.
            if (!typed) return typed;
            // A refusal, missing data or a missing type field all give the empty string, which the
            // next line treats like a container without a key pair.
            const auto type = typed->ok && typed->data ? typed->data->value("type", "") : "";
            // The comparison is case-sensitive. With "ECC" the caller receives an ok reply that
            // holds a type and no signature, so ok alone does not prove that anything was signed.
            if (type != "ecc" && type != "rsa") return typed;
            // Goes through respond() and not straight to the key, so that a replaced "sign" also
            // shows up in the composite operation.
            return respond("sign", params);
        }
        // The sign_flag parameter plays no part in the answer, so tests check it in the recorded
        // frames. The same holds for the certificate below.
        if (op == "export_public_key") return ok_reply({{"pub_key", b64(key().spki())}});
        if (op == "export_certificate") return ok_reply({{"certificate", m_certificate}});
        if (op == "gen_keypair") {
            const auto alg = params.value("alg", "");
            // The key follows the requested alg and not the container: "rsa" gives the RSA key and
            // any other name the SM2 key. m_container is left alone, so a later signature still
            // uses the type set by the test.
            return ok_reply({{"pub_key", b64((alg == "rsa" ? rsa_key() : sm2_key()).spki())}, {"alg", alg}});
        }
        if (op == "sign") {
            // Signs the decoded bytes with the container's key. The sign_alg and sig_encoding
            // parameters are not read; whether a route sends them is visible in the frames alone.
            Json data = {{"signature", b64(key().sign(from_base64(params.value("data", ""))))}};
            // The reply names an encoding for SM2 signatures and leaves the field out for RSA.
            if (m_container == "ecc") data["sig_encoding"] = "asn1";
            return ok_reply(std::move(data));
        }
        // The same plaintext whatever the input, even for empty data. The decrypt test therefore
        // compares the parameters sent and not the result of a real decryption.
        if (op == "decrypt") return ok_reply({{"plaintext", "aGVsbG8="}});
        if (op == "install_cert") return ok_reply(Json::object());
        // An operation the token does not know is refused instead of ignored, so a route that
        // sends an unexpected op fails at once and does not wait for the time limit.
        return refused("PROTO_INVALID_OP", "未知操作");
    }

    // Guards the container type and the replaced replies, which a test changes while the fake
    // sidecar may be asking for an answer.
    std::mutex m_mutex;
    std::string m_container = "ecc";
    // Keyed by op. An entry holding nullopt means that the request gets no answer; no entry means
    // the built-in behaviour.
    std::map<std::string, std::optional<WsResponse>> m_replaced;
    std::string m_certificate = b64(sm2_key().certificate("UKey 用户"));
};

// An API whose link handle reaches the token, with KEY-A connected.
struct Attached {
    // The optional limit shortens the wait for a sidecar reply, in seconds. Tests with a silent
    // token pass 1, so that they do not sit through the normal limit.
    explicit Attached(Token& token, std::optional<std::uint64_t> sidecar_limit_secs = std::nullopt)
        : api(std::nullopt, sidecar_limit_secs) {
        // The callback keeps a reference to the token, so the Token has to outlive this object.
        // Tests declare the token first, which makes it the last to be destroyed.
        sidecar = std::make_shared<FakeSidecar>(api.app(), [&token](const Json& frame) { return token.answer(frame); });
        EXPECT_TRUE(FakeSidecar::connect(api.app(), sidecar));
        // The routes look the device up in this list before they send anything. Without the entry,
        // requests for KEY-A would end in the 404 for an unknown device.
        talv::services::ws_client::store_device_list(api.link(), {kKey}, true);
    }

    // The operations sent since the last call, with their parameters.
    std::vector<Json> sent() {
        auto frames = sidecar->frames();
        // The sidecar's record keeps growing, so the new part starts at m_seen. With 3 frames
        // already read and 5 recorded, this returns those at index 3 and 4. A bare call to sent()
        // discards what earlier steps produced.
        std::vector<Json> fresh(frames.begin() + static_cast<std::ptrdiff_t>(m_seen), frames.end());
        m_seen = frames.size();
        return fresh;
    }
    // Advances the same position as sent(). Frames read through one of the two are gone for the
    // other, so a step has to choose between names and full parameters.
    std::vector<std::string> sent_ops() {
        std::vector<std::string> ops;
        for (const auto& frame : sent()) ops.push_back(frame.value("op", ""));
        return ops;
    }
    // The PIN is taken as verified, for tests about something else.
    void unlock() { api.link().ukey_pin_verified.insert(kKey, PinScope::local_programs()); }

    // Declared before the sidecar because the constructor builds the sidecar from api.app().
    // Members are destroyed in reverse order, so this object's hold on the sidecar is released
    // before the API goes.
    ApiUnderTest api;
    std::shared_ptr<FakeSidecar> sidecar;

private:
    // How many recorded frames the test has already taken through sent() or sent_ops().
    std::size_t m_seen = 0;
};

// Builds the complete parameter object expected in a frame. JSON equality ignores the order of the
// keys but not their number, so a comparison with this also fails when a route sends an extra
// parameter.
Json key_params(Json extra) {
    extra["vendor"] = kKey.vendor;
    extra["device_name"] = kKey.device_name;
    return extra;
}

// The HTTP status is 500 whatever the sidecar's code is; the code itself goes into errorCode and
// the message is kept word for word.
void expect_pass_through(const Reply& reply, const std::string& code, const std::string& message) {
    expect_error(reply, 500, message);
    EXPECT_EQ(reply.body.value("errorCode", ""), code);
}

// Takes Base64 text, not bytes, and writes lines of 64 characters ending in CR LF. The last line
// holds the rest; for 128 characters the loop stops after two full lines and adds no empty one.
std::string pem_of(const std::string& label, const std::string& base64) {
    std::string text = "-----BEGIN " + label + "-----\r\n";
    for (std::size_t at = 0; at < base64.size(); at += 64) text += base64.substr(at, 64) + "\r\n";
    return text + "-----END " + label + "-----\r\n";
}

class UkeyRoutes : public RoutesTest {
protected:
    Token token;
    // Must come after token: this initializer binds to it and the sidecar's callback goes on using
    // it until the fixture is destroyed.
    Attached on{token};
    ApiUnderTest& api = on.api;
};

// Goes through genkey in the order of its checks: algorithm, encoding, device, PIN, operation. The
// early refusals must leave neither a frame nor a window behind.
TEST_F(UkeyRoutes, GenkeyNamesTheAlgorithmAsTheSidecarDoesAndAsksThePinOnce) {
    // Algorithm names are case-sensitive here, and so are the encoding names in the next request.
    expect_error(api.post("/ukey/genkey", {{"device", "KEY-A"}, {"alg", "SM2"}}), 400, "不支持的算法");
    expect_error(api.post("/ukey/genkey", {{"device", "KEY-A"}, {"alg", "sm2"}, {"encoding", "PEM"}}), 400,
                 "不支持的编码格式: PEM");
    // Neither a differently written name nor an unknown one opens a window.
    for (const char* device : {"key-a", " KEY-A", "KEY-B"}) {
        expect_error(api.post("/ukey/genkey", {{"device", device}, {"alg", "sm2"}}), 404, "设备不存在");
    }
    // Checked once for all the refusals above, since frames add up until sent() is called.
    EXPECT_TRUE(on.sent().empty());
    EXPECT_TRUE(prompts().empty());

    // Two entries in one window: the first PIN is refused and the window stays open for the
    // second. That gives three frames, verify_pin twice and then gen_keypair.
    script({type_pin("0000"), type_pin(" 1234 ")});
    auto reply = api.post("/ukey/genkey", {{"device", "KEY-A"}, {"alg", "sm2"}});
    EXPECT_EQ(data_of(reply).value("publicKey", ""), b64(sm2_key().spki()));
    auto seen = prompts();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].kind, "ukey:vend/KEY-A");
    // The window's text is put together from PIN_INCORRECT and the remaining_retries value 3 in
    // the reply's details.
    EXPECT_EQ(seen[0].refusals, std::vector<std::string>{"PIN 码错误，剩余重试次数：3"});
    auto frames = on.sent();
    ASSERT_EQ(frames.size(), 3u);
    EXPECT_EQ(frames[1]["params"]["pin"], "1234");
    EXPECT_EQ(frames[2]["op"], "gen_keypair");
    // The HTTP name "sm2" becomes "ecc" for the sidecar, while "rsa" below stays the same.
    EXPECT_EQ(frames[2]["params"], key_params({{"alg", "ecc"}}));

    // Verified now: no window, and RSA goes by its own name with the sidecar's default size.
    reply = api.post("/ukey/genkey", {{"device", "KEY-A"}, {"alg", "rsa"}, {"encoding", "der"}});
    EXPECT_EQ(data_of(reply).value("publicKey", ""), b64(rsa_key().spki()));
    EXPECT_EQ(on.sent().at(0)["params"], key_params({{"alg", "rsa"}}));

    // 91 bytes of SM2 key make 124 Base64 characters: lines of 64 and 60.
    const auto spki = b64(sm2_key().spki());
    ASSERT_EQ(spki.size(), 124u);
    reply = api.post("/ukey/genkey", {{"device", "KEY-A"}, {"alg", "sm2"}, {"encoding", "pem"}});
    EXPECT_EQ(data_of(reply).value("publicKey", ""), pem_of("PUBLIC KEY", spki));
    // prompts() returns the windows opened since its last call, so an empty result here covers
    // both requests made after the first key was generated.
    EXPECT_TRUE(prompts().empty());
}

// Starts from a valid body and spoils it one way per case. The parameter checks have to come
// before the PIN, or the user would type it for a request that cannot succeed.
TEST_F(UkeyRoutes, InstallCertRefusesBadInputBeforeTheSidecarAndThePin) {
    const auto cert = token.certificate();
    struct Case {
        Json body;
        std::string message;  // a prefix when it ends in ": "
    };
    const Case cases[] = {
        {{{"encCert", cert}}, "encCert 与 encPriKey 须同时提供或同时缺省"},
        {{{"encPriKey", "QUJD"}}, "encCert 与 encPriKey 须同时提供或同时缺省"},
        {{{"certType", 2}}, "certType 仅支持 0（默认 CA）或 1（政务 CA）"},
        {{{"certType", -1}, {"encCert", cert}, {"encPriKey", "QUJD"}}, "certType 仅支持 0（默认 CA）或 1（政务 CA）"},
        {{{"alg", "rsa"}, {"encCert", cert}, {"encPriKey", "QUJD"}}, "双证书安装仅支持 alg=sm2"},
        {{{"alg", "SM2"}, {"encCert", cert}, {"encPriKey", "QUJD"}}, "双证书安装仅支持 alg=sm2"},
        {{{"cert", "not a certificate"}}, "签名证书解析失败（支持 PEM 或 base64 DER）: "},
        {{{"encCert", "QUJD"}, {"encPriKey", "QUJD"}}, "加密证书解析失败（支持 PEM 或 base64 DER）: "},
        {{{"encCert", cert}, {"encPriKey", "QU JD"}}, "encPriKey 须为合法 base64 编码的加密密钥对信封"},
        {{{"encCert", cert}, {"encPriKey", "QUJ"}}, "encPriKey 须为合法 base64 编码的加密密钥对信封"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.body.dump());
        Json body = {{"device", "KEY-A"}, {"cert", cert}, {"alg", "sm2"}};
        // update() overwrites fields of the same name and adds new ones, so a case lists just what
        // differs from the valid body. A case with "alg" replaces the "sm2" set above.
        body.update(c.body);
        auto reply = api.post("/ukey/install-cert", body);
        // The text after the colon comes from the certificate parser, so the test fixes the part
        // in front of it and leaves the rest open.
        if (c.message.ends_with(": ")) {
            expect_error_prefix(reply, 400, c.message);
        } else {
            expect_error(reply, 400, c.message);
        }
    }
    EXPECT_TRUE(on.sent().empty());
    EXPECT_TRUE(prompts().empty());
}

// Whatever form the caller chose, the sidecar should receive certificates as plain Base64 of the
// DER, while the encrypted key envelope goes through untouched.
TEST_F(UkeyRoutes, InstallCertSendsWhatItChecked) {
    on.unlock();
    const auto der = token.certificate();
    const auto pem = pem_of("CERTIFICATE", der);
    // One certificate, as PEM or as Base64: the same sign_cert; certType checked, not sent; alg not read.
    for (const Json& extra : {Json{{"cert", pem}}, Json{{"cert", der}, {"certType", 1}, {"alg", "rsa"}}}) {
        Json body = {{"device", "KEY-A"}, {"alg", "sm2"}};
        body.update(extra);
        EXPECT_EQ(data_of(api.post("/ukey/install-cert", body)), (Json{{"success", true}}));
        const auto frames = on.sent();
        ASSERT_EQ(frames.size(), 1u);
        EXPECT_EQ(frames[0]["op"], "install_cert");
        // Full equality also shows what is absent: the second body has certType 1, and no
        // cert_type may appear in the parameters of a single certificate.
        EXPECT_EQ(frames[0]["params"], key_params({{"sign_cert", der}}));
    }

    // A pair: the envelope as received, blanks included; certType only when given.
    Json body = {{"device", "KEY-A"}, {"alg", "sm2"}, {"cert", der}, {"encCert", pem}, {"encPriKey", " QUJD\n"}};
    data_of(api.post("/ukey/install-cert", body));
    // The encryption certificate came as PEM and is sent as Base64, but the envelope keeps its
    // leading blank and its line break. No cert_type appears, since the body did not give one.
    EXPECT_EQ(on.sent().at(0)["params"],
              key_params({{"sign_cert", der}, {"enc_cert", der}, {"enc_pri_key", " QUJD\n"}}));
    body["certType"] = 1;
    data_of(api.post("/ukey/install-cert", body));
    EXPECT_EQ(on.sent().at(0)["params"]["cert_type"], 1);

    // The same body was accepted a moment ago, so the error below comes from the token's reply and
    // not from the route's own checks.
    token.replace("install_cert", refused("CERT_MISMATCH", "CA 证书与本设备公钥不匹配，请重新申请证书"));
    expect_pass_through(api.post("/ukey/install-cert", body), "CERT_MISMATCH",
                        "CA 证书与本设备公钥不匹配，请重新申请证书");
    EXPECT_TRUE(prompts().empty());
}

// Covers both halves of signing: replies that hold no signature, and real signatures that OpenSSL
// accepts for SM2 and for RSA.
TEST_F(UkeyRoutes, SignGoesByTheContainerType) {
    on.unlock();
    const Json request = {{"device", "KEY-A"}, {"data", b64(kAbc)}, {"fmt", "whatever"}};
    // No key pair, a type in capitals: refused before anything is signed. The answer comes under
    // the request's op whichever step ended it, so an answer with neither a type nor a signature is
    // no success either.
    struct Refusal {
        WsResponse typed;
        int status;
        std::string message;
    };
    const Refusal refusals[] = {
        {ok_reply({{"type", "undefined"}}), 409, "容器未生成密钥对，请先 gen_keypair"},
        {ok_reply({{"type", "ECC"}}), 409, "容器未生成密钥对，请先 gen_keypair"},
        {ok_reply(Json::object()), 500, "UKey 签名失败"},
    };
    for (const auto& c : refusals) {
        token.replace("get_container_type", c.typed);
        // A reply with an unusable type gives 409 and tells the user to generate a key. A reply
        // with neither type nor signature says nothing about the container, so it is a plain 500.
        expect_error(api.post("/ukey/sign", request), c.status, c.message);
        // One frame per request: the route leaves the type query to the sidecar and does not send
        // get_container_type itself.
        EXPECT_EQ(on.sent_ops(), std::vector<std::string>{"sign_by_container_type"});
    }
    // Without this the last scripted reply, an empty object, would stay in force and the
    // signatures below would never be made.
    token.restore("get_container_type");

    // One exchange whatever the type; the SM2 options, which an RSA signature ignores, go with it.
    const auto params = key_params({{"data", b64(kAbc)}, {"sign_alg", "SM3_SM2"}, {"sig_encoding", "asn1"}});
    auto signature = from_base64(data_of(api.post("/ukey/sign", request)).value("signature", ""));
    EXPECT_TRUE(sm2_verify(sm2_key().spki(), kAbc, signature));
    auto frames = on.sent();
    ASSERT_EQ(frames.size(), 1u);
    EXPECT_EQ(frames[0]["op"], "sign_by_container_type");
    EXPECT_EQ(frames[0]["params"], params);

    token.set_container("rsa");
    signature = from_base64(data_of(api.post("/ukey/sign", request)).value("signature", ""));
    EXPECT_TRUE(rsa_verify(rsa_key().spki(), kAbc, signature));
    // The same parameters as for SM2: the route does not know the type before it sends, so it
    // cannot leave the SM2 options out.
    EXPECT_EQ(on.sent().at(0)["params"], params);
}

// The Base64 check ignores blanks around the data but not inside it, and an empty cipherEncoding
// counts as a wrong value, not as a missing one.
TEST_F(UkeyRoutes, DecryptChecksItsInputBeforeThePinAndSendsTheDataAsReceived) {
    struct Case {
        Json body;
        std::string message;
    };
    const Case refusals[] = {
        {{{"cipherEncoding", "ASN1"}}, "不支持的密文编码: ASN1"},
        {{{"cipherEncoding", ""}}, "不支持的密文编码: "},
        {{{"data", "QUJD*"}}, "data 须为合法 base64 编码的密文"},
        {{{"data", "QU JD"}}, "data 须为合法 base64 编码的密文"},
        {{{"data", "QUJ"}}, "data 须为合法 base64 编码的密文"},
    };
    for (const auto& c : refusals) {
        SCOPED_TRACE(c.body.dump());
        Json body = {{"device", "KEY-A"}, {"data", "QUJD"}};
        body.update(c.body);
        expect_error(api.post("/ukey/decrypt", body), 400, c.message);
    }
    EXPECT_TRUE(on.sent().empty());
    EXPECT_TRUE(prompts().empty());

    on.unlock();
    struct Sent {
        Json body;
        Json params;
    };
    // The first entry gives the defaults, sign_flag false and cipher_encoding asn1, and surrounds
    // the data with an ideographic space, a blank and a line break that must all reach the
    // sidecar. The second shows that empty data is accepted.
    const Sent sent[] = {
        {{{"data", "\u3000QUJD \n"}}, {{"data", "\u3000QUJD \n"}, {"sign_flag", false}, {"cipher_encoding", "asn1"}}},
        {{{"data", ""}, {"signFlag", true}, {"cipherEncoding", "raw_compressed"}},
         {{"data", ""}, {"sign_flag", true}, {"cipher_encoding", "raw_compressed"}}},
        {{{"data", "QUJD"}, {"cipherEncoding", "raw"}},
         {{"data", "QUJD"}, {"sign_flag", false}, {"cipher_encoding", "raw"}}},
    };
    for (const auto& c : sent) {
        SCOPED_TRACE(c.body.dump());
        Json body = {{"device", "KEY-A"}};
        body.update(c.body);
        EXPECT_EQ(data_of(api.post("/ukey/decrypt", body)).value("plaintext", ""), "aGVsbG8=");
        const auto frames = on.sent();
        ASSERT_EQ(frames.size(), 1u);
        EXPECT_EQ(frames[0]["op"], "decrypt");
        EXPECT_EQ(frames[0]["params"], key_params(c.params));
    }
    // A token may decrypt to nothing.
    token.replace("decrypt", ok_reply({{"plaintext", ""}}));
    EXPECT_EQ(data_of(api.post("/ukey/decrypt", {{"device", "KEY-A"}, {"data", "QUJD"}})), (Json{{"plaintext", ""}}));
}

TEST_F(UkeyRoutes, ExportsAskNoPin) {
    const auto cert = token.certificate();
    struct Flag {
        std::string query;         // appended to the target
        std::optional<bool> sent;  // nothing: refused
        std::string refusal;
    };
    // The words true and false are accepted in any of these capitalisations. A leading blank is
    // not trimmed, and an empty value is refused although a missing parameter means true.
    const Flag flags[] = {
        {"", true, ""},
        {"&signFlag=TRUE", true, ""},
        {"&signFlag=True", true, ""},
        {"&signFlag=FALSE", false, ""},
        {"&signFlag=false", false, ""},
        {"&signFlag=%20true", std::nullopt, "不支持的 signFlag 取值:  true"},
        {"&signFlag=0", std::nullopt, "不支持的 signFlag 取值: 0"},
        {"&signFlag=", std::nullopt, "不支持的 signFlag 取值: "},
        // The encoding is judged first.
        {"&signFlag=0&encoding=PEM", std::nullopt, "不支持的编码格式: PEM"},
    };
    for (const auto& f : flags) {
        SCOPED_TRACE(f.query);
        auto reply = api.get("/ukey/cert?device=KEY-A" + f.query);
        if (!f.sent) {
            expect_error(reply, 400, f.refusal);
            // A refused flag must not reach the sidecar. Checking inside the loop ties a stray
            // frame to the query that caused it.
            EXPECT_TRUE(on.sent().empty());
            continue;
        }
        const auto& data = data_of(reply);
        EXPECT_EQ(data.value("cert", ""), cert);
        // The serial number, name and date are not in the sidecar's reply; the route reads them
        // out of the certificate it received.
        EXPECT_EQ(data.value("serialNumber", ""), "1234ABCD");
        EXPECT_EQ(data["dn"].value("commonName", ""), "UKey 用户");
        EXPECT_FALSE(data.value("notBefore", "").empty());
        EXPECT_EQ(on.sent().at(0)["params"], key_params({{"sign_flag", *f.sent}}));
    }
    EXPECT_EQ(data_of(api.get("/ukey/cert?device=KEY-A&encoding=pem")).value("cert", ""), pem_of("CERTIFICATE", cert));
    // Drops the export_certificate frame of the PEM request, because the loop further down expects
    // nothing but export_public_key.
    on.sent();

    // The signing key pair whatever signFlag says; DER is the sidecar's text, PEM wraps it.
    const auto spki = b64(sm2_key().spki());
    EXPECT_EQ(data_of(api.get("/ukey/pubkey?device=KEY-A&signFlag=false")).value("publicKey", ""), spki);
    EXPECT_EQ(data_of(api.get("/ukey/pubkey?device=KEY-A&encoding=der&signFlag=nonsense")).value("publicKey", ""),
              spki);
    EXPECT_EQ(data_of(api.get("/ukey/pubkey?device=KEY-A&encoding=pem")).value("publicKey", ""),
              pem_of("PUBLIC KEY", spki));
    for (const auto& frame : on.sent()) {
        EXPECT_EQ(frame["op"], "export_public_key");
        // The flag is true even for the requests that said signFlag=false or nonsense: this route
        // neither uses nor checks it.
        EXPECT_EQ(frame["params"], key_params({{"sign_flag", true}}));
    }
    expect_error(api.get("/ukey/pubkey?device=KEY-A&encoding=PEM"), 400, "不支持的编码格式: PEM");

    // A reply without its certificate is no certificate, in either encoding.
    token.replace("export_certificate", ok_reply(Json::object()));
    expect_error_prefix(api.get("/ukey/cert?device=KEY-A"), 500, "解析证书失败: ");
    expect_error_prefix(api.get("/ukey/cert?device=KEY-A&encoding=pem"), 500, "解析证书失败: ");
    // Three characters are not a complete Base64 group. With PEM requested the text has to be
    // decoded first, so the error names the decoding and not the parsing.
    token.replace("export_certificate", ok_reply({{"certificate", "QUJ"}}));
    expect_error_prefix(api.get("/ukey/cert?device=KEY-A&encoding=pem"), 500, "证书 base64 解码失败: ");
    token.replace("export_public_key", ok_reply({{"pub_key", "QUJ"}}));
    expect_error_prefix(api.get("/ukey/pubkey?device=KEY-A&encoding=pem"), 500, "公钥 base64 解码失败: ");
    EXPECT_TRUE(prompts().empty());
}

// Works through what a failed exchange can look like, from a complete refusal down to no
// connection and no answer, and fixes the code and text a caller sees for each.
TEST_F(UkeyRoutes, SidecarRefusalsAndTheLinkFailing) {
    on.unlock();
    const Json sign = {{"device", "KEY-A"}, {"data", "QUJD"}, {"fmt", ""}};
    // Replaces the inner step; the type query before it still succeeds and the refusal comes back
    // through sign_by_container_type.
    token.replace("sign", refused("PIN_LOCKED", "PIN 已锁定"));
    expect_pass_through(api.post("/ukey/sign", sign), "PIN_LOCKED", "PIN 已锁定");
    // An empty code is replaced by INTERNAL, but the sidecar's message is kept. The route's own
    // text is used when there is no error at all, as in the next case.
    token.replace("sign", refused("", "设备忙"));
    expect_pass_through(api.post("/ukey/sign", sign), "INTERNAL", "设备忙");
    token.replace("sign", refused_without_error());
    expect_pass_through(api.post("/ukey/sign", sign), "INTERNAL", "UKey 签名失败");
    // Now the first step is refused. The replaced "sign" is no longer reached, and the caller sees
    // the same answer as before.
    token.replace("get_container_type", refused_without_error());
    expect_pass_through(api.post("/ukey/sign", sign), "INTERNAL", "UKey 签名失败");
    token.replace("export_certificate", refused_without_error());
    expect_pass_through(api.get("/ukey/cert?device=KEY-A"), "INTERNAL", "导出证书失败");
    token.replace("install_cert", refused_without_error());
    // An empty alg is accepted because there is no encryption pair, the one case in which the
    // route insists on sm2.
    expect_pass_through(
        api.post("/ukey/install-cert", {{"device", "KEY-A"}, {"alg", ""}, {"cert", token.certificate()}}), "INTERNAL",
        "安装证书失败");
    token.replace("export_public_key", refused("CONTAINER_NOT_OPEN", "容器未打开"));
    expect_pass_through(api.get("/ukey/pubkey?device=KEY-A"), "CONTAINER_NOT_OPEN", "容器未打开");

    // No connection at all: the link's own text.
    ApiUnderTest unconnected;
    // The list is filled without a sidecar, so the device lookup succeeds and the request fails at
    // the point of sending.
    talv::services::ws_client::store_device_list(unconnected.link(), {kKey}, true);
    expect_error(unconnected.get("/ukey/pubkey?device=KEY-A"), 500, "WS 请求失败: 发送 WS 请求失败: WebSocket 未连接");

    // A sidecar that does not answer within the (shortened) limit.
    Token silent;
    silent.replace("export_certificate", std::nullopt);
    // The limit of one second makes this request take about that long, and the number appears in
    // the expected text.
    Attached slow(silent, 1);
    expect_error(slow.api.get("/ukey/cert?device=KEY-A"), 500, "WS 请求失败: WS 请求超时（1s）: op=export_certificate");
}

TEST_F(UkeyRoutes, RoutesThatAskForThePinAnswerAtOnceWithoutAConnection) {
    // The key stays listed while the link reconnects, but no sidecar is connected: no PIN could be
    // verified, so no window opens.
    ApiUnderTest unconnected;
    talv::services::ws_client::store_device_list(unconnected.link(), {kKey}, true);
    // Bodies that are valid in themselves, so the missing connection is the first thing that can
    // stop them.
    const std::pair<const char*, Json> calls[] = {
        {"/ukey/genkey", {{"device", "KEY-A"}, {"alg", "sm2"}}},
        {"/ukey/install-cert", {{"device", "KEY-A"}, {"alg", ""}, {"cert", token.certificate()}}},
        {"/ukey/sign", {{"device", "KEY-A"}, {"data", "QUJD"}, {"fmt", ""}}},
        {"/ukey/decrypt", {{"device", "KEY-A"}, {"data", "QUJD"}}},
        {"/ukey/csr", {{"device", "KEY-A"}, {"subject", kSubject}}},
    };
    for (const auto& [route, body] : calls) {
        SCOPED_TRACE(route);
        expect_error(unconnected.post(route, body), 500, "WS 请求失败: 发送 WS 请求失败: WebSocket 未连接");
        // Inside the loop, so that a window is reported together with the route that opened it.
        EXPECT_TRUE(prompts().empty());
    }
}

// An ok flag without a usable result must not become an empty success. Four operations are tried
// with four kinds of incomplete reply.
TEST_F(UkeyRoutes, OkReplyWithoutItsResultIsAFailure) {
    on.unlock();
    struct Case {
        std::string op;
        std::function<Reply()> call;
        std::string message;
    };
    const Case cases[] = {
        {"gen_keypair",
         [&] {
             return api.post("/ukey/genkey", {{"device", "KEY-A"}, {"alg", "sm2"}});
         },
         "生成密钥对失败"},
        {"sign",
         [&] {
             return api.post("/ukey/sign", {{"device", "KEY-A"}, {"data", "QUJD"}, {"fmt", ""}});
         },
         "UKey 签名失败"},
        {"decrypt",
         [&] {
             return api.post("/ukey/decrypt", {{"device", "KEY-A"}, {"data", "QUJD"}});
         },
         "UKey 解密失败"},
        {"export_public_key", [&] { return api.get("/ukey/pubkey?device=KEY-A"); }, "导出公钥失败"},
    };
    // The field in which each operation returns its result, used to build replies where that field
    // exists but has the wrong type.
    const std::map<std::string, std::string> fields = {
        {"gen_keypair", "pub_key"}, {"sign", "signature"}, {"decrypt", "plaintext"}, {"export_public_key", "pub_key"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.op);
        // The field is missing, then a number, then null. The reply after the loop goes one step
        // further and has no data at all.
        for (const auto& data : {Json::object(), Json{{fields.at(c.op), 5}}, Json{{fields.at(c.op), nullptr}}}) {
            // Replaces the previous reply for this op. Nothing is restored between cases, since
            // the four routes called here do not depend on one another's operations.
            token.replace(c.op, ok_reply(data));
            expect_pass_through(c.call(), "INTERNAL", c.message);
        }
        token.replace(c.op, WsResponse{"", "", true, std::nullopt, std::nullopt});
        expect_pass_through(c.call(), "INTERNAL", c.message);
    }
}

// The service remembers the verification on its own side, so it can be out of date. The refusal
// has to clear it, or later requests would fail the same way without a window.
TEST_F(UkeyRoutes, PinNotVerifiedByTheSidecarAsksForThePinAgain) {
    const Json sign = {{"device", "KEY-A"}, {"data", "QUJD"}, {"fmt", ""}};
    script({type_pin("1234")});
    data_of(api.post("/ukey/sign", sign));
    EXPECT_EQ(prompts().size(), 1u);

    // The sidecar forgot the verification (its connection was renewed, say).
    token.replace("sign", refused("PIN_NOT_VERIFIED", "PIN 未验证"));
    expect_pass_through(api.post("/ukey/sign", sign), "PIN_NOT_VERIFIED", "PIN 未验证");
    EXPECT_TRUE(prompts().empty());
    // No origin has been set, so the request counts as coming from a local program, and that is
    // the scope whose entry must be gone.
    EXPECT_FALSE(api.link().ukey_pin_verified.contains(kKey, PinScope::local_programs()));

    token.restore("sign");
    script({type_pin("1234")});
    data_of(api.post("/ukey/sign", sign));
    EXPECT_EQ(prompts().size(), 1u);
    // Five frames for three requests. The third frame is the refused signature: no verify_pin
    // follows it within the same request, and the PIN is sent again with the next one.
    EXPECT_EQ(on.sent_ops(), (std::vector<std::string>{"verify_pin", "sign_by_container_type", "sign_by_container_type",
                                                       "verify_pin", "sign_by_container_type"}));
}

// A token that ended the login by itself refuses with its return code 0x0A00002D: the route
// answers that refusal, the key is no longer verified for any origin, and the next request asks
// for the PIN, whose window sends verify_pin again.
TEST_F(UkeyRoutes, TokenThatEndedItsLoginAsksForThePinAgain) {
    struct Case {
        const char* op;  // the operation the token refuses
        std::function<Reply()> call;
        std::string message;
    };
    // A CSR sends "sign" as a separate operation, so its case replaces that op, and the refusal
    // text arrives wrapped in the builder's prefixes.
    const Json pem_request = {{"device", "KEY-A"}, {"subject", kSubject}, {"encoding", "pem"}};
    const std::vector<Case> cases = {
        {"sign_by_container_type", [&] { return api.post("/ukey/sign", {{"device", "KEY-A"}, {"data", "QUJD"}, {"fmt", ""}}); },
         "用户没有登录"},
        {"decrypt", [&] { return api.post("/ukey/decrypt", {{"device", "KEY-A"}, {"data", "QUJD"}}); }, "用户没有登录"},
        {"gen_keypair", [&] { return api.post("/ukey/genkey", {{"device", "KEY-A"}, {"alg", "sm2"}}); }, "用户没有登录"},
        {"install_cert",
         [&] { return api.post("/ukey/install-cert", {{"device", "KEY-A"}, {"cert", token.certificate()}, {"alg", "sm2"}}); },
         "用户没有登录"},
        {"sign", [&] { return api.post("/ukey/csr", pem_request); },
         "生成 CSR 失败: CSR 生成失败: 请求信息签名失败: 签名失败: 用户没有登录"},
    };
    // The code is tried with lower-case and upper-case hex digits, since both spellings have to be
    // recognised as the same return code.
    for (const char* code : {"0x0a00002d", "0x0A00002D"}) {
        for (const auto& c : cases) {
            SCOPED_TRACE(std::string(c.op) + " " + code);
            api.set_origin("https://bank.example");
            on.unlock();
            // A second scope next to the one from unlock(). The request comes from the page, yet
            // the local programs' entry must go as well, because the login that ended belonged to
            // the token and not to one caller.
            api.link().ukey_pin_verified.insert(kKey, PinScope::of_origin("https://bank.example"));
            // Empties the record, so the count of verify_pin at the end covers this case alone.
            on.sent();
            token.replace(c.op, refused(code, "用户没有登录"));
            const auto refusal = c.call();
            expect_error(refusal, 500, c.message);
            EXPECT_TRUE(prompts().empty());
            for (const auto& scope : {PinScope::local_programs(), PinScope::of_origin("https://bank.example")}) {
                EXPECT_FALSE(api.link().ukey_pin_verified.contains(kKey, scope));
            }
            // The token works again, but the forgotten verification still has to be renewed: the
            // same call opens one window and then succeeds.
            token.restore(c.op);
            script({type_pin("1234")});
            EXPECT_EQ(c.call().status, 200);
            EXPECT_EQ(prompts().size(), 1u);
            const auto ops = on.sent_ops();
            // One verification for the two calls together: the refused call sent none and the
            // repeated one sent exactly one.
            EXPECT_EQ(std::count(ops.begin(), ops.end(), "verify_pin"), 1);
        }
    }
}

// A key verified for one page is verified again for another: its window sends verify_pin anew,
// as does every request of the opaque origin "null"; a program on this machine is a scope of its
// own. Each window names who asks and for what.
TEST_F(UkeyRoutes, AKeyVerifiedForOnePageIsVerifiedAgainForAnother) {
    const Json sign = {{"device", "KEY-A"}, {"data", "QUJD"}, {"fmt", ""}};
    struct Case {
        std::optional<std::string> origin;
        std::function<Reply()> call;
        // The origin and the name of the operation, joined by a blank. A request without an origin
        // shows "-" in its place.
        std::string asker;
    };
    // The order matters: each origin appears for the first time and so gets a window. "null" is
    // listed twice on purpose, since its second request must ask again.
    const std::vector<Case> cases = {
        {"https://bank.example", [&] { return api.post("/ukey/sign", sign); }, "https://bank.example 签名"},
        {"https://shop.example", [&] { return api.post("/ukey/decrypt", {{"device", "KEY-A"}, {"data", "QUJD"}}); },
         "https://shop.example 解密"},
        {"https://ca.example", [&] { return api.post("/ukey/genkey", {{"device", "KEY-A"}, {"alg", "sm2"}}); },
         "https://ca.example 生成密钥"},
        {"https://ra.example",
         [&] { return api.post("/ukey/install-cert", {{"device", "KEY-A"}, {"cert", token.certificate()}, {"alg", "sm2"}}); },
         "https://ra.example 安装证书"},
        {"https://csr.example", [&] { return api.post("/ukey/csr", {{"device", "KEY-A"}, {"subject", kSubject}}); },
         "https://csr.example 生成证书请求"},
        {std::nullopt, [&] { return api.post("/ukey/sign", sign); }, "- 签名"},
        {"null", [&] { return api.post("/ukey/sign", sign); }, "null 签名"},
        {"null", [&] { return api.post("/ukey/sign", sign); }, "null 签名"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.asker);
        api.set_origin(c.origin);
        script({type_pin("1234")});
        EXPECT_EQ(c.call().status, 200);
        auto seen = prompts();
        ASSERT_EQ(seen.size(), 1u);
        EXPECT_EQ(seen[0].kind, "ukey:vend/KEY-A");
        EXPECT_EQ(seen[0].asker, c.asker);
        // The verification has to come before the operation itself, whatever that operation is.
        EXPECT_EQ(on.sent_ops().front(), "verify_pin");
    }
    // Goes back to scopes verified earlier. The verifications made since then for other pages have
    // not removed theirs, so the three signatures need no window.
    for (const std::optional<std::string>& origin :
         {std::optional<std::string>("https://bank.example"), std::optional<std::string>("https://shop.example"),
          std::optional<std::string>()}) {
        api.set_origin(origin);
        EXPECT_EQ(api.post("/ukey/sign", sign).status, 200);
    }
    EXPECT_TRUE(prompts().empty());
    EXPECT_EQ(on.sent_ops(), std::vector<std::string>(3, "sign_by_container_type"));
}

// The route builds and encodes the request itself and uses the token for three things: the
// container type, the public key and the signature. OpenSSL then checks the finished request.
TEST_F(UkeyRoutes, CsrIsBuiltHereAndSignedByTheToken) {
    on.unlock();
    const Json pem_request = {{"device", "KEY-A"}, {"subject", kSubject}, {"encoding", "pem"}};
    token.set_container("undefined");
    expect_error(api.post("/ukey/csr", pem_request), 409, "容器未生成密钥对，请先 genkey");
    // Unlike /ukey/sign, this route asks for the type as a separate step, because it needs to know
    // the algorithm before it can build what is to be signed.
    EXPECT_EQ(on.sent_ops(), std::vector<std::string>{"get_container_type"});

    token.set_container("ecc");
    const auto pem = data_of(api.post("/ukey/csr", pem_request)).value("csr", "");
    EXPECT_TRUE(pem.starts_with("-----BEGIN CERTIFICATE REQUEST-----\r\n")) << pem;
    EXPECT_TRUE(pem.ends_with("-----END CERTIFICATE REQUEST-----\r\n"));
    auto verified = openssl_req_verify(pem, true);
    EXPECT_EQ(verified.status, 0) << verified.output;
    auto frames = on.sent();
    // The order is get_container_type, export_public_key, sign: the public key is part of the
    // signed content, so it must be fetched first.
    ASSERT_EQ(frames.size(), 3u);
    EXPECT_EQ(frames[1]["params"], key_params({{"sign_flag", true}}));
    EXPECT_EQ(frames[2]["op"], "sign");
    EXPECT_EQ(frames[2]["params"]["sign_alg"], "SM3_SM2");
    EXPECT_EQ(frames[2]["params"]["sig_encoding"], "asn1");

    token.set_container("rsa");
    const auto der = data_of(api.post("/ukey/csr", {{"device", "KEY-A"}, {"subject", kSubject}})).value("csr", "");
    // Without an encoding the route returns Base64 of the DER, which is wrapped as PEM here for
    // OpenSSL. The flag is false for the RSA request and true for the SM2 one above.
    verified = openssl_req_verify(*codec::pem_encode("CERTIFICATE REQUEST", from_base64(der)), false);
    EXPECT_EQ(verified.status, 0) << verified.output;
    frames = on.sent();
    ASSERT_EQ(frames.size(), 3u);
    // The type is known by now, so the SM2 options are left out for RSA; /ukey/sign sends them in
    // both cases.
    EXPECT_FALSE(frames[2]["params"].contains("sign_alg"));
    EXPECT_FALSE(frames[2]["params"].contains("sig_encoding"));

    // Bytes that are no DER {r, s}: refused for SM2, taken as they are for RSA.
    token.replace("sign", ok_reply({{"signature", "AAEC"}}));
    // The container is still "rsa" here, so the three bytes go into the request unexamined. The
    // same reply fails for SM2 two lines on.
    data_of(api.post("/ukey/csr", pem_request));
    token.set_container("ecc");
    expect_error_prefix(api.post("/ukey/csr", pem_request), 500,
                        "生成 CSR 失败: CSR 生成失败: 请求信息签名失败: 签名失败: 签名 ASN.1 DER 解码失败: ");
    token.replace("sign", ok_reply(Json::object()));
    expect_error(api.post("/ukey/csr", pem_request), 500,
                 "生成 CSR 失败: CSR 生成失败: 请求信息签名失败: 签名失败: UKey 签名响应中缺少 signature 字段");

    // Here a subject the builder cannot read is no parameter error.
    token.restore("sign");
    // Field names are case-sensitive: "CN" works in kSubject, "cn" is unknown. The error appears
    // as a 500 with INTERNAL and not as a 400.
    expect_pass_through(api.post("/ukey/csr", {{"device", "KEY-A"}, {"subject", R"([{"name":"cn","value":"x"}])"}}),
                        "INTERNAL", "生成 CSR 失败: Subject 解析失败: 构建 X509Name 失败: 未知的 Subject 字段名: cn");
    // A thousand opening brackets exceed the parser's nesting limit, so the text is refused as an
    // ordinary error before the missing closing brackets matter.
    expect_pass_through(api.post("/ukey/csr", {{"device", "KEY-A"}, {"subject", std::string(1000, '[')}}), "INTERNAL",
                        "生成 CSR 失败: Subject 解析失败: Subject JSON 解析失败: recursion limit exceeded");

    // A refusal of the signature passes through the builder's layers; the verification is forgotten.
    token.replace("sign", refused("PIN_NOT_VERIFIED", "PIN 未验证"));
    expect_error(api.post("/ukey/csr", pem_request), 500,
                 "生成 CSR 失败: CSR 生成失败: 请求信息签名失败: 签名失败: PIN 未验证");
    // Although the refusal is buried in the builder's text, its code must still be noticed and the
    // stored verification cleared.
    EXPECT_FALSE(api.link().ukey_pin_verified.contains(kKey, PinScope::local_programs()));
}

TEST_F(UkeyRoutes, CsrSignatureTimeLimitNestsTheLinkText) {
    Token silent;
    // Only the signature is silent; type and public key are answered, so the time limit is reached
    // inside the CSR builder.
    silent.replace("sign", std::nullopt);
    Attached slow(silent, 1);
    slow.unlock();
    const Json request = {{"device", "KEY-A"}, {"subject", kSubject}};
    expect_error(slow.api.post("/ukey/csr", request), 500,
                 "生成 CSR 失败: CSR 生成失败: 请求信息签名失败: 签名失败: WS 请求超时（1s）: op=sign");
    // The same connection is used again after the first time-out. For RSA the link's prefix stands
    // where the SM2 path has its own, so the two texts differ in the middle.
    silent.set_container("rsa");
    expect_error(slow.api.post("/ukey/csr", request), 500,
                 "生成 CSR 失败: CSR 生成失败: 请求信息签名失败: WS 请求失败: WS 请求超时（1s）: op=sign");
}

// The check looks at existence and extension, not at content: the accepted file holds a single
// letter and is no archive.
TEST(UkeyImportFile, OnlyExistingZipFiles) {
    namespace fs = std::filesystem;
    // The process id keeps test processes running at the same time out of each other's directory.
    const auto dir = fs::temp_directory_path() / ("talv-import-" + std::to_string(::getpid()));
    fs::create_directories(dir);
    for (const char* name : {"keys.ZIP", "keys.txt", "keys", "keys."}) std::ofstream(dir / name) << "x";
    using talv::api_server::handlers::check_import_file;
    EXPECT_TRUE(check_import_file(dir / "keys.ZIP"));
    EXPECT_EQ(check_import_file(dir / "keys.txt").error(), "只支持导入zip格式的文件");
    EXPECT_EQ(check_import_file(dir / "keys").error(), "文件没有扩展名");
    // For std::filesystem the extension of "keys." is "." and not empty, so this is a wrong
    // extension, while "keys" has none at all.
    EXPECT_EQ(check_import_file(dir / "keys.").error(), "只支持导入zip格式的文件");
    EXPECT_EQ(check_import_file(dir / "absent.zip").error(), "文件不存在: " + (dir / "absent.zip").string());
    // The checks above are EXPECTs, which do not end the test when they fail, so the directory is
    // removed in that case too.
    fs::remove_all(dir);
}

}  // namespace
