// The sidecar as it runs: a software-token copy in the child's library folder, steered through the
// copy's control socket, and requests through two connections of the transport's test client.

#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <memory>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>
#include <testing/wait.hpp>
#include <testing/ws_client.hpp>

#include "child.hpp"
#include "fixture.hpp"

namespace {

using namespace talv::server::test;
using Json = nlohmann::json;
using talv::test::ScopedEnv;
using talv::test::WsTestClient;

// One line-per-command connection to a token copy's control socket.
class TokenControl {
public:
    // Retries until the bound, since the token copy inside the child may not have opened its
    // socket yet. If that fails m_fd stays -1, and the first command reports it.
    explicit TokenControl(const fs::path& socket_path) {
        const auto deadline = std::chrono::steady_clock::now() + kBound;
        while (std::chrono::steady_clock::now() < deadline) {
            // Each attempt gets a new socket, and a failed one is closed before the next try.
            m_fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
            sockaddr_un address{};
            address.sun_family = AF_UNIX;
            // The address starts zeroed and its last byte is left alone, so the path stays
            // terminated. The temporary folder's path must be short enough to fit in sun_path.
            std::strncpy(address.sun_path, socket_path.c_str(), sizeof address.sun_path - 1);
            if (::connect(m_fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) return;
            ::close(m_fd);
            // Keeps the destructor from closing a number that may by then belong to another
            // descriptor.
            m_fd = -1;
            std::this_thread::sleep_for(20ms);
        }
    }
    ~TokenControl() {
        if (m_fd >= 0) ::close(m_fd);
    }
    // The object owns its descriptor, and a copy would close it a second time.
    TokenControl(const TokenControl&) = delete;
    TokenControl& operator=(const TokenControl&) = delete;

    // Runs a command that must succeed.
    void expect_ok(const Json& command) {
        // A fatal assertion only leaves this function. The calling test runs on with the failure
        // recorded.
        ASSERT_GE(m_fd, 0) << "no control socket";
        const std::string line = command.dump() + "\n";
        // The newline ends the command, so a short write would leave the other side waiting. It
        // therefore counts as a failure.
        ASSERT_EQ(::write(m_fd, line.data(), line.size()), static_cast<ssize_t>(line.size()));
        std::string answer;
        // Reads one byte at a time to stop right after the newline, so nothing of a later answer
        // is consumed.
        for (char c = 0; c != '\n';) {
            ASSERT_EQ(::read(m_fd, &c, 1), 1);
            answer += c;
        }
        EXPECT_TRUE(Json::parse(answer).value("ok", false)) << command.dump() << " answered " << answer;
    }

private:
    int m_fd = -1;
};

// A connection whose requests are matched to their answers by id; pushed events are passed over.
class Connection {
public:
    // A failed connect leaves m_client null. Tests must check connected() before they send,
    // because send uses the pointer without a check.
    explicit Connection(std::uint16_t port) {
        auto client = WsTestClient::connect(port);
        if (client) m_client = std::move(*client);
    }
    bool connected() const { return m_client != nullptr; }

    // The whole answer to `op` on the token's device `device` (no device: no key parameters).
    Json ask(const std::string& op, Json params = Json::object()) { return answer_to(send(op, std::move(params))); }
    // Sends a request without waiting for its answer: its id.
    std::string send(const std::string& op, Json params = Json::object()) {
        // Ids count up from "1" within one connection, so two connections may use the same id
        // without mixing their answers.
        const std::string id = std::to_string(++m_next_id);
        // An empty id marks a failed send. answer_to turns it into null at once instead of waiting
        // out the bound.
        if (!m_client->send_text(Json{{"id", id}, {"op", op}, {"params", std::move(params)}}.dump())) return {};
        return id;
    }
    // Frames with another id are read and dropped. With several requests under way on one
    // connection, waiting for a later one can therefore lose an earlier answer, which is why the
    // tests keep at most one pending per connection.
    Json answer_to(const std::string& id) {
        if (id.empty()) return nullptr;
        const auto deadline = std::chrono::steady_clock::now() + kBound;
        while (std::chrono::steady_clock::now() < deadline) {
            auto frame = m_client->read();
            if (!frame) break;
            auto message = Json::parse(frame->data);
            // A pushed event has no id and reads as "", which can never equal the non-empty id
            // looked for.
            if (message.value("id", "") == id) return message;
        }
        return nullptr;
    }
    // "ok" or the error's code and message.
    std::string outcome(const std::string& op, Json params = Json::object()) {
        const auto answer = ask(op, std::move(params));
        if (answer.value("ok", false)) return "ok";
        return answer.is_object() && answer.contains("error")
                   ? answer["error"]["code"].get<std::string>() + " " + answer["error"]["message"].get<std::string>()
                   : "no answer";
    }

private:
    std::unique_ptr<WsTestClient> m_client;
    int m_next_id = 0;
};

// Adds the two keys that address a device. "v" is the library folder ServedToken creates, so this
// helper does not suit the TwoVendors tests.
Json on(const std::string& device, Json extra = Json::object()) {
    extra["vendor"] = "v";
    extra["device_name"] = device;
    return extra;
}

// Key A is present from the start, with a user PIN and a file whose base64 content is
// "0123456789". Key B begins unplugged so that a test can insert it while the server runs.
const Json kToken = Json::parse(R"({"devices":[
    {"name":"Key A","applications":[{"name":"APP","user":{"pin":"111111"},"containers":[{"name":"c"}],
                                     "files":[{"name":"notes","data":"MDEyMzQ1Njc4OQ=="}]}]},
    {"name":"Key B","present":false,"applications":[{"name":"APP"}]}]})");

// Stages one vendor folder, "v", holding the token library and its description, and writes the
// configuration. The child is left to the test, which can still change the configuration before
// starting it.
class ServedToken : public Startup {
protected:
    ServedToken() {
        fs::create_directories(m_lib / "v");
        fs::create_directories(m_control_dir);
        fs::copy_file(fs::path(SOFTSKF_VARIANTS_DIR) / "full" / "skf.so", m_lib / "v" / "skf.so");
        std::ofstream(m_lib / "v" / "softskf.json") << kToken.dump();
        // Port 0 lets the system choose a free port, so runs do not collide. Tests learn the
        // number through listening_port.
        write_config(serving_config(0));
    }

    // Must be declared before m_control_env, whose initialiser reads it. Both are set before the
    // test body runs, and ServerChild copies the environment when it starts the child, so the
    // library finds the variable there.
    fs::path m_control_dir = m_dir / "control";
    ScopedEnv m_control_env{"SOFTSKF_CONTROL_DIR", m_control_dir.string()};
};

TEST_F(ServedToken, RequestsReachTheTokenThroughTheServersOwnTable) {
    ServerChild child(m_dir.path(), {});
    // The session is made after the child starts. Going on earlier could meet a device that is not
    // ready and get a different error.
    ASSERT_TRUE(wait_for_log(" INFO [v] 设备会话就绪: device=Key A")) << log_text();
    const auto port = listening_port(child);
    ASSERT_TRUE(port);
    Connection first(*port), second(*port);
    ASSERT_TRUE(first.connected() && second.connected());

    // The two lines together fix the order of checks. With vendor and device given, the unknown
    // operation is reported, but without a vendor the missing parameter is reported first,
    // although the operation is just as unknown.
    EXPECT_EQ(first.outcome("foo", on("Key A")), "PROTO_INVALID_OP 未知操作: foo");
    EXPECT_EQ(first.outcome("foo", {{"device_name", "Key A"}}), "PROTO_MISSING_PARAM 缺少参数: vendor");

    // Verifications belong to their connection.
    EXPECT_EQ(first.outcome("create_container", on("Key A", {{"container_name", "new"}})), "PIN_NOT_VERIFIED PIN 未验证");
    // Only the first connection verifies the PIN. The same request is then refused on the second
    // and accepted on the first, so the outcome depends on the connection and not on the device.
    EXPECT_EQ(first.outcome("verify_pin", on("Key A", {{"pin_type", "user"}, {"pin", "111111"}})), "ok");
    EXPECT_EQ(second.outcome("create_container", on("Key A", {{"container_name", "new"}})), "PIN_NOT_VERIFIED PIN 未验证");
    EXPECT_EQ(first.outcome("create_container", on("Key A", {{"container_name", "new"}})), "ok");
    // The container made through the first connection is visible to the second, and listing needs
    // no PIN. Token contents are shared, verification is not.
    EXPECT_EQ(second.ask("enumerate_containers", on("Key A"))["data"], (Json{{"containers", {"c", "new"}}}));

    // A negative offset reads from the start of the file: -5 with size 4 gives bytes 0 to 3.
    EXPECT_EQ(second.ask("read_file", on("Key A", {{"file_name", "notes"}, {"offset", -5}, {"size", 4}}))["data"],
              (Json{{"data", "MDEyMw=="}}));  // "0123"
    // A size of the wrong type is reported as missing. The string "16" is not converted to a
    // number.
    EXPECT_EQ(second.outcome("read_file", on("Key A", {{"file_name", "notes"}, {"size", "16"}})), "PROTO_MISSING_PARAM 缺少参数: size");

    EXPECT_EQ(first.outcome("shutdown", {{"confirm", true}}), "ok");
    // Exit code 0 shows that the shutdown request ended the process in order. A signal would give
    // a negative value.
    EXPECT_EQ(child.wait(), 0);
}

TEST_F(ServedToken, ASlowConnectIsASessionBeingMade) {
    ServerChild child(m_dir.path(), {});
    ASSERT_TRUE(wait_for_log(" INFO [v] 设备会话就绪: device=Key A")) << log_text();
    const auto port = listening_port(child);
    ASSERT_TRUE(port);
    Connection connection(*port);
    ASSERT_TRUE(connection.connected());
    // While Key B is unplugged the request fails outright, which sets it apart from the connecting
    // state further down.
    EXPECT_EQ(connection.outcome("connect_device", {{"vendor", "v"}, {"device_name", "Key B"}}),
              "DEVICE_NOT_FOUND 厂商 v 未找到设备: Key B");

    // Plugged in while SKF_ConnectDev takes its time: the entry shows `connecting` until the thread is through.
    TokenControl control(m_control_dir / "v.sock");
    // The delay must be in place before the insert, or the connect could finish before the test
    // sees it under way.
    control.expect_ok({{"cmd", "slow"}, {"export", "SKF_ConnectDev"}, {"ms", 3000}});
    control.expect_ok({{"cmd", "insert"}, {"device", "Key B"}});
    // Asks the server afresh on each call and gives "absent" when the device is not listed, so one
    // comparison covers a missing entry and a wrong state.
    const auto state_of_key_b = [&] {
        auto listed = connection.ask("get_connected_devices");
        for (const auto& device : listed["data"]["devices"]) {
            if (device["device_name"] == "Key B") return device["state"].get<std::string>();
        }
        return std::string("absent");
    };
    // Polls every 20 ms and asks once more at the end, so the caller compares a current state. A
    // short-lived state can slip by between two polls, and the 3000 ms delay leaves ample room to
    // catch connecting.
    const auto wait_for_state = [&](const std::string& wanted) {
        const auto deadline = std::chrono::steady_clock::now() + kBound;
        while (state_of_key_b() != wanted && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(20ms);
        return state_of_key_b();
    };
    // Fatal, because everything up to the wait for ready relies on the connect still being under
    // way.
    ASSERT_EQ(wait_for_state("connecting"), "connecting");

    const auto asked = std::chrono::steady_clock::now();
    auto connected = connection.ask("connect_device", {{"vendor", "v"}, {"device_name", "Key B"}});
    EXPECT_EQ(connected.value("ok", false), true) << connected.dump();
    EXPECT_EQ(connected["data"], (Json{{"device_name", "Key B"}}));
    // The library call takes 3000 ms, so an answer within 500 ms shows that connect_device does
    // not wait for it. Success here means the device is known, not that its session is usable, as
    // the next request shows.
    EXPECT_LT(std::chrono::steady_clock::now() - asked, 500ms);
    EXPECT_EQ(connection.outcome("get_pin_info", on("Key B", {{"pin_type", "user"}})), "DEVICE_SESSION_NOT_READY 设备会话建立中");

    EXPECT_EQ(wait_for_state("ready"), "ready");
    // The same request that was refused a moment ago now succeeds, so the session became usable
    // without a second connect_device.
    EXPECT_EQ(connection.ask("get_pin_info", on("Key B", {{"pin_type", "user"}}))["data"],
              Json::parse(R"({"is_default":false,"max_retry_count":10,"remain_retry_count":10})"));
    EXPECT_EQ(connection.outcome("shutdown", {{"confirm", true}}), "ok");
    EXPECT_EQ(child.wait(), 0);
}

// Eight connect_device at once while the vendor library's enumeration takes two seconds: they wait
// on the blocking pool, so another connection's get_vendors is answered meanwhile, and each connect
// still gets its answer.
TEST_F(ServedToken, SlowConnectsHoldUpNoOtherConnection) {
    // Replaces the file the fixture's constructor wrote, which works because the child has not
    // started yet.
    auto config = serving_config(0);
    // 9 is the length of "level = 2". The text must match what serving_config writes, or find
    // returns npos and replace throws.
    config.replace(config.find("level = 2"), 9, "level = 1");  // the dispatcher's line for each request
    write_config(config);
    ServerChild child(m_dir.path(), {});
    ASSERT_TRUE(wait_for_log(" INFO [v] 设备会话就绪: device=Key A")) << log_text();
    const auto port = listening_port(child);
    ASSERT_TRUE(port);
    Connection other(*port);
    std::vector<std::unique_ptr<Connection>> connecting;
    for (int i = 0; i < 8; ++i) connecting.push_back(std::make_unique<Connection>(*port));
    ASSERT_TRUE(other.connected() && std::all_of(connecting.begin(), connecting.end(), [](const auto& c) { return c->connected(); }));

    TokenControl control(m_control_dir / "v.sock");
    // Set only after Key A is ready, so the start itself is not slowed and the delay falls on the
    // connects below.
    control.expect_ok({{"cmd", "slow"}, {"export", "SKF_EnumDev"}, {"ms", 2000}});
    std::vector<std::string> ids;
    // Sends without reading, so all eight are pending together. ids[i] belongs to connecting[i],
    // and the loop at the end relies on that pairing.
    for (auto& connection : connecting) ids.push_back(connection->send("connect_device", on("Key A")));
    // Counts the dispatcher's lines in the log, the only sign from outside that a request has been
    // taken up while its answer is still held back.
    const auto dispatched = [&] {
        const auto text = log_text();
        std::size_t count = 0;
        for (auto at = text.find(" op=connect_device "); at != std::string::npos; at = text.find(" op=connect_device ", at + 1)) ++count;
        return count;
    };
    // Without this wait, get_vendors could be answered before the slow requests were taken up and
    // the timing would prove nothing. The equality that follows also rules out a request
    // dispatched twice.
    talv::test::wait_until([&] { return dispatched() >= connecting.size(); }, kBound);
    ASSERT_EQ(dispatched(), connecting.size()) << log_text();

    const auto asked = std::chrono::steady_clock::now();
    const auto vendors = other.ask("get_vendors");
    const auto took = std::chrono::steady_clock::now() - asked;
    EXPECT_EQ(vendors["data"], (Json{{"vendors", {"v"}}})) << vendors.dump();
    // 100 ms against an enumeration of 2000 ms: an answer queued behind even one connect would
    // overshoot by far.
    EXPECT_LT(took, 100ms) << std::chrono::duration_cast<std::chrono::milliseconds>(took).count() << " ms";

    // Takes the delay away so that the remaining answers and the shutdown are not held up by
    // further slow enumerations.
    control.expect_ok({{"cmd", "slow"}, {"export", "SKF_EnumDev"}, {"ms", 0}});
    for (std::size_t i = 0; i < connecting.size(); ++i) {
        const auto answer = connecting[i]->answer_to(ids[i]);
        EXPECT_EQ(answer.value("ok", false), true) << answer.dump();
        EXPECT_EQ(answer["data"], (Json{{"device_name", "Key A"}})) << answer.dump();
    }
    EXPECT_EQ(other.outcome("shutdown", {{"confirm", true}}), "ok");
    EXPECT_EQ(child.wait(), 0);
}

// Two vendors' copies of the token, each with one present key: "good", and one whose library
// misbehaves from the start (the commands its copy runs as it loads).
class TwoVendors : public Startup {
protected:
    // Creates only the control folder. Each test stages its vendors and writes the configuration
    // itself, since the libraries differ from test to test.
    TwoVendors() { fs::create_directories(m_control_dir); }

    // Builds a complete vendor folder, with the device named after the vendor, so "good" owns "Key
    // good". It must run before the child starts, as the commands take effect while the library
    // loads.
    void stage(const std::string& vendor, const std::vector<Json>& commands = {}) {
        fs::create_directories(m_lib / vendor);
        fs::copy_file(fs::path(SOFTSKF_VARIANTS_DIR) / "full" / "skf.so", m_lib / vendor / "skf.so", fs::copy_options::overwrite_existing);
        std::ofstream(m_lib / vendor / "softskf.json")
            << Json{{"devices", {{{"name", "Key " + vendor}, {"applications", {{{"name", "APP"}, {"containers", {{{"name", "c"}}}}}}}}}}}.dump();
        // Written even without commands, which empties a file left by an earlier staging.
        std::ofstream lines(m_lib / vendor / "softskf.commands");
        for (const auto& command : commands) lines << command.dump() << "\n";
    }
    fs::path library(const std::string& vendor) const { return m_lib / vendor / "skf.so"; }

    // "vendor/device" of every ready entry, sorted; polled until it is `wanted` or the bound passed.
    std::vector<std::string> ready_once(Connection& connection, const std::vector<std::string>& wanted) {
        // The device list comes in no promised order, so it is sorted before comparing and wanted
        // must be sorted too. Returning the last list seen lets a failed comparison show what was
        // there.
        std::vector<std::string> ready;
        const auto deadline = std::chrono::steady_clock::now() + kBound;
        do {
            ready.clear();
            const auto listed = connection.ask("get_connected_devices");
            for (const auto& device : listed["data"]["devices"]) {
                if (device["state"] == "ready") ready.push_back(device["vendor"].get<std::string>() + "/" + device["device_name"].get<std::string>());
            }
            std::sort(ready.begin(), ready.end());
            if (ready == wanted) break;
            std::this_thread::sleep_for(20ms);
        } while (std::chrono::steady_clock::now() < deadline);
        return ready;
    }

    fs::path m_control_dir = m_dir / "control";
    ScopedEnv m_control_env{"SOFTSKF_CONTROL_DIR", m_control_dir.string()};
};

// The sidecar serves the other vendor while one library's enumeration does not return; that
// vendor's key appears once it does.
TEST_F(TwoVendors, AVendorStuckInItsEnumerationHoldsUpNoOtherVendor) {
    stage("good");
    // 600000 ms is ten minutes against a bound of ten seconds, so the enumeration cannot end by
    // itself during the test. Only the command sent later releases it.
    stage("stuck", {{{"cmd", "slow"}, {"export", "SKF_EnumDev"}, {"ms", 600000}}});
    write_config(serving_config(0));
    ServerChild child(m_dir.path(), {});
    ASSERT_TRUE(wait_for_log(" WARN [stuck] 启动补齐 EnumDev 3s 内未返回，先行服务其他厂商\n")) << log_text();
    ASSERT_TRUE(wait_for_log(" INFO WS 服务器启动: "));
    const auto port = listening_port(child);
    ASSERT_TRUE(port);
    Connection connection(*port);
    ASSERT_TRUE(connection.connected());
    EXPECT_EQ(ready_once(connection, {"good/Key good"}), std::vector<std::string>{"good/Key good"});
    // Must be checked before the release below. It shows that the start went on without the stuck
    // vendor's devices rather than after a late answer.
    EXPECT_EQ(log_text().find("[stuck] 启动补齐: 已发送"), std::string::npos);

    // The command has to reach a call already under way, not just later ones. The temporary
    // connection closes at the end of this statement.
    TokenControl(m_control_dir / "stuck.sock").expect_ok({{"cmd", "slow"}, {"export", "SKF_EnumDev"}, {"ms", 0}});
    EXPECT_TRUE(wait_for_log(" WARN [stuck] 启动补齐 EnumDev 耗时 ")) << log_text();
    EXPECT_TRUE(wait_for_log(" INFO [stuck] 启动补齐: 已发送 1 个设备的 Delta"));
    EXPECT_EQ(ready_once(connection, {"good/Key good", "stuck/Key stuck"}),
              (std::vector<std::string>{"good/Key good", "stuck/Key stuck"}));
    EXPECT_EQ(connection.outcome("shutdown", {{"confirm", true}}), "ok");
    EXPECT_EQ(child.wait(), 0);
}

// A library that crashes brings one start down: its report names the library, the next start
// keeps the report aside and leaves that vendor's folder out, and a start after a run that ended
// without a crash tries it again.
TEST_F(TwoVendors, ALibraryThatCrashedIsLeftOutOfTheNextStartUntilARunEndsWithoutACrash) {
    // Each case runs three starts over the same folders: one that crashes, one that leaves the
    // vendor out and ends in order, and one that crashes again because the vendor is back.
    struct Case {
        const char* name;
        Json command;
        std::string crash;  // the crash as the exclusion's line tells it
    };
    // A crash command without an export fires during loading. The expected texts stop before the
    // offset, which differs between builds.
    const Case cases[] = {
        {"in SKF_EnumDev", {{"cmd", "crash"}, {"export", "SKF_EnumDev"}}, "exception_code=0xC0000005 signal=11 skf.so(SKF_EnumDev+0x"},
        {"as it loads", {{"cmd", "crash"}}, "exception_code=0xC0000005 signal=11 skf.so("},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Both folders go, because a report left by the previous case would change what the first
        // start of this one loads.
        fs::remove_all(m_lib);
        fs::remove_all(m_logs);
        stage("good");
        stage("bad", {c.command});
        write_config(serving_config(0));
        const auto kept = m_logs / "last_crash";
        // Runs one start that is expected to crash. Its checks are non-fatal because a fatal
        // assertion cannot be used in a lambda that returns a value.
        const auto crashes = [&](const char* when) {
            SCOPED_TRACE(when);
            ServerChild child(m_dir.path(), {});
            EXPECT_NE(child.wait(kBound), 0);
            EXPECT_TRUE(fs::exists(m_logs / "crash.log"));
            const auto dump = m_logs / fmt::format("vekta_server-{}.dmp", child.pid());
            EXPECT_NE(talv::test::read_file(dump).find("\nlibrary=" + library("bad").string() + "\n"), std::string::npos);
            // The dump carries the process id in its name, so the next start needs this number to
            // find the same dump in the kept folder.
            return child.pid();
        };
        const auto crashed = crashes("first start");

        {
            // The block ends the second child before the third start, which would otherwise share
            // its log folder.
            ServerChild child(m_dir.path(), {});
            ASSERT_TRUE(wait_for_log(" INFO WS 服务器启动: ")) << log_text();
            // The pattern stops inside the brackets, where the offset begins. The rest of the
            // message is searched for from this position on, which skips the varying part.
            const auto line = fmt::format(" WARN [bad] 厂商库 {} 在上次运行中崩溃（{}", library("bad").string(), c.crash);
            const auto text = log_text();
            const auto at = text.find(line);
            ASSERT_NE(at, std::string::npos) << text;
            EXPECT_NE(text.find(fmt::format("），本次启动跳过厂商目录 {}；客户端重新启动后再次加载\n", (m_lib / "bad").string()), at), std::string::npos)
                << text;
            const auto port = listening_port(child);
            ASSERT_TRUE(port);
            Connection connection(*port);
            // The folder is still on disk, so the missing name shows that the vendor was left out
            // of this start and not merely that its device failed.
            EXPECT_EQ(connection.ask("get_vendors")["data"], (Json{{"vendors", {"good"}}}));
            EXPECT_EQ(ready_once(connection, {"good/Key good"}), std::vector<std::string>{"good/Key good"});
            // The crashed run's report, and its log, are kept aside.
            EXPECT_TRUE(fs::exists(kept / "crash.log"));
            EXPECT_TRUE(fs::exists(kept / fmt::format("vekta_server-{}.dmp", crashed)));
            std::string kept_log;
            for (const auto& entry : fs::directory_iterator(kept)) {
                if (entry.path().filename().string().starts_with("log.")) kept_log += talv::test::read_file(entry.path());
            }
            EXPECT_NE(kept_log.find(" INFO vekta_server 启动中...\n"), std::string::npos);
            // The report is moved, not copied. A crash.log still here would be indistinguishable
            // from a crash of the current run.
            EXPECT_FALSE(fs::exists(m_logs / "crash.log"));
            // The orderly end matters for the last step: it is what lets the next start load the
            // crashing library again.
            EXPECT_EQ(connection.outcome("shutdown", {{"confirm", true}}), "ok");
            EXPECT_EQ(child.wait(), 0);
        }
        crashes("start after a run without a crash");
        // The run before this one ended without a crash, so the older report is gone and nothing
        // new has been put aside.
        EXPECT_FALSE(fs::exists(kept));
    }
}

}  // namespace
