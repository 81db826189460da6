#pragma once
// The soft routes under test: the real router on an ephemeral loopback port of the process's
// runtime, a temporary data directory, and a scripted user answering the real PIN channel.

#include <chrono>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "async/runtime.hpp"
#include "codec/bytes.hpp"
#include "services/ws_client/app_state.hpp"
#include "services/ws_client/link_state.hpp"
#include "state/pin_state.hpp"

namespace talv::soft_test {

using Json = nlohmann::json;

// One answer of the scripted user. `before` runs when the window opens (to change the store
// while a route waits for the PIN).
struct PinStep {
    enum class Kind { Pin, Cancel, Drop } kind = Kind::Pin;
    std::string pin;
    std::function<void()> before;
};
PinStep type_pin(std::string pin);
PinStep cancel_window();

// What a PIN window showed: "verify", "set:<label>" or "ukey:<vendor>/<device name>", and the
// verifier's refusals; who asked: "<origin> <operation>", the origin "-" for a request without one;
// and for one of several windows of a request, which: "<index>/<count>".
struct PinPrompt {
    std::string kind;
    std::vector<std::string> refusals;
    std::string asker;
    std::string position;
};

class PinUser {
public:
    // Answers still queued are dropped; prompts already seen are kept until taken.
    void script(std::vector<PinStep> steps);
    std::vector<PinPrompt> take_prompts();

    // The responder's side: the next queued step, and what a window showed.
    std::optional<PinStep> next_step();
    void record(PinPrompt prompt);

private:
    std::mutex m_mutex;
    std::deque<PinStep> m_steps;
    std::vector<PinPrompt> m_prompts;
};

// The messages of every log line written since the last call, in order.
std::vector<std::string> take_log_messages();
// Called with each log message on the thread that writes it, until replaced (empty: none).
void set_log_hook(std::function<void(const std::string&)> hook);

// The process-wide part, made once: runtime, data directory, schema scripts, PIN responder, log.
struct Process {
    std::unique_ptr<async::Runtime> runtime;
    std::filesystem::path data_dir;
    PinUser pin_user;
};
Process& process();

// A test of routes behind the scripted PIN user: each starts with no answers queued and must have
// looked at every window that opened.
class RoutesTest : public ::testing::Test {
protected:
    void SetUp() override {
        process().pin_user.script({});
        process().pin_user.take_prompts();
    }
    void TearDown() override { EXPECT_TRUE(process().pin_user.take_prompts().empty()) << "window not checked"; }

    std::vector<PinPrompt> prompts() { return process().pin_user.take_prompts(); }
    void script(std::vector<PinStep> steps) { process().pin_user.script(std::move(steps)); }
};

struct Reply {
    int status = 0;
    Json body;
};

// One server per test with its own link state (no USB key verified), its own PIN state (an empty
// PIN cache, a free prompt lock) and its own application state (no sidecar connection).
class ApiUnderTest {
public:
    // The write routes' time limit and the USB-key routes' limit per sidecar operation are the
    // router's own unless given.
    explicit ApiUnderTest(std::optional<std::chrono::milliseconds> write_limit = std::nullopt,
                          std::optional<std::uint64_t> sidecar_limit_secs = std::nullopt);
    ~ApiUnderTest();

    Reply get(const std::string& target);
    Reply post(const std::string& target, const Json& body);
    Reply del(const std::string& target);
    // A POST with that Origin header whatever set_origin said: for requests of several pages sent at
    // once from threads of their own.
    Reply post_from(const std::string& origin, const std::string& target, const Json& body);
    // The Origin header of the requests that follow, as a page sends it; none: no such header.
    void set_origin(std::optional<std::string> origin) {
        m_origins.clear();
        if (origin) m_origins.push_back(std::move(*origin));
    }
    // Origin headers that no browser sends: one field for each value.
    void set_origin_fields(std::vector<std::string> values) { m_origins = std::move(values); }

    services::ws_client::LinkState& link() { return *m_link; }
    // What holds the link state: the server's routes, and each handling of theirs until it ends.
    long link_holders() const { return m_link.use_count(); }
    state::PinState& pins() { return *m_pins; }
    services::ws_client::AppState& app() { return *m_app; }
    std::uint16_t port() const { return m_port; }

private:
    Reply send(const std::string& method, const std::string& target, const std::string& body,
               const std::vector<std::string>& origins);

    std::shared_ptr<services::ws_client::LinkState> m_link;
    std::shared_ptr<state::PinState> m_pins;
    std::shared_ptr<services::ws_client::AppState> m_app;
    std::shared_ptr<void> m_serving;
    std::uint16_t m_port = 0;
    std::vector<std::string> m_origins;
};

// The error envelope with that status as its code, success false and that message.
void expect_error(const Reply& reply, int status, const std::string& message);
void expect_error_prefix(const Reply& reply, int status, const std::string& prefix);
// The data of a success envelope (an empty object when it has none).
const Json& data_of(const Reply& reply);

// Runs a task on the process's runtime and waits for it.
void run_on_runtime(boost::asio::awaitable<void> task);

// Query-string escaping for names.
std::string url_escape(const std::string& text);

// OpenSSL as the independent judge.
bool sm2_verify(codec::ByteView spki, codec::ByteView message, codec::ByteView signature_der);
bool rsa_verify(codec::ByteView spki, codec::ByteView message, codec::ByteView signature);
// `openssl req -verify` on a PEM request; the tool's output with its exit status.
struct ToolRun {
    int status = -1;
    std::string output;
};
ToolRun openssl_req_verify(const std::string& pem, bool sm2);
// A certificate for the request's key and subject, issued by a throw-away P-256 CA; DER.
codec::Bytes issue_certificate(const std::string& csr_pem);
// A certificate for a fresh P-256 key; DER.
codec::Bytes unrelated_certificate();

codec::Bytes from_base64(const std::string& text);

// A key pair held by OpenSSL, standing in for the one inside a USB key.
class TestKey {
public:
    static TestKey sm2();
    static TestKey rsa();
    bool is_sm2() const { return m_sm2; }
    // SubjectPublicKeyInfo DER.
    codec::Bytes spki() const;
    // SM2: over SM3 of Z_A (default user ID) and the message, DER {r, s}; RSA: PKCS#1 v1.5 over SHA-256.
    codec::Bytes sign(codec::ByteView message) const;
    // A certificate for this key, subject CN=`common_name`, issued by a throw-away P-256 CA; DER.
    codec::Bytes certificate(const std::string& common_name) const;

private:
    TestKey(std::shared_ptr<void> key, bool sm2) : m_key(std::move(key)), m_sm2(sm2) {}
    std::shared_ptr<void> m_key;  // EVP_PKEY
    bool m_sm2 = false;
};

}  // namespace talv::soft_test
