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
#include <nlohmann/json.hpp>

#include "async/runtime.hpp"
#include "codec/bytes.hpp"
#include "services/ws_client/link_state.hpp"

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

// What a PIN window showed: "verify" or "set:<label>", and the verifier's refusals.
struct PinPrompt {
    std::string kind;
    std::vector<std::string> refusals;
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

struct Reply {
    int status = 0;
    Json body;
};

// One server per test with its own link state (an empty PIN cache).
class ApiUnderTest {
public:
    // The write routes' time limit is the router's own unless given.
    explicit ApiUnderTest(std::optional<std::chrono::milliseconds> write_limit = std::nullopt);
    ~ApiUnderTest();

    Reply get(const std::string& target);
    Reply post(const std::string& target, const Json& body);
    Reply del(const std::string& target);

    services::ws_client::LinkState& link() { return *m_link; }
    std::uint16_t port() const { return m_port; }

private:
    Reply send(const std::string& method, const std::string& target, const std::string& body);

    std::shared_ptr<services::ws_client::LinkState> m_link;
    std::shared_ptr<void> m_serving;
    std::uint16_t m_port = 0;
};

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

}  // namespace talv::soft_test
