// The soft-identity routes over HTTP: a scripted user answers the real PIN channel, OpenSSL
// judges keys, signatures and requests.

#include <chrono>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/post.hpp>

#include <gtest/gtest.h>

#include "cert/identity.hpp"
#include "cert/key_text.hpp"
#include "cipher/pin_seal.hpp"
#include "codec/base64.hpp"
#include "codec/pem.hpp"
#include "db/global_db.hpp"
#include "db/identity_ops.hpp"
#include "db/identity_repo.hpp"
#include "db/sqlite.hpp"
#include "../support/child_process.hpp"
#include "api_server/router.hpp"
#include "harness.hpp"
#include "testing/wait.hpp"
#include "state/pin_state.hpp"

namespace {

using namespace talv::soft_test;
using talv::test::wait_until;
using ::codec::Bytes;
using namespace std::chrono_literals;
using talv::state::PinScope;

const std::string kSubject = R"([{"name":"CN","value":"张三"},{"name":"O","value":"Talv"},{"name":"C","value":"CN"}])";
const Bytes kAbc{'a', 'b', 'c'};

bool pin_cached(talv::state::PinState& pins, const std::string& name, const std::string& alg) {
    return pins.cache.pin(PinScope::local_programs(), name, alg).has_value();
}

class SoftRoutes : public RoutesTest {
protected:
    // A new identity through the route, with the set-PIN window answered.
    std::string genkey(const std::string& name, const std::string& alg, const std::string& pin) {
        script({type_pin(pin)});
        auto reply = api.post("/soft/genkey", {{"name", name}, {"alg", alg}});
        auto spki = data_of(reply).value("publicKey", "");
        auto seen = prompts();
        EXPECT_EQ(seen.size(), 1u);
        if (!seen.empty()) {
            EXPECT_EQ(seen[0].kind, "set:" + name + " (" + alg + ")");
        }
        return spki;
    }

    std::string query(const std::string& route, const std::string& name, const std::string& extra = "") {
        return route + "?name=" + url_escape(name) + extra;
    }

    ApiUnderTest api;
};

TEST_F(SoftRoutes, Sm2IdentityFromKeyToDeletion) {
    const std::string name = "sm2 张三";
    const auto spki_b64 = genkey(name, "sm2", "1234");
    const auto spki = from_base64(spki_b64);
    ASSERT_EQ(spki.size(), 91u);
    EXPECT_EQ(spki[0], 0x30);
    EXPECT_EQ(spki[1], 0x59);

    // Public key: DER is one line of Base64, PEM the stored text with CR LF lines.
    EXPECT_EQ(data_of(api.get(query("/soft/pubkey", name))).value("publicKey", ""), spki_b64);
    const auto pem = data_of(api.get(query("/soft/pubkey", name, "&encoding=pem"))).value("publicKey", "");
    EXPECT_EQ(pem, *codec::pem_encode("PUBLIC KEY", spki, codec::LineEnding::CrLf));
    expect_error(api.get(query("/soft/cert", name)), 409, "未安装证书");

    // Signing: the PIN is cached, OpenSSL accepts the signature with the default user ID, and
    // two signatures differ (random k).
    const auto sign = [&](const std::string& data) {
        return api.post("/soft/sign", {{"name", name}, {"data", data}, {"fmt", "anything"}, {"alg", "sm2"}});
    };
    const auto first = from_base64(data_of(sign("YWJj")).value("signature", ""));
    const auto second = from_base64(data_of(sign("YWJj")).value("signature", ""));
    EXPECT_TRUE(sm2_verify(spki, kAbc, first));
    EXPECT_TRUE(sm2_verify(spki, kAbc, second));
    EXPECT_NE(first, second);
    EXPECT_FALSE(sm2_verify(spki, Bytes{'a', 'b', 'd'}, first));
    EXPECT_TRUE(sm2_verify(spki, {}, from_base64(data_of(sign("")).value("signature", ""))));
    EXPECT_TRUE(prompts().empty());

    // The request verifies with the distinguishing ID; DER output is its Base64.
    const auto csr_pem = data_of(api.post("/soft/csr", {{"name", name}, {"subject", kSubject}, {"encoding", "pem"}}))
                             .value("csr", "");
    EXPECT_NE(csr_pem.find("-----END CERTIFICATE REQUEST-----\r\n"), std::string::npos);
    const auto verified = openssl_req_verify(csr_pem, true);
    EXPECT_EQ(verified.status, 0) << verified.output;
    EXPECT_NE(verified.output.find("verify OK"), std::string::npos) << verified.output;
    const auto csr_der = from_base64(data_of(api.post("/soft/csr", {{"name", name}, {"subject", "[]"}})).value("csr", ""));
    EXPECT_EQ(csr_der[0], 0x30);

    // A certificate for another key is refused before any window; the matching one is stored.
    const auto other = unrelated_certificate();
    expect_error(api.post("/soft/install-cert", {{"name", name}, {"alg", "sm2"}, {"cert", codec::base64_encode(other)}}),
                 400, "公钥不匹配");
    const auto cert = issue_certificate(csr_pem);
    const auto cert_pem = *codec::pem_encode("CERTIFICATE", cert, codec::LineEnding::Lf);
    const auto sent = "\n" + cert_pem + "\n";
    EXPECT_TRUE(data_of(api.post("/soft/install-cert", {{"name", name}, {"alg", "sm2"}, {"cert", sent}}))
                    .value("success", false));
    const auto pem_cert = data_of(api.get(query("/soft/cert", name, "&encoding=pem")));
    EXPECT_EQ(pem_cert.value("cert", ""), sent);
    const auto der_cert = data_of(api.get(query("/soft/cert", name)));
    EXPECT_EQ(der_cert.value("cert", ""), codec::base64_encode(cert));
    EXPECT_EQ(der_cert.value("serialNumber", ""), "1234ABCD");
    EXPECT_EQ(der_cert["dn"].value("commonName", ""), "张三");
    EXPECT_EQ(der_cert["dn"].value("organization", ""), "Talv");
    EXPECT_EQ(der_cert["dn"].value("country", ""), "CN");
    EXPECT_EQ(der_cert.value("notBefore", "").size(), 24u);

    auto list = data_of(api.get("/soft/list"));
    auto item = std::find_if(list.begin(), list.end(), [&](const Json& i) { return i.value("name", "") == name; });
    ASSERT_NE(item, list.end());
    EXPECT_EQ(item->value("alg", ""), "sm2");
    EXPECT_EQ(item->value("cn", ""), "张三");
    EXPECT_TRUE(item->value("isRegistered", false));
    EXPECT_GT(item->value("createdAt", 0ll), 0);
    EXPECT_GE(item->value("updatedAt", 0ll), item->value("createdAt", 0ll));

    // Deletion with the PIN cached asks nothing, forgets the PIN, and is final.
    EXPECT_TRUE(data_of(api.del(query("/soft/delete", name))).value("success", false));
    EXPECT_TRUE(prompts().empty());
    expect_error(api.del(query("/soft/delete", name)), 404, "身份不存在");
    expect_error(api.get(query("/soft/pubkey", name)), 404, "身份不存在");
}

TEST_F(SoftRoutes, NameOfTwelveKibibytesOfCjkTextIsUsableInQueries) {
    // Percent-encoding triples it: 36 KiB of request line, far past the common 8 KiB header limits.
    std::string name;
    for (int i = 0; i < 4096; ++i) name += "名";
    ASSERT_EQ(name.size(), 12u * 1024);
    const auto spki = from_base64(genkey(name, "sm2", "2468"));
    EXPECT_EQ(data_of(api.get(query("/soft/pubkey", name, "&alg=sm2"))).value("publicKey", ""), codec::base64_encode(spki));
    const auto signature = data_of(api.post("/soft/sign", {{"name", name}, {"data", "YWJj"}, {"fmt", ""}}));
    EXPECT_TRUE(sm2_verify(spki, kAbc, from_base64(signature.value("signature", ""))));
    EXPECT_TRUE(data_of(api.del(query("/soft/delete", name, "&alg=sm2"))).value("success", false));
    expect_error(api.get(query("/soft/pubkey", name)), 404, "身份不存在");
}

TEST_F(SoftRoutes, RsaIdentitySignsAndRequests) {
    const std::string name = "rsa-one";
    const auto spki = from_base64(genkey(name, "rsa", "abcd"));
    const auto signature = from_base64(
        data_of(api.post("/soft/sign", {{"name", name}, {"data", "YWJj"}, {"fmt", ""}})).value("signature", ""));
    EXPECT_EQ(signature.size(), 256u);
    EXPECT_TRUE(rsa_verify(spki, kAbc, signature));

    const auto csr_pem = data_of(api.post("/soft/csr", {{"name", name}, {"subject", kSubject}, {"encoding", "pem"}}))
                             .value("csr", "");
    const auto verified = openssl_req_verify(csr_pem, false);
    EXPECT_EQ(verified.status, 0) << verified.output;

    // Stored as Base64 of the DER, the certificate still goes out in both encodings.
    const auto cert = issue_certificate(csr_pem);
    EXPECT_TRUE(data_of(api.post("/soft/install-cert", {{"name", name}, {"alg", "rsa"}, {"cert", codec::base64_encode(cert)}}))
                    .value("success", false));
    EXPECT_EQ(data_of(api.get(query("/soft/cert", name))).value("cert", ""), codec::base64_encode(cert));
    EXPECT_EQ(data_of(api.get(query("/soft/cert", name, "&encoding=pem"))).value("cert", ""),
              *codec::pem_encode("CERTIFICATE", cert, codec::LineEnding::CrLf));
    expect_error(api.post("/soft/install-cert", {{"name", name}, {"alg", "sm2"}, {"cert", codec::base64_encode(cert)}}),
                 404, "身份不存在");

    EXPECT_TRUE(data_of(api.del(query("/soft/delete", name, "&alg=rsa"))).value("success", false));
}

TEST_F(SoftRoutes, RefusalsBeforeAnyWindow) {
    const std::string name = "refusals";
    genkey(name, "sm2", "1111");
    struct Case {
        const char* what;
        std::function<Reply(ApiUnderTest&)> call;
        int status;
        std::string message;
    };
    const std::vector<Case> cases = {
        {"genkey upper-case alg", [](auto& a) { return a.post("/soft/genkey", {{"name", "x"}, {"alg", "SM2"}}); }, 400,
         "不支持的算法"},
        {"genkey padded alg", [](auto& a) { return a.post("/soft/genkey", {{"name", "x"}, {"alg", " sm2"}}); }, 400,
         "不支持的算法"},
        {"genkey upper-case encoding",
         [](auto& a) { return a.post("/soft/genkey", {{"name", "x"}, {"alg", "sm2"}, {"encoding", "PEM"}}); }, 400,
         "不支持的编码格式: PEM"},
        {"pubkey encoding checked first", [](auto& a) { return a.get("/soft/pubkey?name=nobody&encoding=DER"); }, 400,
         "不支持的编码格式: DER"},
        {"pubkey unknown name", [](auto& a) { return a.get("/soft/pubkey?name=nobody"); }, 404, "身份不存在"},
        {"pubkey alg case-sensitive", [&](auto& a) { return a.get(query("/soft/pubkey", name, "&alg=SM2")); }, 404,
         "身份不存在"},
        {"cert unknown name", [](auto& a) { return a.get("/soft/cert?name=nobody&encoding=pem"); }, 404, "身份不存在"},
        {"sign other algorithm",
         [&](auto& a) { return a.post("/soft/sign", {{"name", name}, {"data", "YWJj"}, {"fmt", ""}, {"alg", "rsa"}}); },
         404, "身份不存在"},
        {"csr unknown name", [](auto& a) { return a.post("/soft/csr", {{"name", "nobody"}, {"subject", "[]"}}); }, 404,
         "身份不存在"},
        {"csr bad encoding",
         [&](auto& a) { return a.post("/soft/csr", {{"name", name}, {"subject", "[]"}, {"encoding", "base64"}}); }, 400,
         "不支持的编码格式: base64"},
        {"install unreadable PEM",
         [&](auto& a) {
             return a.post("/soft/install-cert",
                           {{"name", name}, {"alg", "sm2"}, {"cert", "-----BEGIN CERTIFICATE-----\nAAAA\n"}});
         },
         400, ""},
        {"install certificate of another key",
         [&](auto& a) {
             return a.post("/soft/install-cert",
                           {{"name", name}, {"alg", "sm2"}, {"cert", codec::base64_encode(unrelated_certificate())}});
         },
         400, "公钥不匹配"},
        {"delete unknown name", [](auto& a) { return a.del("/soft/delete?name=nobody"); }, 404, "身份不存在"},
        {"delete without a name", [](auto& a) { return a.del("/soft/delete"); }, 400, ""},
    };
    ApiUnderTest fresh;  // nothing cached: a window would show up as an unscripted prompt
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const auto reply = c.call(fresh);
        if (c.message.empty()) {
            EXPECT_EQ(reply.status, c.status) << reply.body.dump();
        } else {
            expect_error(reply, c.status, c.message);
        }
    }
    EXPECT_TRUE(prompts().empty());
    const auto unreadable = fresh.post("/soft/install-cert", {{"name", name}, {"alg", "sm2"}, {"cert", "-----BEGIN CERTIFICATE-----\nAAAA\n"}});
    expect_error_prefix(unreadable, 400, "解析证书失败: PEM 解码失败: ");
    EXPECT_TRUE(data_of(api.del(query("/soft/delete", name))).value("success", false));
}

TEST_F(SoftRoutes, WindowsAnswersAndRefusalsAfterThePin) {
    const std::string name = "windows";
    genkey(name, "sm2", "2468");
    ApiUnderTest fresh;  // a restarted client: the PIN must be asked again

    // Cancel answers 401 and caches nothing: the next request asks again.
    script({cancel_window()});
    expect_error(fresh.post("/soft/sign", {{"name", name}, {"data", "YWJj"}, {"fmt", ""}}), 401, "用户取消");
    ASSERT_EQ(prompts().size(), 1u);

    // A wrong PIN keeps the window open with the verifier's text; a padded right one passes.
    script({type_pin("0000"), type_pin("   "), type_pin(" 2468 ")});
    expect_error_prefix(fresh.post("/soft/sign", {{"name", name}, {"data", "YWJj\n"}, {"fmt", ""}}), 400,
                        "base64 解码失败: ");
    auto seen = prompts();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].kind, "verify");
    EXPECT_EQ(seen[0].refusals, (std::vector<std::string>{"PIN 码错误或私钥已损坏", "PIN 码不能为空"}));
    expect_error_prefix(fresh.post("/soft/sign", {{"name", name}, {"data", "YWJ"}, {"fmt", ""}}), 400,
                        "base64 解码失败: ");

    expect_error_prefix(fresh.post("/soft/csr", {{"name", name}, {"subject", R"([{"name":"cn","value":"x"}])"}}), 400,
                        "Subject 解析失败: 构建 X509Name 失败: 未知的 Subject 字段名: cn");
    expect_error_prefix(fresh.post("/soft/csr", {{"name", name}, {"subject", R"({"CN":"x"})"}}), 400,
                        "Subject 解析失败: Subject JSON 解析失败: ");
    expect_error(fresh.post("/soft/csr", {{"name", name}, {"subject", std::string(100000, '[')}}), 400,
                 "Subject 解析失败: Subject JSON 解析失败: text of 100000 bytes exceeds the limit of 65536 bytes");
    expect_error(fresh.post("/soft/csr", {{"name", name}, {"subject", std::string(1000, '[')}}), 400,
                 "Subject 解析失败: Subject JSON 解析失败: recursion limit exceeded");

    // A second genkey in the same process reuses the cached PIN: no window, a new key.
    const auto old_key = fresh.get(query("/soft/pubkey", name)).body["data"].value("publicKey", "");
    const auto renewed = fresh.post("/soft/genkey", {{"name", name}, {"alg", "sm2"}, {"encoding", "pem"}});
    EXPECT_NE(data_of(renewed).value("publicKey", "").find("-----BEGIN PUBLIC KEY-----\r\n"), std::string::npos);
    EXPECT_NE(fresh.get(query("/soft/pubkey", name)).body["data"].value("publicKey", ""), old_key);
    EXPECT_TRUE(prompts().empty());

    // A cancelled genkey for a new name stores nothing.
    script({cancel_window()});
    expect_error(fresh.post("/soft/genkey", {{"name", "never"}, {"alg", "rsa"}}), 401, "用户取消");
    ASSERT_EQ(prompts().size(), 1u);
    expect_error(fresh.get("/soft/pubkey?name=never"), 404, "身份不存在");

    EXPECT_TRUE(data_of(fresh.del(query("/soft/delete", name))).value("success", false));
}

TEST_F(SoftRoutes, LogLinesOfGenkeyAndOfAmbiguousNames) {
    const std::string name = "logged";
    take_log_messages();
    genkey(name, "sm2", "1212");
    const std::vector<std::string> first = {
        "genkey: 开始 PIN 验证 name=logged alg=sm2", "genkey: PIN 验证通过，开始生成 sm2 密钥对",
        "genkey: 密钥对生成完成", "genkey: 私钥加密完成，写入数据库", "genkey: 完成 name=logged"};
    auto lines = take_log_messages();
    std::erase_if(lines, [](const std::string& line) { return line.rfind("genkey: ", 0) != 0; });
    EXPECT_EQ(lines, first);

    // Again for the same pair: no window (the PIN is cached), and the replacement is logged.
    data_of(api.post("/soft/genkey", {{"name", name}, {"alg", "sm2"}}));
    lines = take_log_messages();
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.front(), "genkey: 身份已存在，验证 PIN 后覆盖重新生成 name=logged alg=sm2");

    // Two algorithms under one name: without alg the first in list order answers (the newer
    // one; within one second the store's order decides), with a warning naming its algorithm.
    const auto rsa_key = genkey(name, "rsa", "3434");
    std::string first_alg;
    const auto list = data_of(api.get("/soft/list"));
    for (const auto& item : list) {
        if (item.value("name", "") == name) {
            first_alg = item.value("alg", "");
            break;
        }
    }
    take_log_messages();
    const auto answered = data_of(api.get(query("/soft/pubkey", name))).value("publicKey", "");
    EXPECT_EQ(answered == rsa_key, first_alg == "rsa");
    EXPECT_EQ(take_log_messages(), std::vector<std::string>{"存在多个名为 'logged' 的身份，未指定 alg，默认使用最新创建的一条（算法 " +
                                                            first_alg + "）"});
    EXPECT_EQ(data_of(api.get(query("/soft/pubkey", name, "&alg=rsa"))).value("publicKey", ""), rsa_key);
    EXPECT_TRUE(take_log_messages().empty());

    // The row as stored: unregistered, no certificate, created and updated together.
    auto row = talv::db::with_connection([&](auto& conn) {
        auto items = talv::db::list_identities(conn, talv::cert::IdentityStatus::Normal, std::nullopt);
        return std::find_if(items->begin(), items->end(), [&](const auto& i) { return i.name == name; })->id;
    });
    auto stored = talv::db::with_connection([&](auto& conn) { return talv::db::get_identity_by_id(conn, *row); });
    ASSERT_TRUE(stored && *stored && **stored);
    const auto& identity = ***stored;
    EXPECT_FALSE(identity.is_registered);
    EXPECT_FALSE(identity.uuid.has_value());
    EXPECT_EQ(identity.sort_order, 0);
    EXPECT_EQ(identity.created_at, identity.updated_at);
    EXPECT_TRUE(identity.cn.empty() && identity.ca_cert.empty() && identity.csr.empty());

    script({});
    take_log_messages();
    EXPECT_TRUE(data_of(api.del(query("/soft/delete", name))).value("success", false));
    EXPECT_EQ(take_log_messages(), std::vector<std::string>{"delete: 已永久删除身份 'logged'（2 条记录）"});
    // Both PINs are forgotten with their identities.
    EXPECT_FALSE(pin_cached(api.pins(), name, "sm2"));
    EXPECT_FALSE(pin_cached(api.pins(), name, "rsa"));
}

TEST_F(SoftRoutes, CachedPinThatNoLongerOpensTheKeyIsForgotten) {
    const std::string name = "stale";
    genkey(name, "sm2", "1357");
    ApiUnderTest fresh;
    fresh.pins().cache.keep_pin(PinScope::local_programs(), name, "sm2", codec::SecretString(std::string_view("9999")));
    // The cached PIN is wrong: the request fails once, and the next one asks again.
    expect_error(fresh.post("/soft/sign", {{"name", name}, {"data", "YWJj"}, {"fmt", ""}}), 500,
                 "解密私钥失败: PIN 码错误或私钥已损坏");
    EXPECT_TRUE(prompts().empty());
    script({type_pin("1357")});
    data_of(fresh.post("/soft/sign", {{"name", name}, {"data", "YWJj"}, {"fmt", ""}}));
    EXPECT_EQ(prompts().size(), 1u);
    EXPECT_TRUE(data_of(fresh.del(query("/soft/delete", name))).value("success", false));
}

// A PIN typed for one page unlocks nothing for another: each route of the identity asks another
// origin first, naming that origin and what the PIN is for; a program on this machine (no Origin)
// and an empty Origin are scopes of their own, and the opaque origin "null" is asked every time.
// The deletion of the identity forgets its PIN for every origin.
TEST_F(SoftRoutes, APinTypedForOnePageUnlocksNothingForAnother) {
    const std::string name = "per-origin";
    api.set_origin("https://bank.example");
    script({type_pin("1357")});
    const auto spki =
        from_base64(data_of(api.post("/soft/genkey", {{"name", name}, {"alg", "sm2"}})).value("publicKey", ""));
    auto seen = prompts();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].kind, "set:per-origin (sm2)");
    EXPECT_EQ(seen[0].asker, "https://bank.example 生成密钥");
    const Json sign = {{"name", name}, {"data", "YWJj"}, {"fmt", ""}};
    EXPECT_TRUE(sm2_verify(spki, kAbc, from_base64(data_of(api.post("/soft/sign", sign)).value("signature", ""))));
    const auto csr = data_of(api.post("/soft/csr", {{"name", name}, {"subject", kSubject}, {"encoding", "pem"}}));
    const auto cert = codec::base64_encode(issue_certificate(csr.value("csr", "")));
    EXPECT_TRUE(prompts().empty());

    struct Case {
        std::optional<std::string> origin;
        std::function<Reply()> call;
        std::string asker;
    };
    const auto signing = [&] { return api.post("/soft/sign", sign); };
    const std::vector<Case> cases = {
        {"https://shop.example", signing, "https://shop.example 签名"},
        {"http://127.0.0.1:8080", [&] { return api.post("/soft/csr", {{"name", name}, {"subject", kSubject}}); },
         "http://127.0.0.1:8080 生成证书请求"},
        {"https://ca.example",
         [&] { return api.post("/soft/install-cert", {{"name", name}, {"alg", "sm2"}, {"cert", cert}}); },
         "https://ca.example 安装证书"},
        {"https://bank.example:443", [&] { return api.post("/soft/genkey", {{"name", name}, {"alg", "sm2"}}); },
         "https://bank.example:443 替换密钥"},
        {std::nullopt, signing, "- 签名"},
        {"", signing, " 签名"},
        {"null", signing, "null 签名"},
        {"null", signing, "null 签名"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.asker);
        api.set_origin(c.origin);
        script({type_pin("1357")});
        EXPECT_EQ(c.call().status, 200);
        seen = prompts();
        ASSERT_EQ(seen.size(), 1u);
        EXPECT_EQ(seen[0].kind, "verify");
        EXPECT_EQ(seen[0].asker, c.asker);
    }
    // Each of them keeps its own PIN from now on, the page that typed the first one included.
    for (const std::optional<std::string>& origin :
         {std::optional<std::string>("https://bank.example"), std::optional<std::string>("https://shop.example"),
          std::optional<std::string>()}) {
        api.set_origin(origin);
        EXPECT_EQ(signing().status, 200);
    }
    EXPECT_TRUE(prompts().empty());

    api.set_origin("https://gone.example");
    script({type_pin("1357")});
    EXPECT_TRUE(data_of(api.del(query("/soft/delete", name))).value("success", false));
    seen = prompts();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].asker, "https://gone.example 删除身份");
    EXPECT_FALSE(api.pins().cache.pin(PinScope::of_origin("https://bank.example"), name, "sm2"));
    EXPECT_FALSE(pin_cached(api.pins(), name, "sm2"));
}

// A request whose Origin holds several values (the header sent twice, or a list in one field: no
// browser sends either) has no one page behind it: like the opaque origin "null", it keeps nothing,
// so each of its requests asks, and the window names what it sent.
TEST_F(SoftRoutes, AnOriginOfSeveralValuesKeepsNothing) {
    const std::string name = "several-origins";
    genkey(name, "sm2", "2468");
    const Json sign = {{"name", name}, {"data", "YWJj"}, {"fmt", ""}};
    struct Case {
        std::vector<std::string> fields;
        std::string asker;
    };
    const Case cases[] = {
        {{"null", "null"}, "null, null 签名"},
        {{"https://bank.example", "https://bank.example"}, "https://bank.example, https://bank.example 签名"},
        {{"https://bank.example https://shop.example"}, "https://bank.example https://shop.example 签名"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.asker);
        api.set_origin_fields(c.fields);
        for (int request = 0; request < 2; ++request) {
            script({type_pin("2468")});
            EXPECT_EQ(api.post("/soft/sign", sign).status, 200);
            const auto seen = prompts();
            ASSERT_EQ(seen.size(), 1u);
            EXPECT_EQ(seen[0].asker, c.asker);
        }
    }
}

// The first window of a test, held open until the other requests wait for the prompt lock, then
// ended as its step says; let go however the test ends, before the replies are waited for.
class HeldWindow {
public:
    PinStep ended_by(PinStep::Kind kind) {
        return PinStep{kind, "", [opened = m_opened, released = m_released] {
                           opened->set_value();
                           released.wait();
                       }};
    }
    bool opened() { return m_opened->get_future().wait_for(30s) == std::future_status::ready; }
    void release() {
        if (!std::exchange(m_given, true)) m_release.set_value();
    }
    ~HeldWindow() { release(); }

private:
    std::shared_ptr<std::promise<void>> m_opened = std::make_shared<std::promise<void>>();
    std::promise<void> m_release;
    std::shared_future<void> m_released = m_release.get_future().share();
    bool m_given = false;
};

// Signs of `name` sent by pages of several origins at once, each from a thread of its own.
class PagesSigning {
public:
    PagesSigning(ApiUnderTest& api, std::string name) : m_api(api), m_sign{{"name", std::move(name)}, {"data", "YWJj"}, {"fmt", ""}} {}
    // One more sign from `origin`, once it waits for the lock behind those sent before.
    ::testing::AssertionResult queue(const std::string& origin) {
        const auto waiting = m_api.pins().prompt_lock.waiting();
        send(origin);
        if (wait_until([&] { return m_api.pins().prompt_lock.waiting() == waiting + 1; }, 30s)) {
            return ::testing::AssertionSuccess();
        }
        return ::testing::AssertionFailure() << "the sign from " << origin << " never waited for the lock";
    }
    void send(const std::string& origin) {
        m_replies.push_back(std::async(std::launch::async, [this, origin] { return m_api.post_from(origin, "/soft/sign", m_sign); }));
    }
    std::vector<Reply> replies() {
        std::vector<Reply> got;
        for (auto& reply : m_replies) got.push_back(reply.get());
        m_replies.clear();
        return got;
    }

private:
    ApiUnderTest& m_api;
    Json m_sign;
    std::vector<std::future<Reply>> m_replies;
};

std::vector<std::string> askers_of(const std::vector<PinPrompt>& prompts) {
    std::vector<std::string> askers;
    for (const auto& prompt : prompts) askers.push_back(prompt.asker);
    return askers;
}

// Pages take turns at the window: when it is free, the site that has waited longest since its last
// window goes next, so a page that sends request after request holds another page's window back by
// one window, not by all of its own. One site's requests keep their order. Each window is given up
// unanswered here: a 取消 would answer the rest of its site's requests too.
TEST_F(SoftRoutes, PagesTakeTurnsAtTheWindow) {
    genkey("turns", "sm2", "1357");
    HeldWindow held;
    const PinStep dropped{PinStep::Kind::Drop, "", {}};
    script({held.ended_by(PinStep::Kind::Drop), dropped, dropped, dropped});
    PagesSigning pages(api, "turns");
    pages.send("https://flood.example");
    ASSERT_TRUE(held.opened());
    ASSERT_TRUE(pages.queue("https://flood.example"));
    ASSERT_TRUE(pages.queue("https://flood.example"));
    ASSERT_TRUE(pages.queue("https://bank.example"));
    held.release();
    for (const auto& reply : pages.replies()) expect_error(reply, 401, "PIN 验证中断");
    EXPECT_EQ(askers_of(prompts()), (std::vector<std::string>{"https://flood.example 签名", "https://bank.example 签名",
                                                              "https://flood.example 签名", "https://flood.example 签名"}));
}

// A site is one party whatever its subdomains and ports: 20 of them waiting behind one of its
// windows hold another site back by that one window only.
TEST_F(SoftRoutes, OneSiteIsOnePartyWhateverItsSubdomainsAndPorts) {
    genkey("site-turns", "sm2", "1357");
    HeldWindow held;
    const PinStep dropped{PinStep::Kind::Drop, "", {}};
    std::vector<PinStep> steps{held.ended_by(PinStep::Kind::Drop)};
    for (int i = 0; i < 21; ++i) steps.push_back(dropped);
    script(std::move(steps));
    PagesSigning pages(api, "site-turns");
    pages.send("https://a0.evil.test");
    ASSERT_TRUE(held.opened());
    for (int i = 1; i <= 20; ++i) {
        ASSERT_TRUE(pages.queue(i % 2 ? "https://a" + std::to_string(i) + ".evil.test" : "https://evil.test:" + std::to_string(8000 + i)));
    }
    ASSERT_TRUE(pages.queue("https://bank.example"));
    held.release();
    for (const auto& reply : pages.replies()) expect_error(reply, 401, "PIN 验证中断");
    const auto askers = askers_of(prompts());
    ASSERT_EQ(askers.size(), 22u);
    EXPECT_EQ(askers[0], "https://a0.evil.test 签名");
    EXPECT_EQ(askers[1], "https://bank.example 签名") << "the other site's window came later";
}

// One 取消 is a no for the site: its requests waiting for the window at that moment, from any of its
// subdomains and ports, answer 401 用户取消 with no window of their own; another site's waiting
// request still gets its window, and a request of the site that comes later asks again.
TEST_F(SoftRoutes, ACancelAnswersTheSitesWaitingRequestsAndNoOtherSites) {
    genkey("site-no", "sm2", "1357");
    HeldWindow held;
    script({held.ended_by(PinStep::Kind::Cancel), cancel_window()});
    PagesSigning site(api, "site-no");
    PagesSigning other(api, "site-no");
    site.send("https://shop.evil.test");
    ASSERT_TRUE(held.opened());
    for (const auto* origin : {"https://a.evil.test", "https://shop.evil.test", "https://evil.test:8443", "https://b.shop.evil.test"}) {
        ASSERT_TRUE(site.queue(origin));
    }
    ASSERT_TRUE(other.queue("https://bank.example"));
    held.release();
    for (const auto& reply : site.replies()) expect_error(reply, 401, "用户取消");
    for (const auto& reply : other.replies()) expect_error(reply, 401, "用户取消");
    EXPECT_EQ(askers_of(prompts()), (std::vector<std::string>{"https://shop.evil.test 签名", "https://bank.example 签名"}));

    script({cancel_window()});
    site.send("https://evil.test");
    for (const auto& reply : site.replies()) expect_error(reply, 401, "用户取消");
    EXPECT_EQ(askers_of(prompts()), (std::vector<std::string>{"https://evil.test 签名"}));
}

// The identity's row as the store holds it now.
talv::cert::Identity stored_identity(const std::string& name, const std::string& alg) {
    auto identity = talv::db::with_connection([&](auto& conn) -> talv::cert::Identity {
        auto items = talv::db::list_identities(conn, talv::cert::IdentityStatus::Normal, std::nullopt);
        for (const auto& item : *items) {
            if (item.name == name && item.cert_type == alg) return **talv::db::get_identity_by_id(conn, item.id);
        }
        ADD_FAILURE() << "no identity " << name;
        return {};
    });
    return *identity;
}

TEST_F(SoftRoutes, OpenedKeyServesOnlyTheSealedTextItCameFrom) {
    const std::string name = "kept";
    const auto sign = [&] { return api.post("/soft/sign", {{"name", name}, {"data", "YWJj"}, {"fmt", ""}}); };
    const auto signs_for = [&](const Bytes& spki) {
        return sm2_verify(spki, kAbc, from_base64(data_of(sign()).value("signature", "")));
    };
    const auto kept = [&](const talv::cert::Identity& row) {
        const auto entry = api.pins().cache.entry(PinScope::local_programs(), name, "sm2", row.id, row.private_key);
        return entry.opened_key().has_value();
    };
    const auto reseal = [&](talv::cert::Identity& row, const std::string& pin) {
        auto pair = talv::cert::generate_keypair_pem("sm2");
        row.public_key = pair->public_key;
        row.private_key = *talv::cipher::seal_private_key(pair->private_key, pin);
        auto changed = talv::db::with_connection([&](auto& conn) { return talv::db::update_identity(conn, row); });
        EXPECT_TRUE(changed && *changed && **changed == 1);
        return from_base64(data_of(api.get(query("/soft/pubkey", name))).value("publicKey", ""));
    };

    const auto first_spki = from_base64(genkey(name, "sm2", "2468"));
    auto row = stored_identity(name, "sm2");
    EXPECT_FALSE(kept(row));
    EXPECT_TRUE(signs_for(first_spki));
    EXPECT_TRUE(kept(row));

    // The same row gets another key sealed under the same PIN: the old key is not used.
    const auto resealed_spki = reseal(row, "2468");
    EXPECT_TRUE(signs_for(resealed_spki));
    EXPECT_TRUE(kept(row));

    // Sealed under another PIN: the cached one fails and goes with its key; the next request asks.
    reseal(row, "1111");
    expect_error(sign(), 500, "解密私钥失败: PIN 码错误或私钥已损坏");
    EXPECT_FALSE(pin_cached(api.pins(), name, "sm2"));
    EXPECT_TRUE(api.pins().cache.holds_no_opened_key());
    script({type_pin("1111")});
    data_of(sign());
    EXPECT_EQ(prompts().size(), 1u);
    EXPECT_TRUE(kept(row));

    // A genkey over the identity keeps the PIN, forgets the key, and the new key signs.
    auto replaced = api.post("/soft/genkey", {{"name", name}, {"alg", "sm2"}});
    const auto replaced_spki = from_base64(data_of(replaced).value("publicKey", ""));
    EXPECT_TRUE(api.pins().cache.holds_no_opened_key());
    EXPECT_TRUE(signs_for(replaced_spki));
    EXPECT_FALSE(signs_for(first_spki));
    row = stored_identity(name, "sm2");
    EXPECT_TRUE(kept(row));

    // Deletion forgets both.
    EXPECT_TRUE(data_of(api.del(query("/soft/delete", name))).value("success", false));
    EXPECT_FALSE(pin_cached(api.pins(), name, "sm2"));
    EXPECT_TRUE(api.pins().cache.holds_no_opened_key());
    EXPECT_TRUE(prompts().empty());
}

TEST_F(SoftRoutes, IdentityWithoutSealedKeyAsksForANewPinThenFailsToOpen) {
    const std::string name = "keyless";
    auto identity = talv::cert::new_soft_identity(name, "sm2", "key", "");
    ASSERT_TRUE(talv::db::with_connection([&](auto& conn) { return talv::db::replace_identity(conn, *identity); }));
    script({type_pin("5555")});
    expect_error(api.post("/soft/sign", {{"name", name}, {"data", "YWJj"}, {"fmt", ""}}), 500,
                 "解密私钥失败: 加密数据长度不足");
    const auto seen = prompts();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].kind, "set:keyless (sm2)");
    talv::db::with_connection([&](auto& conn) { return talv::db::delete_identities_by_name(conn, name, std::nullopt); });
}

TEST_F(SoftRoutes, DeletionAsksPerIdentityAndKeepsWhatChangedMeanwhile) {
    const std::string name = "pair";
    genkey(name, "sm2", "1111");
    genkey(name, "rsa", "2222");
    ApiUnderTest fresh;
    const auto replace_rsa = [&](std::string sealed) {
        return [&, sealed] {
            auto identity = talv::cert::new_soft_identity(name, "rsa", "key", sealed);
            auto written =
                talv::db::with_connection([&](auto& conn) { return talv::db::replace_identity(conn, *identity); });
            EXPECT_TRUE(written && *written);
        };
    };
    const auto rows_left = [&] {
        auto rows = talv::db::with_connection(
            [&](auto& conn) { return talv::db::find_identity_key_by_name(conn, name, std::nullopt); });
        EXPECT_TRUE(rows && *rows);
        return **rows;
    };

    // One window per identity, in the store's order (rsa, then sm2); cancelling the second
    // deletes nothing and leaves the first PIN cached.
    script({type_pin("2222"), cancel_window()});
    expect_error(fresh.del(query("/soft/delete", name)), 401, "用户取消");
    auto seen = prompts();
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[0].kind, "verify");
    EXPECT_EQ(rows_left().size(), 2u);
    // Each window says which of the two it is.
    EXPECT_EQ(seen[0].position, "1/2");
    EXPECT_EQ(seen[1].position, "2/2");

    // The RSA identity is replaced while the SM2 window is open: it is no longer the one whose
    // PIN was checked, so it stays; the SM2 one goes.
    script({PinStep{PinStep::Kind::Pin, "1111", replace_rsa("")}});
    EXPECT_TRUE(data_of(fresh.del(query("/soft/delete", name))).value("success", false));
    EXPECT_EQ(prompts().size(), 1u);
    auto left = rows_left();
    ASSERT_EQ(left.size(), 1u);
    EXPECT_EQ(left[0].cert_type, "rsa");
    EXPECT_EQ(left[0].private_key, "");

    // Nothing checked is left (the row changed again under its set-PIN window): 404, row kept.
    script({PinStep{PinStep::Kind::Pin, "new", replace_rsa("sealed-again")}});
    expect_error(fresh.del(query("/soft/delete", name)), 404, "身份不存在");
    seen = prompts();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].kind, "set:pair (rsa)");
    EXPECT_EQ(rows_left().size(), 1u);
    talv::db::with_connection([&](auto& conn) { return talv::db::delete_identities_by_name(conn, name, std::nullopt); });
}

TEST_F(SoftRoutes, DeletionNarrowedToOneAlgorithmKeepsTheOther) {
    const std::string name = "narrowed";
    genkey(name, "sm2", "1111");
    genkey(name, "rsa", "2222");
    // Both PINs are cached: no window; only the RSA identity and its PIN go.
    EXPECT_TRUE(data_of(api.del(query("/soft/delete", name, "&alg=rsa"))).value("success", false));
    EXPECT_TRUE(prompts().empty());
    expect_error(api.get(query("/soft/pubkey", name, "&alg=rsa")), 404, "身份不存在");
    data_of(api.get(query("/soft/pubkey", name, "&alg=sm2")));
    EXPECT_FALSE(pin_cached(api.pins(), name, "rsa"));
    EXPECT_TRUE(pin_cached(api.pins(), name, "sm2"));
    EXPECT_TRUE(data_of(api.del(query("/soft/delete", name))).value("success", false));
}

TEST_F(SoftRoutes, GenkeyPastItsTimeLimitWritesNothing) {
    const std::string name = "late";
    auto& runtime = *process().runtime;
    // Once the key pair is made, all four threads of the harness's pool are held, so the sealing
    // waits past the limit.
    std::promise<void> release;
    const auto released = release.get_future().share();
    set_log_hook([&](const std::string& message) {
        if (message != "genkey: 密钥对生成完成") return;
        for (int i = 0; i < 4; ++i) boost::asio::post(runtime.blocking_pool(), [released] { released.wait(); });
    });
    ApiUnderTest limited(std::chrono::milliseconds(1500));
    const auto idle = limited.link_holders();
    script({type_pin("1234")});
    const auto reply = limited.post("/soft/genkey", {{"name", name}, {"alg", "sm2"}});
    set_log_hook({});
    release.set_value();
    EXPECT_EQ(reply.status, talv::api_server::kTimeLimitStatus);
    EXPECT_EQ(prompts().size(), 1u);
    // The handling answered at its limit goes on to its end, where it would write: looked at once it is over.
    ASSERT_TRUE(wait_until([&] { return limited.link_holders() == idle; }, std::chrono::seconds(30)));
    expect_error(api.get(query("/soft/pubkey", name)), 404, "身份不存在");
}

TEST_F(SoftRoutes, CertificateInstalledOnlyOnTheRowThatWasChecked) {
    const std::string name = "raced";
    genkey(name, "sm2", "4321");
    const auto csr_pem = data_of(api.post("/soft/csr", {{"name", name}, {"subject", kSubject}, {"encoding", "pem"}}))
                             .value("csr", "");
    const auto cert = codec::base64_encode(issue_certificate(csr_pem));
    ApiUnderTest fresh;
    // The identity disappears while the PIN window is open.
    script({PinStep{PinStep::Kind::Pin, "4321", [&] {
                        talv::db::with_connection(
                            [&](auto& conn) { return talv::db::delete_identities_by_name(conn, name, std::nullopt); });
                    }}});
    expect_error(fresh.post("/soft/install-cert", {{"name", name}, {"alg", "sm2"}, {"cert", cert}}), 404, "身份不存在");
    EXPECT_EQ(prompts().size(), 1u);
}

TEST_F(SoftRoutes, VersionAnswersWhileTheStoreIsBusy) {
    const std::string name = "busy";
    genkey(name, "sm2", "5555");
    auto& runtime = *process().runtime;
    // Another connection holds the write lock: every deletion (its PIN cached) waits for it in the
    // store, one more than the harness has event threads.
    auto holder = talv::db::Connection::open(process().data_dir / "data.db");
    ASSERT_TRUE(holder);
    ASSERT_TRUE(holder->execute_batch("BEGIN IMMEDIATE"));
    const int jobs_before = runtime.blocking_jobs().load();
    std::vector<std::future<Reply>> deletions;
    for (int i = 0; i < 3; ++i) {
        deletions.push_back(std::async(std::launch::async, [&] { return api.del(query("/soft/delete", name)); }));
    }
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (runtime.blocking_jobs().load() < jobs_before + 3 && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_GE(runtime.blocking_jobs().load(), jobs_before + 3);

    EXPECT_EQ(data_of(api.get("/version")).value("version", ""), "1.0.1");
    for (auto& deletion : deletions) {
        EXPECT_EQ(deletion.wait_for(std::chrono::seconds(0)), std::future_status::timeout);
    }

    ASSERT_TRUE(holder->execute_batch("ROLLBACK"));
    int removed = 0;
    for (auto& deletion : deletions) {
        const auto reply = deletion.get();
        if (reply.status == 200) {
            ++removed;
        } else {
            expect_error(reply, 404, "身份不存在");
        }
    }
    EXPECT_EQ(removed, 1);
    EXPECT_TRUE(prompts().empty());
}

// A lookup that finds the store's connection taken does not wait for it on an event thread: it
// waits on the pool, /version answers meanwhile, and the signature comes once the store is free.
TEST_F(SoftRoutes, LookupOfAHeldStoreWaitsOnThePool) {
    const std::string name = "held";
    const auto spki = from_base64(genkey(name, "sm2", "7777"));
    std::promise<void> held;
    std::promise<void> release;
    std::thread holder([&] {
        auto conn = talv::db::global_db();
        held.set_value();
        release.get_future().wait();
    });
    held.get_future().wait();
    auto& runtime = *process().runtime;
    const int jobs_before = runtime.blocking_jobs().load();
    auto signing = std::async(std::launch::async, [&] {
        return api.post("/soft/sign", {{"name", name}, {"data", "YWJj"}, {"fmt", ""}});
    });
    // The lookup waits on the pool for the store; the sign does not end meanwhile.
    EXPECT_TRUE(wait_until([&] { return runtime.blocking_jobs().load() > jobs_before; }, std::chrono::seconds(20)));
    EXPECT_EQ(signing.wait_for(std::chrono::milliseconds(300)), std::future_status::timeout);
    EXPECT_EQ(data_of(api.get("/version")).value("version", ""), "1.0.1");
    release.set_value();
    holder.join();
    EXPECT_TRUE(sm2_verify(spki, kAbc, from_base64(data_of(signing.get()).value("signature", ""))));
    EXPECT_TRUE(prompts().empty());
}

}  // namespace
