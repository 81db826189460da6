// docs/sidecar-protocol.md, run: the real vekta_server starts from the document's configuration
// with a copy of the software token (its demo state) as the vendor "softskf", and every example of
// the document goes to it: the upgrade requests as raw HTTP, the request frames over WebSocket
// connections, the events by pulling the key out and plugging it back in through the token's
// control socket. Each answer is held against the document's. OpenSSL's tools issue the
// certificate the examples install and verify the signature they make. An operation of the
// dispatcher or of the device thread's table without a section of its own fails the test.

#include <deque>
#include <fstream>
#include <map>
#include <regex>
#include <set>
#include <sstream>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <testing/doc_examples.hpp>
#include <testing/tools.hpp>
#include <testing/ws_client.hpp>
#include <toml++/toml.h>

#include "../startup/child.hpp"
#include "../startup/fixture.hpp"

namespace {

using namespace talv::server::test;
namespace docs = talv::test::docs;
using Json = nlohmann::ordered_json;
using talv::test::openssl;
using talv::test::quoted;
using talv::test::read_file;
using talv::test::ScopedEnv;
using talv::test::token_control;
using talv::test::WsTestClient;

constexpr const char* kSigned = "hello world";  // what aGVsbG8gd29ybGQ= of the examples holds

fs::path source_dir() { return fs::path(TALV_SERVER_SOURCE_DIR).parent_path(); }
fs::path doc_path() { return source_dir() / "docs" / "sidecar-protocol.md"; }

// A connection that keeps the events it reads while it waits for the answers.
class Connection {
public:
    explicit Connection(std::uint16_t port) {
        if (auto client = WsTestClient::connect(port)) m_client = std::move(*client);
    }
    bool connected() const { return m_client != nullptr; }

    // Sends one frame; the answer is the first frame that is not an event.
    Json exchange(const std::string& frame) {
        if (!m_client->send_text(frame)) return nullptr;
        const auto deadline = std::chrono::steady_clock::now() + kBound;
        while (std::chrono::steady_clock::now() < deadline) {
            auto read = m_client->read();
            if (!read) break;
            auto message = Json::parse(read->data, nullptr, false);
            if (message.is_object() && message.contains("event")) {
                m_events.push_back(std::move(message));
                continue;
            }
            return message;
        }
        return nullptr;
    }

    // The next event, read or kept.
    Json event() {
        if (m_events.empty()) {
            auto read = m_client->read(kBound);
            if (!read) return nullptr;
            m_events.push_back(Json::parse(read->data, nullptr, false));
        }
        auto next = std::move(m_events.front());
        m_events.pop_front();
        return next;
    }

private:
    std::unique_ptr<WsTestClient> m_client;
    std::deque<Json> m_events;
};

// How an example is run.
enum class Road {
    Upgrade,          // raw HTTP to the endpoint
    Frame,            // a request frame on the main connection
    FreshConnection,  // a request frame on a connection of its own
    Event,            // the token pulled out (device_removed) or plugged in (device_inserted)
};

struct Step {
    const char* id;
    Road road = Road::Frame;
};

// The examples in the order of a session on the demo key.
constexpr Step kSteps[] = {
    {"upgrade-from-a-page", Road::Upgrade}, {"upgrade-other-path", Road::Upgrade}, {"upgrade-not-websocket", Road::Upgrade},
    {"get_vendors"}, {"enumerate_devices"}, {"get_connected_devices"}, {"connect_device"}, {"get_device_info"},
    {"enumerate_applications"}, {"malformed"}, {"unknown-op"}, {"disconnect_device"},
    {"not-verified", Road::FreshConnection}, {"open_application"}, {"close_application"}, {"create_application"},
    {"verify_pin-wrong"}, {"verify_pin"}, {"get_pin_info"}, {"create_container"}, {"enumerate_containers"},
    {"open_container"}, {"get_container_type"}, {"close_container"}, {"gen_keypair"}, {"export_public_key"},
    {"sign"}, {"sign_by_container_type"}, {"verify"}, {"encrypt"}, {"decrypt"}, {"gen_random"}, {"install_cert"}, {"import_certificate"},
    {"export_certificate"}, {"create_file"}, {"write_file"}, {"read_file"}, {"enumerate_files"}, {"delete_file"},
    {"delete_container"}, {"change_pin"}, {"unblock_pin"}, {"event-removed", Road::Event},
    {"event-inserted", Road::Event}, {"shutdown"},
};

// The operations the program answers: the dispatcher's own and the device thread's table.
std::set<std::string> program_operations() {
    std::set<std::string> ops;
    const auto gather = [&](const fs::path& file, const std::regex& pattern) {
        const auto text = read_file(file);
        for (auto it = std::sregex_iterator(text.begin(), text.end(), pattern); it != std::sregex_iterator(); ++it) {
            ops.insert((*it)[1].str());
        }
    };
    const auto ops_dir = source_dir() / "server" / "src" / "device_ops";
    gather(ops_dir / "ws_direct.cpp", std::regex(R"re(op == "(\w+)")re"));
    for (const auto& entry : fs::directory_iterator(ops_dir)) gather(entry.path(), std::regex(R"re(table\.add\("(\w+)")re"));
    return ops;
}

class SidecarProtocolDoc : public Startup {
protected:
    // The document's configuration, with the test's port, library folder and log folder.
    void stage(const docs::Block& config_block) {
        fs::create_directories(m_lib / "softskf");
        fs::create_directories(m_control_dir);
        fs::create_directories(m_dir / "judge");
        fs::copy_file(fs::path(SOFTSKF_VARIANTS_DIR) / "full" / "skf.so", m_lib / "softskf" / "skf.so");
        fs::copy_file(source_dir() / "libs" / "softskf" / "demo" / "softskf.json", m_lib / "softskf" / "softskf.json");
        toml::table config = toml::parse(config_block.text);
        config["server"].as_table()->insert_or_assign("port", 0);
        config["server"].as_table()->insert_or_assign("lib_dir", m_lib.string());
        config["log"].as_table()->insert_or_assign("path", m_logs.string());
        config["log"].as_table()->insert_or_assign("level", 2);
        std::ostringstream text;
        text << config;
        write_config(text.str());
    }

    fs::path judge(const std::string& name) const { return m_dir / "judge" / name; }

    // A certificate of OpenSSL's for the token's public key (Base64 of its SubjectPublicKeyInfo DER),
    // issued by a test authority: Base64 of its DER.
    std::string certificate_for(const std::string& spki_base64) {
        std::ofstream(judge("key.b64")) << spki_base64 << "\n";
        for (const auto& command : {
                 "base64 -d -in " + quoted(judge("key.b64")) + " -out " + quoted(judge("key.der")),
                 "pkey -pubin -inform DER -in " + quoted(judge("key.der")) + " -out " + quoted(judge("key.pem")),
                 "genpkey -algorithm EC -pkeyopt ec_paramgen_curve:SM2 -out " + quoted(judge("ca.key")),
                 "req -x509 -new -key " + quoted(judge("ca.key")) + " -subj '/CN=doc test CA' -sm3 -sigopt distid:1234567812345678 -days 1 -out " +
                     quoted(judge("ca.pem")),
                 "x509 -new -force_pubkey " + quoted(judge("key.pem")) + " -subj '/CN=SoftSKF Demo' -CA " + quoted(judge("ca.pem")) + " -CAkey " +
                     quoted(judge("ca.key")) + " -sm3 -sigopt distid:1234567812345678 -days 1 -outform DER -out " + quoted(judge("cert.der")),
                 "base64 -A -in " + quoted(judge("cert.der")) + " -out " + quoted(judge("cert.b64")),
             }) {
            const auto ran = openssl(command);
            EXPECT_EQ(ran.status, 0) << command << "\n" << ran.output;
        }
        return read_file(judge("cert.b64"));
    }

    void expect_signature(const std::string& signature_base64) {
        std::ofstream(judge("signature.b64")) << signature_base64 << "\n";
        std::ofstream(judge("signed.txt"), std::ios::binary) << kSigned;
        EXPECT_EQ(openssl("base64 -d -in " + quoted(judge("signature.b64")) + " -out " + quoted(judge("signature.bin"))).status, 0);
        const auto verified = talv::test::openssl_sm2_verify(judge("key.pem"), judge("signed.txt"), judge("signature.bin"));
        EXPECT_EQ(verified.status, 0) << verified.output;
    }

    fs::path m_control_dir = m_dir / "control";
    ScopedEnv m_control_env{"SOFTSKF_CONTROL_DIR", m_control_dir.string()};
};

TEST_F(SidecarProtocolDoc, EveryOperationHasItsSection) {
    const auto headings = docs::headings(read_file(doc_path()));
    std::set<std::string> titled;
    static const std::regex kOperation("`(\\w+)`");
    for (const auto& heading : headings) {
        for (auto it = std::sregex_iterator(heading.begin(), heading.end(), kOperation); it != std::sregex_iterator(); ++it) {
            titled.insert((*it)[1].str());
        }
    }
    const auto ops = program_operations();
    EXPECT_EQ(ops.size(), 37u) << "the operation tables were not read";
    for (const auto& op : ops) EXPECT_TRUE(titled.contains(op)) << "no section for `" << op << "`";
}

// The log-folder paragraph, run: the files of earlier runs it names are gone after a start, and the
// rest of the folder (a file of another name, a sub-folder) stays.
TEST_F(SidecarProtocolDoc, TheLogDirectoryLosesWhatTheDocumentSays) {
    const auto text = read_file(doc_path());
    constexpr std::string_view kClaim = "At every start the sidecar removes the files its earlier runs left in the log directory:";
    const auto start = text.find(kClaim);
    ASSERT_NE(start, std::string::npos) << "the document does not say what a start removes";
    const auto end = text.find(". ", start);
    const auto sentence = text.substr(start, end - start);
    std::vector<std::string> removed;
    static const std::regex kName("`([^`]+)`");
    for (auto it = std::sregex_iterator(sentence.begin(), sentence.end(), kName); it != std::sregex_iterator(); ++it) {
        auto name = std::regex_replace((*it)[1].str(), std::regex("YYYY-MM-DD-HH"), "2020-01-02-03");
        removed.push_back(std::regex_replace(name, std::regex("\\{pid\\}"), "4242"));
    }
    ASSERT_EQ(removed.size(), 4u) << sentence;
    const std::vector<std::string> kept = {"notes.txt", "log.txt"};

    fs::create_directories(m_logs / "earlier");
    for (const auto& name : removed) std::ofstream(m_logs / name) << "earlier run";
    for (const auto& name : kept) std::ofstream(m_logs / name) << "someone else's";
    write_config(serving_config(0));
    ServerChild child(m_dir.path(), {});
    ASSERT_TRUE(wait_for_log(" INFO WS 服务器启动: ws://127.0.0.1:0/ws（仅本机）\n")) << child.standard_error();
    for (const auto& name : removed) EXPECT_FALSE(fs::exists(m_logs / name)) << name;
    for (const auto& name : kept) EXPECT_TRUE(fs::exists(m_logs / name)) << name;
    EXPECT_TRUE(fs::is_directory(m_logs / "earlier"));
}

TEST_F(SidecarProtocolDoc, EveryExampleAnswersAsTheDocumentSays) {
    std::vector<std::string> run_ids{"config"};
    for (const auto& step : kSteps) run_ids.push_back(step.id);
    const auto index = docs::index_examples(read_file(doc_path()), {"http", "json", "toml"}, run_ids);
    ASSERT_TRUE(index.problems.empty()) << Json(index.problems).dump(2);
    const auto& examples = index.by_id;

    // The configuration shown is the one the build stages.
    const auto& config = examples.at("config").request;
    EXPECT_EQ(toml::parse(config.text), toml::parse(read_file(source_dir() / "server" / "conf" / "config.toml")));
    stage(config);

    ServerChild child(m_dir.path(), {});
    ASSERT_TRUE(wait_for_log(" INFO [softskf] 设备会话就绪: device=SoftSKF Demo")) << log_text() << child.standard_error();
    const auto port = listening_port(child.pid());
    ASSERT_TRUE(port);
    Connection main_connection(*port);
    ASSERT_TRUE(main_connection.connected());
    // The session was ready before the connection: its device_inserted went by.

    std::map<std::string, std::string> values;
    std::string public_key, certificate;
    for (const auto& step : kSteps) {
        SCOPED_TRACE(step.id);
        const auto& example = examples.at(step.id);
        std::vector<std::string> faults;
        if (step.road == Road::Upgrade) {
            ASSERT_TRUE(example.answer);
            // The document's sidecar listens on 8080.
            auto request = docs::wire_request(example.request.text, false);
            request = std::regex_replace(request, std::regex("Host: (127\\.0\\.0\\.1|localhost):8080"), "Host: $1:" + std::to_string(*port));
            faults = docs::judge_http_answer(*example.answer, docs::parse_http_answer(talv::test::raw_http_exchange(*port, request)));
        } else if (step.road == Road::Event) {
            const bool removed = std::string(step.id) == "event-removed";
            EXPECT_EQ(token_control(m_control_dir / "softskf.sock", {{"cmd", removed ? "remove" : "insert"}, {"device", "SoftSKF Demo"}})
                          .value("ok", false),
                      true);
            faults = docs::compare_json(docs::parse_doc_json(example.request.text), main_connection.event());
        } else {
            ASSERT_TRUE(example.answer);
            std::vector<std::string> unknown;
            auto frame = docs::fill_request(example.request.text, values, unknown);
            ASSERT_TRUE(unknown.empty()) << "placeholders the test cannot fill: " << Json(unknown).dump();
            while (frame.ends_with('\n')) frame.pop_back();
            std::optional<Connection> fresh;
            if (step.road == Road::FreshConnection) fresh.emplace(*port);
            auto& connection = fresh ? *fresh : main_connection;
            const auto answer = connection.exchange(frame);
            faults = docs::compare_json(docs::parse_doc_json(example.answer->text), answer);

            const auto& data = answer.contains("data") ? answer["data"] : Json();
            const std::string id = step.id;
            if (id == "gen_keypair") {
                public_key = data.value("pub_key", "");
                values["base64: the public key gen_keypair answered"] = public_key;
                certificate = certificate_for(public_key);
                values["base64: a certificate for the signing public key"] = certificate;
            }
            if (id == "export_public_key") {
                EXPECT_EQ(data.value("pub_key", ""), public_key);
            }
            if (id == "sign") {
                expect_signature(data.value("signature", ""));
                values["base64: the signature sign answered"] = data.value("signature", "");
            }
            if (id == "sign_by_container_type") expect_signature(data.value("signature", ""));
            if (id == "encrypt") values["base64: the ciphertext encrypt answered"] = data.value("ciphertext", "");
            if (id == "export_certificate") {
                EXPECT_EQ(data.value("certificate", ""), certificate);
            }
        }
        EXPECT_TRUE(faults.empty()) << "line " << example.request.line << ":\n  " << Json(faults).dump(2);
        if (HasFatalFailure()) return;
    }
    EXPECT_EQ(child.wait(kBound), 0) << log_text();
}

}  // namespace
