// docs/sidecar-protocol.md, run: the real vekta_server starts from the document's configuration
// with a copy of the software token (its demo state) as the vendor "softskf", and every example of
// the document goes to it: the upgrade requests as raw HTTP, the request frames over WebSocket
// connections, the events by pulling the key out and plugging it back in through the token's
// control socket. Each answer is held against the document's. OpenSSL's tools issue the
// certificate the examples install and verify the signature they make. An operation of the
// dispatcher or of the device thread's table without a section of its own fails the test. What the
// document tells a vendor of the calls its library gets (their order, the size queries, names that
// are not UTF-8, the end of the process) is held against the token's call log; what it tells of a
// library that crashes, is stuck or keeps returning at once (the log folder, the dump, the lines it
// quotes, the pace of the waits and of the retries) against copies of the token staged to do so.

#include <signal.h>

#include <algorithm>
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
            auto read = m_client->read(std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()));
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
    {"export_certificate-none"},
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

// The last column of the table of calls: for each export of a row's first column, whether the
// document says the sidecar asks for the size with a null buffer first.
std::map<std::string, bool> documented_size_queries(const std::string& doc) {
    std::map<std::string, bool> out;
    static const std::regex kExport("`(SKF_\\w+)`");
    std::istringstream lines(doc);
    for (std::string line; std::getline(lines, line);) {
        if (!line.starts_with("| `SKF_")) continue;
        std::vector<std::string> cells;
        std::istringstream row(line.substr(1));
        for (std::string cell; std::getline(row, cell, '|');) cells.push_back(cell);
        if (cells.size() < 4) continue;
        const auto last = std::regex_replace(cells.back(), std::regex("^ +| +$"), "");
        if (last != "yes" && last != "no") continue;
        for (auto it = std::sregex_iterator(cells[0].begin(), cells[0].end(), kExport); it != std::sregex_iterator(); ++it) {
            out[(*it)[1].str()] = last == "yes";
        }
    }
    return out;
}

// A block of calls (```text calls=name): the export that begins each line.
std::vector<std::string> documented_calls(const std::string& doc, const std::string& name) {
    std::vector<std::string> exports;
    for (const auto& block : docs::fenced_blocks(doc)) {
        const auto it = block.attrs.find("calls");
        if (it == block.attrs.end() || it->second != name) continue;
        std::istringstream lines(block.text);
        for (std::string line; std::getline(lines, line);) {
            if (!line.empty()) exports.push_back(line.substr(0, line.find(' ')));
        }
    }
    return exports;
}

// The calls the token's own thread made: all but the enumeration and the wait, which come from
// threads of their own.
std::vector<std::string> token_thread_calls(const Json& calls) {
    std::vector<std::string> exports;
    for (const auto& call : calls) {
        const auto name = call.value("export", "");
        if (name != "SKF_EnumDev" && name != "SKF_WaitForDevEvent") exports.push_back(name);
    }
    return exports;
}

// Holds the token's calls against the table's last column: an export asked with a null buffer
// first never reads into a buffer before it asked (calls of several threads may interleave, so
// the reads are counted against the queries), and one that is not is never given a null buffer.
void expect_size_queries_as_documented(const std::map<std::string, bool>& documented, const Json& calls) {
    std::map<std::string, int> queried, read;
    for (const auto& call : calls) {
        const auto name = call.value("export", "");
        const auto it = documented.find(name);
        if (it == documented.end()) continue;
        ASSERT_TRUE(call.contains("null_output")) << call.dump();
        if (call["null_output"].get<bool>()) {
            EXPECT_TRUE(it->second) << name << " was given a null buffer";
            ++queried[name];
        } else {
            ++read[name];
            if (it->second) {
                EXPECT_LE(read[name], queried[name]) << name << " read before it was asked the size";
            }
        }
    }
}

Json request(const std::string& id, const std::string& op, Json params = Json::object()) {
    return Json{{"id", id}, {"op", op}, {"params", std::move(params)}};
}

// A log line the document quotes (the text in backticks that begins with `lead`) as a pattern: each
// {placeholder} by the pattern `fill` gives for it, any text of the line for one it does not name.
std::regex quoted_line_pattern(const std::string& doc, const std::string& lead, const std::map<std::string, std::string>& fill) {
    const auto at = doc.find("`" + lead);
    EXPECT_NE(at, std::string::npos) << "the document does not quote " << lead;
    if (at == std::string::npos) return std::regex("$.^");
    const auto text = doc.substr(at + 1, doc.find('`', at + 1) - at - 1);
    std::string pattern;
    for (std::size_t i = 0; i < text.size();) {
        const auto open = text.find('{', i);
        const auto close = open == std::string::npos ? std::string::npos : text.find('}', open);
        if (close == std::string::npos) {
            pattern += docs::detail::escape_regex(text.substr(i));
            break;
        }
        pattern += docs::detail::escape_regex(text.substr(i, open - i));
        const auto it = fill.find(text.substr(open + 1, close - open - 1));
        pattern += it != fill.end() ? it->second : "[^\n]*";
        i = close + 1;
    }
    return std::regex(pattern);
}

std::size_t count_matches(const std::string& text, const std::regex& pattern) {
    return static_cast<std::size_t>(std::distance(std::sregex_iterator(text.begin(), text.end(), pattern), std::sregex_iterator()));
}

// The names in backticks between the first `from` and the `to` after it, line ends read as spaces.
std::vector<std::string> names_between(const std::string& doc, const std::string& from, const std::string& to) {
    const auto text = std::regex_replace(doc, std::regex("\n *"), " ");
    const auto start = text.find(from);
    EXPECT_NE(start, std::string::npos) << "the document does not say: " << from;
    if (start == std::string::npos) return {};
    const auto part = text.substr(start, text.find(to, start) - start);
    std::vector<std::string> names;
    static const std::regex kName("`([^`]+)`");
    for (auto it = std::sregex_iterator(part.begin(), part.end(), kName); it != std::sregex_iterator(); ++it) names.push_back((*it)[1].str());
    return names;
}

// Asks `done` every 20 ms until it holds or the bound passed; whether it held.
template <typename Done>
bool within_bound(Done done) {
    const auto deadline = std::chrono::steady_clock::now() + kBound;
    while (!done()) {
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(20ms);
    }
    return true;
}

// "vendor/device" of each ready token a get_connected_devices answer lists, sorted.
std::vector<std::string> ready_in(const Json& answer) {
    std::vector<std::string> ready;
    for (const auto& device : answer["data"]["devices"]) {
        if (device["state"] == "ready") ready.push_back(device["vendor"].get<std::string>() + "/" + device["device_name"].get<std::string>());
    }
    std::sort(ready.begin(), ready.end());
    return ready;
}

// The calls of `export_name` in a call log.
std::vector<Json> calls_of(const Json& calls, const std::string& export_name) {
    std::vector<Json> found;
    for (const auto& call : calls) {
        if (call.value("export", "") == export_name) found.push_back(call);
    }
    return found;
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

    // A copy of the software token as `vendor` with `state`, running `commands` as it loads.
    void stage_vendor(const std::string& vendor, const Json& state, const std::vector<Json>& commands = {}) {
        fs::create_directories(m_lib / vendor);
        fs::create_directories(m_control_dir);
        fs::copy_file(fs::path(SOFTSKF_VARIANTS_DIR) / "full" / "skf.so", m_lib / vendor / "skf.so");
        std::ofstream(m_lib / vendor / "softskf.json") << state.dump();
        if (commands.empty()) return;
        std::ofstream lines(m_lib / vendor / "softskf.commands");
        for (const auto& command : commands) lines << command.dump() << "\n";
    }
    // The software token as the vendor "softskf" with `state`, and a configuration serving it.
    void stage_token(const Json& state) {
        stage_vendor("softskf", state);
        write_config(serving_config(0));
    }
    Json token(const Json& command) const { return token_of("softskf", command); }
    Json token_of(const std::string& vendor, const Json& command) const {
        return token_control(m_control_dir / (vendor + ".sock"), command);
    }
    // A state of one present key `name` whose application has a container.
    static Json one_key(const std::string& name) {
        return {{"devices", {{{"name", name}, {"applications", {{{"name", "APP"}, {"containers", {{{"name", "c"}}}}}}}}}}};
    }

    bool wait_for_match(const std::regex& pattern) const {
        return within_bound([&] {
            const auto text = log_text();
            return std::regex_search(text, pattern);
        });
    }

    // Until the vendor's listener is inside a wait again, with no event queued.
    void until_waiting(const std::string& vendor) const {
        const bool waiting = within_bound([&] {
            const auto status = token_of(vendor, {{"cmd", "status"}});
            return status.value("waiters", 0) == 1 && status.value("queued_events", 1) == 0;
        });
        EXPECT_TRUE(waiting) << "no wait in progress for " << vendor;
    }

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

// The log-folder paragraph, run: what a start does with the files of the run before it, after a
// run without a crash (removed, and last_crash cleared) and after one that crashed (moved into
// last_crash, in place of an older report, unless last_crash is a link, which is left alone); the
// rest of the folder (a file of another name, a sub-folder) stays every time.
TEST_F(SidecarProtocolDoc, TheLogDirectoryLosesWhatTheDocumentSays) {
    const auto text = read_file(doc_path());
    const auto as_staged = [](std::string name) {
        name = std::regex_replace(name, std::regex("YYYY-MM-DD-HH"), "2020-01-02-03");
        return std::regex_replace(name, std::regex("\\{pid\\}"), "4242");
    };
    const auto names_of = [&](const std::string& from, const std::string& to) {
        std::vector<std::string> names;
        for (const auto& name : names_between(text, from, to)) names.push_back(as_staged(name));
        return names;
    };
    const auto moved = names_of("the start moves that run's files", " into the folder ");
    const auto removed = names_of("the start removes", ", and clears ");
    ASSERT_EQ(moved.size(), 4u);
    ASSERT_EQ(removed.size(), 2u);
    const auto folders = names_between(text, " into the folder ", " there,");
    ASSERT_EQ(folders.size(), 1u);
    EXPECT_EQ(names_between(text, ", and clears ", ". "), folders);
    const auto kept_report = m_logs / folders.front();
    const std::vector<std::string> older_report = {"crash.log", "vekta_server-1111.dmp", "log.2020-01-01-00"};
    const std::vector<std::string> kept = {"notes.txt", "log.txt"};

    // What was kept before: a report in the folder, or the folder a link to someone else's.
    enum class Before { Report, Link };
    struct Case {
        const char* name;
        const std::vector<std::string>& earlier_run;
        bool crashed;
        Before before;
    };
    const Case cases[] = {
        {"after a run without a crash", removed, false, Before::Report},
        {"after a run that crashed", moved, true, Before::Report},
        {"after a run that crashed, the folder a link", moved, true, Before::Link},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(m_logs);
        fs::remove_all(m_dir / "elsewhere");
        fs::create_directories(m_logs / "earlier");
        if (c.before == Before::Link) {
            fs::create_directories(m_dir / "elsewhere");
            fs::create_directory_symlink(m_dir / "elsewhere", kept_report);
        } else {
            fs::create_directories(kept_report);
        }
        for (const auto& name : older_report) std::ofstream(kept_report / name) << "an older crash";
        for (const auto& name : c.earlier_run) std::ofstream(m_logs / name) << "earlier run";
        for (const auto& name : kept) std::ofstream(m_logs / name) << "someone else's";
        write_config(serving_config(0));
        ServerChild child(m_dir.path(), {});
        ASSERT_TRUE(wait_for_log(" INFO WS 服务器启动: ws://127.0.0.1:0/ws（仅本机）\n")) << child.standard_error();
        const bool kept_aside = c.crashed && c.before == Before::Report;
        for (const auto& name : c.earlier_run) {
            EXPECT_FALSE(fs::exists(m_logs / name)) << name;
            if (kept_aside) {
                EXPECT_EQ(read_file(kept_report / name), "earlier run") << name;
            }
        }
        for (const auto& name : older_report) {
            const bool left = fs::exists(kept_report / name) && read_file(kept_report / name) == "an older crash";
            EXPECT_EQ(left, c.before == Before::Link) << name;
        }
        EXPECT_EQ(fs::exists(kept_report), c.crashed);
        EXPECT_EQ(fs::is_symlink(kept_report), c.before == Before::Link);
        for (const auto& name : kept) EXPECT_TRUE(fs::exists(m_logs / name)) << name;
        EXPECT_TRUE(fs::is_directory(m_logs / "earlier"));
    }
}

// A library that crashes, as the document says: the dump it shows (the library named), the start
// after the crash keeping the report in last_crash, leaving the vendor out with the line it quotes
// and serving the others, and the start after a run that ended without a crash loading it again.
TEST_F(SidecarProtocolDoc, ALibraryThatCrashedIsLeftOutAsTheDocumentSays) {
    const auto doc = read_file(doc_path());
    stage_vendor("softskf", one_key("Key A"));
    stage_vendor("crashing", one_key("Key B"), {{{"cmd", "crash"}, {"export", "SKF_EnumDev"}}});
    write_config(serving_config(0));
    const auto library = m_lib / "crashing" / "skf.so";
    pid_t crashed = 0;
    {
        // Ended by the signal, as a release build is, not by the sanitizer's report.
        const char* sanitizer = std::getenv("ASAN_OPTIONS");
        ScopedEnv no_report("ASAN_OPTIONS", std::string(sanitizer ? sanitizer : "") + ":handle_segv=0");
        ServerChild child(m_dir.path(), {});
        EXPECT_EQ(child.wait(kBound), -SIGSEGV);
        crashed = child.pid();
    }
    const auto dump_name = fmt::format("vekta_server-{}.dmp", crashed);
    const auto dump = read_file(m_logs / dump_name);
    // The dump's lines up to its backtrace as the document's example has them: the same keys in the
    // same order, the same signal, and the library this crash happened in.
    std::vector<std::string> shown;
    for (const auto& block : docs::fenced_blocks(doc)) {
        if (block.attrs.contains("dump")) shown = docs::detail::lines_of(block.text.substr(0, block.text.find("backtrace:\n") + 10), "\n");
    }
    const auto written = docs::detail::lines_of(dump.substr(0, dump.find("backtrace:\n") + 10), "\n");
    ASSERT_EQ(shown.size(), written.size()) << dump;
    for (std::size_t i = 0; i < shown.size(); ++i) {
        const auto key = shown[i].substr(0, shown[i].find('=') + 1);
        if (key == "fault_address=" || key == "pid=") {
            EXPECT_TRUE(written[i].starts_with(key)) << written[i];
        } else if (key == "library=") {
            EXPECT_EQ(written[i], key + library.string());
        } else {
            EXPECT_EQ(written[i], shown[i]);
        }
    }
    const auto crash_line = quoted_line_pattern(doc, "native crash: ", {{"code", "C0000005"}, {"pid", std::to_string(crashed)}});
    EXPECT_TRUE(std::regex_search(read_file(m_logs / "crash.log"), crash_line)) << read_file(m_logs / "crash.log");

    const auto kept = m_logs / "last_crash";
    {
        ServerChild child(m_dir.path(), {});
        const auto port = listening_port(child);
        ASSERT_TRUE(port);
        const auto left_out = quoted_line_pattern(doc, "[{vendor}] 厂商库 ",
                                                  {{"vendor", "crashing"},
                                                   {"library", docs::detail::escape_regex(library.string())},
                                                   {"folder", docs::detail::escape_regex((m_lib / "crashing").string())},
                                                   {"crash", R"(exception_code=0xC0000005 signal=11 skf\.so\(SKF_EnumDev\+0x[0-9a-f]+\))"}});
        EXPECT_TRUE(wait_for_match(left_out)) << log_text();
        EXPECT_TRUE(fs::exists(kept / dump_name));
        EXPECT_TRUE(fs::exists(kept / "crash.log"));
        Connection connection(*port);
        EXPECT_EQ(connection.exchange(request("1", "get_vendors").dump())["data"], (Json{{"vendors", {"softskf"}}}));
        EXPECT_EQ(connection.exchange(request("2", "shutdown", {{"confirm", true}}).dump())["ok"], true);
        EXPECT_EQ(child.wait(kBound), 0);
    }
    // Tried again after that run, which ended without a crash; it crashes no more.
    fs::remove(m_lib / "crashing" / "softskf.commands");
    ServerChild child(m_dir.path(), {});
    const auto port = listening_port(child);
    ASSERT_TRUE(port);
    EXPECT_FALSE(fs::exists(kept));
    Connection connection(*port);
    const auto vendors = connection.exchange(request("1", "get_vendors").dump())["data"]["vendors"];
    EXPECT_EQ(std::set<std::string>(vendors.begin(), vendors.end()), (std::set<std::string>{"crashing", "softskf"}));
}

// A vendor stuck in its first enumeration, as the document says: after 3 s the sidecar serves the
// other vendor, with the line it quotes; the stuck one waits for no event until its enumeration
// returns, which is logged with the other line quoted, and its key appears then.
TEST_F(SidecarProtocolDoc, AVendorStuckInItsFirstEnumerationHoldsUpNoOtherAsTheDocumentSays) {
    const auto doc = read_file(doc_path());
    stage_vendor("softskf", one_key("Key A"));
    stage_vendor("stuck", one_key("Key B"), {{{"cmd", "slow"}, {"export", "SKF_EnumDev"}, {"ms", 600000}}});
    write_config(serving_config(0));
    ServerChild child(m_dir.path(), {});
    const auto port = listening_port(child);
    ASSERT_TRUE(port);
    EXPECT_TRUE(wait_for_match(quoted_line_pattern(doc, "[{vendor}] 启动补齐 EnumDev 3s ", {{"vendor", "stuck"}}))) << log_text();
    Connection connection(*port);
    ASSERT_TRUE(connection.connected());
    const auto ready = [&] { return ready_in(connection.exchange(request("r", "get_connected_devices").dump())); };
    EXPECT_TRUE(within_bound([&] { return ready() == std::vector<std::string>{"softskf/Key A"}; })) << Json(ready()).dump();
    EXPECT_EQ(calls_of(token_of("stuck", {{"cmd", "call_log"}})["calls"], "SKF_WaitForDevEvent").size(), 0u);

    token_of("stuck", {{"cmd", "slow"}, {"export", "SKF_EnumDev"}, {"ms", 0}});
    const auto returned = quoted_line_pattern(doc, "[{vendor}] 启动补齐 EnumDev 耗时 ", {{"vendor", "stuck"}, {"duration", R"(\d+(\.\d+)?s)"}});
    EXPECT_TRUE(wait_for_match(returned)) << log_text();
    EXPECT_TRUE(within_bound([&] { return ready() == std::vector<std::string>{"softskf/Key A", "stuck/Key B"}; })) << Json(ready()).dump();
}

// A wait that keeps returning at once, as the document says: after a wait that blocked, the failing
// waits come no sooner than 100 ms after one another, then twice as long each time, and of their
// line the first three are written.
TEST_F(SidecarProtocolDoc, AWaitThatKeepsReturningAtOnceIsPacedAsTheDocumentSays) {
    const auto doc = read_file(doc_path());
    stage_token(one_key("Key A"));
    ServerChild child(m_dir.path(), {});
    const auto port = listening_port(child);
    ASSERT_TRUE(port);
    until_waiting("softskf");
    token({{"cmd", "fail"}, {"export", "SKF_WaitForDevEvent"}, {"code", "0x0A000003"}, {"count", -1}});
    token({{"cmd", "call_log"}, {"clear", true}});
    // Ends the wait in progress, which blocked, with a kind the sidecar ignores.
    EXPECT_EQ(token({{"cmd", "push_event"}, {"kind", 0}}).value("ok", false), true);
    constexpr std::size_t kFailed = 5;
    std::vector<Json> failed;
    within_bound([&] {
        failed.clear();
        for (auto& call : calls_of(token({{"cmd", "call_log"}})["calls"], "SKF_WaitForDevEvent")) {
            if (call.value("result", 0) != 0) failed.push_back(std::move(call));
        }
        return failed.size() >= kFailed;
    });
    ASSERT_GE(failed.size(), kFailed);
    for (std::size_t i = 1; i < kFailed; ++i) {
        const auto gap = failed[i]["started_ms"].get<std::int64_t>() - failed[i - 1]["started_ms"].get<std::int64_t>();
        EXPECT_GE(gap, (100 << (i - 1)) - 1) << "between the failed waits " << i << " and " << i + 1;
    }

    // A line of the new connection's, logged after every line of those waits; a line of the fifth
    // failed wait, which must not come, is given the time to be written before it.
    std::this_thread::sleep_for(50ms);
    Connection connection(*port);
    ASSERT_TRUE(connection.connected());
    ASSERT_TRUE(wait_for_log(" INFO 新的 WS 连接\n"));
    const auto text = log_text();
    EXPECT_EQ(count_matches(text, quoted_line_pattern(doc, "[{vendor}] 等待设备事件时出错: {error}", {{"vendor", "softskf"}})), 3u) << text;
    EXPECT_EQ(count_matches(text, quoted_line_pattern(doc, "[{vendor}] 收到未知事件类型: ", {{"vendor", "softskf"}, {"kind", "0"}, {"name", ""}})),
              1u)
        << text;
}

// A token that cannot be connected, reported plugged in again and again, as the document says: an
// insertion reported again makes no attempt of its own (until the next enumeration), one that
// follows a removal does at once.
TEST_F(SidecarProtocolDoc, AnInsertionReportedAgainIsNoNewAttemptAsTheDocumentSays) {
    stage_token(one_key("Key A"));
    ServerChild child(m_dir.path(), {});
    const auto port = listening_port(child);
    ASSERT_TRUE(port);
    Connection connection(*port);
    ASSERT_TRUE(connection.connected());
    token({{"cmd", "call_log"}, {"clear", true}});
    // No token of the state is named Ghost: connecting it fails. Probe's attempt, last, comes once
    // the sidecar has handled every report before it.
    const std::pair<int, const char*> reports[] = {{1, "Ghost"}, {1, "Ghost"}, {1, "Ghost"}, {2, "Ghost"}, {1, "Ghost"}, {1, "Probe"}};
    for (const auto& [kind, name] : reports) {
        until_waiting("softskf");
        // Each wait blocks a while, so none is paced.
        std::this_thread::sleep_for(100ms);
        EXPECT_EQ(token({{"cmd", "push_event"}, {"kind", kind}, {"name", name}}).value("ok", false), true);
    }
    for (auto event = connection.event(); event.value("device_name", "") != "Probe" || event.value("event", "") != "device_removed";
         event = connection.event()) {
        ASSERT_FALSE(event.is_null()) << "no end of Probe's attempt";
    }
    // Every attempt under way has ended once no entry of Ghost is left.
    EXPECT_TRUE(within_bound([&] {
        const auto devices = connection.exchange(request("c", "get_connected_devices").dump())["data"]["devices"];
        return std::none_of(devices.begin(), devices.end(), [](const Json& device) { return device["device_name"] == "Ghost"; });
    }));
    const auto calls = token({{"cmd", "call_log"}})["calls"];
    const auto connects = calls_of(calls, "SKF_ConnectDev");
    const auto attempts = std::count_if(connects.begin(), connects.end(), [](const Json& call) { return call["names"] == Json::array({"Ghost"}); });
    // The first report and the one after the removal; an enumeration in between may add one.
    const auto enumerations = static_cast<std::ptrdiff_t>(calls_of(calls, "SKF_EnumDev").size());
    EXPECT_GE(attempts, 2);
    EXPECT_LE(attempts, 2 + enumerations) << calls.dump();
}

// The three orders of calls the document shows, on a token whose application starts without a
// container: gen_keypair makes `default` (which get_connected_devices does not show until the next
// session), a sign, the removal, and the next session, which opens `default`. The sign is slowed
// down past the enumeration's period: the enumeration comes in while the token's thread is inside it.
TEST_F(SidecarProtocolDoc, CallsComeInTheOrdersTheDocumentShows) {
    const auto doc = read_file(doc_path());
    stage_token({{"devices", {{{"name", "Key A"}, {"applications", {{{"name", "APP"}}}}}}}});
    ServerChild child(m_dir.path(), {});
    ASSERT_TRUE(wait_for_log(" INFO [softskf] 设备会话就绪: device=Key A app=APP container=None")) << log_text();
    const auto port = listening_port(child);
    ASSERT_TRUE(port);
    Connection connection(*port);
    ASSERT_TRUE(connection.connected());
    const Json key = {{"vendor", "softskf"}, {"device_name", "Key A"}};
    const auto with_key = [&](Json params) {
        params.update(key);
        return params;
    };
    const auto listed_container = [&] {
        const auto answer = connection.exchange(request("c", "get_connected_devices").dump());
        return answer["data"]["devices"].at(0).value("container_name", Json());
    };

    EXPECT_EQ(connection.exchange(request("1", "verify_pin", with_key({{"pin_type", "user"}, {"pin", "12345678"}})).dump())["ok"], true);
    EXPECT_EQ(connection.exchange(request("2", "gen_keypair", with_key({{"alg", "ecc"}})).dump())["ok"], true);
    EXPECT_EQ(listed_container(), Json()) << "the session's container as it was set up";

    token({{"cmd", "slow"}, {"export", "SKF_ECCSignData"}, {"ms", 6000}});
    token({{"cmd", "call_log"}, {"clear", true}});
    const auto signed_ = connection.exchange(request("3", "sign", with_key({{"data", "aGVsbG8="}})).dump());
    EXPECT_EQ(signed_["ok"], true) << signed_.dump();
    auto calls = token({{"cmd", "call_log"}, {"clear", true}})["calls"];
    EXPECT_EQ(token_thread_calls(calls), documented_calls(doc, "sign"));
    std::optional<Json> sign_call;
    for (const auto& call : calls) {
        if (call["export"] == "SKF_ECCSignData") sign_call = call;
    }
    ASSERT_TRUE(sign_call);
    const auto during_sign = std::count_if(calls.begin(), calls.end(), [&](const Json& call) {
        return call["export"] == "SKF_EnumDev" && call["started_ms"] < (*sign_call)["ms"] && call["ms"] > (*sign_call)["started_ms"];
    });
    EXPECT_GT(during_sign, 0) << "no enumeration while the token signed: " << calls.dump();
    token({{"cmd", "slow"}, {"export", "SKF_ECCSignData"}, {"ms", 0}});

    EXPECT_EQ(token({{"cmd", "remove"}, {"device", "Key A"}}).value("ok", false), true);
    EXPECT_EQ(connection.event().value("event", ""), "device_removed");
    EXPECT_EQ(token_thread_calls(token({{"cmd", "call_log"}, {"clear", true}})["calls"]), documented_calls(doc, "removal"));

    EXPECT_EQ(token({{"cmd", "insert"}, {"device", "Key A"}}).value("ok", false), true);
    const auto inserted = connection.event();
    EXPECT_EQ(inserted.value("event", ""), "device_inserted");
    EXPECT_EQ(inserted.value("container_name", ""), "default");
    EXPECT_EQ(token_thread_calls(token({{"cmd", "call_log"}})["calls"]), documented_calls(doc, "session"));
    EXPECT_EQ(listed_container(), "default");
}

// What the document says of the end: none of the calls it names is made, whether the sidecar is
// asked to stop or sent a signal, though a session is open and the wait in progress. The token
// writes its calls to a file as they come, so those of the process's last moments are there.
TEST_F(SidecarProtocolDoc, AtItsEndTheSidecarMakesNoneOfTheCallsTheDocumentSaysItLeaves) {
    const auto doc = read_file(doc_path());
    constexpr std::string_view kClaim = "When the sidecar ends (";
    const auto start = doc.find(kClaim);
    ASSERT_NE(start, std::string::npos) << "the document does not say what the sidecar calls when it ends";
    const auto paragraph = doc.substr(start, doc.find("\n\n", start) - start);
    std::vector<std::string> left;
    static const std::regex kExport("`(SKF_\\w+)`");
    for (auto it = std::sregex_iterator(paragraph.begin(), paragraph.end(), kExport); it != std::sregex_iterator(); ++it) {
        left.push_back((*it)[1].str());
    }
    ASSERT_EQ(left.size(), 4u) << paragraph;

    for (const std::string way : {"shutdown", "SIGTERM"}) {
        SCOPED_TRACE(way);
        fs::remove_all(m_lib);
        fs::remove_all(m_logs);
        fs::remove_all(m_control_dir);
        stage_token({{"devices", {{{"name", "Key A"}, {"applications", {{{"name", "APP"}, {"containers", {{{"name", "c"}}}}}}}}}}});
        ServerChild child(m_dir.path(), {});
        ASSERT_TRUE(wait_for_log(" INFO [softskf] 设备会话就绪: device=Key A app=APP container=Some(\"c\")")) << log_text();
        const auto port = listening_port(child);
        ASSERT_TRUE(port);
        const auto calls_file = m_dir / ("calls-" + way + ".jsonl");
        EXPECT_EQ(token({{"cmd", "call_file"}, {"path", calls_file.string()}}).value("ok", false), true);
        const auto until = std::chrono::steady_clock::now() + kBound;
        while (token({{"cmd", "status"}}).value("waiters", 0) == 0 && std::chrono::steady_clock::now() < until) {
            std::this_thread::sleep_for(20ms);
        }
        ASSERT_EQ(token({{"cmd", "status"}}).value("waiters", 0), 1) << "no wait in progress";
        Connection connection(*port);
        ASSERT_TRUE(connection.connected());
        // A call of the token's thread, written to the file like the ones at the end would be.
        const auto info = connection.exchange(request("1", "get_device_info", {{"vendor", "softskf"}, {"device_name", "Key A"}}).dump());
        EXPECT_EQ(info["ok"], true) << info.dump();
        if (way == "shutdown") {
            EXPECT_EQ(connection.exchange(request("2", "shutdown", {{"confirm", true}}).dump())["ok"], true);
        } else {
            ASSERT_EQ(::kill(child.pid(), SIGTERM), 0);
        }
        EXPECT_EQ(child.wait(kBound), 0) << log_text();

        std::vector<std::string> made;
        for (const auto& line : talv::test::read_lines(calls_file)) made.push_back(Json::parse(line).value("export", ""));
        EXPECT_NE(std::find(made.begin(), made.end(), "SKF_GetDevInfo"), made.end()) << Json(made).dump();
        for (const auto& name : left) EXPECT_EQ(std::count(made.begin(), made.end(), name), 0) << name;
    }
}

// Names that are not UTF-8, as the document says: one device named in GBK keeps every token of the
// vendor out, with the enumeration's log line; an event with such a name is dropped with its own.
TEST_F(SidecarProtocolDoc, NamesThatAreNotUtf8AsTheDocumentSays) {
    const auto doc = read_file(doc_path());
    // A line the document quotes, up to its "…", as the sidecar writes it for the vendor softskf.
    const auto quoted_line = [&](const std::string& start) {
        const auto quoted = start + "UTF-8 conversion error: …";
        EXPECT_NE(doc.find("`" + quoted + "`"), std::string::npos) << "the document does not quote " << quoted;
        return std::regex_replace(start, std::regex("\\{vendor\\}"), "softskf") + "UTF-8 conversion error: ";
    };
    const auto enumeration = quoted_line("[{vendor}] EnumDev 轮询失败: ");
    const auto event = quoted_line("[{vendor}] 等待设备事件时出错: ");
    const std::string gbk = "C9E8B1B8";  // 设备
    stage_token({{"devices", {{{"name", "Key A"}, {"applications", {{{"name", "APP"}}}}}, {{"name_hex", gbk}}}}});
    ServerChild child(m_dir.path(), {});
    ASSERT_TRUE(wait_for_log(enumeration)) << log_text();
    const auto port = listening_port(child);
    ASSERT_TRUE(port);
    Connection connection(*port);
    ASSERT_TRUE(connection.connected());
    EXPECT_EQ(connection.exchange(request("1", "get_connected_devices").dump())["data"]["devices"], Json::array());
    EXPECT_EQ(connection.exchange(request("2", "enumerate_devices").dump())["data"]["devices"], Json::array());
    EXPECT_EQ(token({{"cmd", "push_event"}, {"kind", 1}, {"name_hex", gbk}}).value("ok", false), true);
    EXPECT_TRUE(wait_for_log(event)) << log_text();
    EXPECT_EQ(log_text().find("设备会话就绪"), std::string::npos) << log_text();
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
    const auto port = listening_port(child);
    ASSERT_TRUE(port);
    Connection main_connection(*port);
    ASSERT_TRUE(main_connection.connected());
    // The session was ready before the connection: its device_inserted went by.

    std::map<std::string, std::string> values;
    std::string public_key, certificate;
    for (const auto& step : kSteps) {
        SCOPED_TRACE(step.id);
        const auto& example = examples.at(step.id);
        if (std::string(step.id) == "shutdown") {
            // Every call of the session so far, the set-up at start-up included.
            const auto log = token_control(m_control_dir / "softskf.sock", {{"cmd", "call_log"}});
            expect_size_queries_as_documented(documented_size_queries(read_file(doc_path())), log["calls"]);
        }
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
