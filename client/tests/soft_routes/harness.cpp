/*
 * Runs the client's API server inside the test process and plays its user. One lazily made
 * process-wide setup holds the data folder, the log pipeline, the runtime and a coroutine that
 * answers PIN requests from a script; each ApiUnderTest adds a server on a port of its own. A test
 * queues PIN steps, sends blocking HTTP requests, and afterwards reads the replies, the recorded
 * prompts and the log messages. The rest is OpenSSL code that judges signatures and requests and
 * makes keys and certificates apart from the client.
 */
#include "harness.hpp"

#include <stdio.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <future>
#include <stdexcept>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <spdlog/sinks/base_sink.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include "api_server/api_server.hpp"
#include "api_server/server.hpp"
#include "codec/base64.hpp"
#include "logging/log.hpp"
#include "platform/folders.hpp"
#include "utils/pin_channel.hpp"

namespace talv::soft_test {
namespace asio = boost::asio;
namespace http = boost::beast::http;
namespace fs = std::filesystem;

PinStep type_pin(std::string pin) { return PinStep{PinStep::Kind::Pin, std::move(pin), {}}; }
PinStep cancel_window() { return PinStep{PinStep::Kind::Cancel, {}, {}}; }

// Replaces what is left of an earlier script instead of adding to it, so unused steps do not leak
// into the next one.
void PinUser::script(std::vector<PinStep> steps) {
    std::lock_guard lock(m_mutex);
    m_steps.assign(std::make_move_iterator(steps.begin()), std::make_move_iterator(steps.end()));
}

// Hands over the prompts recorded so far and leaves the list empty, so each call reports only what
// came since the last.
std::vector<PinPrompt> PinUser::take_prompts() {
    std::lock_guard lock(m_mutex);
    return std::exchange(m_prompts, {});
}

// The step is moved out and the lock released before the caller acts on it, so a step's own hook
// may call script() without blocking itself. An empty script gives nullopt.
std::optional<PinStep> PinUser::next_step() {
    std::lock_guard lock(m_mutex);
    if (m_steps.empty()) return std::nullopt;
    auto step = std::move(m_steps.front());
    m_steps.pop_front();
    return step;
}

void PinUser::record(PinPrompt prompt) {
    std::lock_guard lock(m_mutex);
    m_prompts.push_back(std::move(prompt));
}

namespace {

// Flattens the request's kind into a text that tests can compare: a new PIN labelled "web" gives
// "set:web", and a device gives "ukey:" with vendor and device name joined by a slash.
std::string kind_text(const utils::PinRequestKind& kind) {
    if (std::holds_alternative<utils::pin_kind::Verify>(kind)) return "verify";
    if (const auto* set = std::get_if<utils::pin_kind::SetPin>(&kind)) return "set:" + set->label;
    if (const auto* ukey = std::get_if<utils::pin_kind::Ukey>(&kind)) return "ukey:" + ukey->vendor + "/" + ukey->device_name;
    return "unknown";
}

// Plays the user at the PIN window: each queued PIN is run through the request's verifier on
// the blocking pool, as the window does, until one passes or a step closes the window.
asio::awaitable<void> answer_pins(utils::PinReceiver receiver, PinUser& user) {
    // Requests are served strictly one after another; the loop ends when the channel yields no
    // further request.
    for (;;) {
        auto receiving = receiver.receive();
        auto request = co_await std::move(receiving);
        if (!request) co_return;
        // The asker is noted as origin and operation with a space between, "-" standing in for a
        // missing origin. The position reads "2/3" for index 2 of 3 and stays empty when the
        // request has none.
        PinPrompt prompt{kind_text(request->kind), {},
                         request->asker.origin.value_or("-") + " " +
                             std::string(utils::operation_text(request->asker.operation)),
                         request->asker.position ? std::to_string(request->asker.position->index) + "/" +
                                                       std::to_string(request->asker.position->count)
                                                 : std::string()};
        // Two levels with different meanings: the outer is empty while nothing is decided, the
        // inner is empty when the user cancels. A plain optional could not tell a cancelled window
        // from a script that ran out.
        std::optional<std::optional<codec::SecretString>> answer;
        bool drop = false;
        // Queued PINs are offered one by one until the verifier accepts one.
        while (auto step = user.next_step()) {
            // Runs while the window counts as open, before the step takes effect, so a test can
            // change or check something at that moment.
            if (step->before) step->before();
            if (step->kind == PinStep::Kind::Cancel) {
                answer.emplace(std::nullopt);
                break;
            }
            if (step->kind == PinStep::Kind::Drop) {
                drop = true;
                break;
            }
            // The closure holds its own copies of verifier and PIN, since it runs on another
            // thread while this coroutine is suspended.
            auto checking = async::run_blocking([verifier = request->verifier, pin = step->pin] { return verifier(pin); });
            auto checked = co_await std::move(checking);
            if (checked) {
                answer.emplace(codec::SecretString(std::string_view(step->pin)));
                break;
            }
            // A refused PIN does not end the window: with a wrong PIN and then the right one
            // queued, one refusal is recorded and the second PIN becomes the answer.
            prompt.refusals.push_back(checked.error());
        }
        // The script ran out with no decision. Cancelling keeps the request from hanging, and the
        // marker among the refusals shows the test that it met a window it had not planned for.
        if (!answer && !drop) {
            prompt.refusals.push_back("unscripted window");
            answer.emplace(std::nullopt);
        }
        // Recorded before the reply goes out: once a test has its HTTP answer, take_prompts()
        // already includes this window.
        user.record(std::move(prompt));
        if (drop) {
            // Destroys the request with its reply unsent, which is a different ending from the
            // empty answer sent for a cancelled window.
            request.reset();
        } else {
            request->reply.send(std::move(*answer));
        }
    }
}

// Collects message texts in memory. The base class holds mutex_ while it calls sink_it_, and the
// methods here take the same lock, so logging from several threads is fine. The hook runs under
// that lock too: it must not log, take the messages or set another hook, since the mutex is not
// recursive.
class MessageSink : public spdlog::sinks::base_sink<std::mutex> {
public:
    std::vector<std::string> take() {
        std::lock_guard lock(mutex_);
        return std::exchange(m_messages, {});
    }
    void set_hook(std::function<void(const std::string&)> hook) {
        std::lock_guard lock(mutex_);
        m_hook = std::move(hook);
    }

protected:
    void sink_it_(const spdlog::details::log_msg& msg) override {
        // The payload is only a view into the logger's buffer, so the text is copied.
        m_messages.emplace_back(msg.payload.data(), msg.payload.size());
        if (m_hook) m_hook(m_messages.back());
    }
    void flush_() override {}

private:
    std::vector<std::string> m_messages;
    std::function<void(const std::string&)> m_hook;
};

// Made on first use and shared by the log pipeline and the functions that read from it, so both
// sides see one list.
std::shared_ptr<MessageSink>& message_sink() {
    static auto sink = std::make_shared<MessageSink>();
    return sink;
}

// Puts the schema scripts under scripts/sql beside the test executable. Overwriting lets a rerun
// pick up edited scripts instead of stopping at the copies of the last run.
void copy_schema_scripts() {
    auto exe_dir = platform::executable_dir();
    if (!exe_dir) throw std::runtime_error("executable directory unknown");
    const auto target = *exe_dir / "scripts" / "sql";
    fs::create_directories(target);
    for (const auto& entry : fs::directory_iterator(TALV_CLIENT_SQL_DIR)) {
        fs::copy_file(entry.path(), target / entry.path().filename(), fs::copy_options::overwrite_existing);
    }
}

}  // namespace

Process& process() {
    // Made once and never destroyed: the store, the PIN channel and the runtime are the
    // process's own, as in the client.
    static Process* made = [] {
        auto* p = new Process;
        // mkdtemp writes the chosen name over the X characters, so this must be a writable array;
        // afterwards it holds the real path, which the next lines use.
        char pattern[] = "/tmp/talv-soft-routes-XXXXXX";
        if (::mkdtemp(pattern) == nullptr) throw std::runtime_error("mkdtemp failed");
        p->data_dir = pattern;
        ::setenv("TALV_DATA_DIR", pattern, 1);
        // The handler can still reach the object at exit because it is never destroyed. With the
        // error code, a folder that cannot be removed does not throw during shutdown.
        std::atexit([] {
            std::error_code ec;
            fs::remove_all(process().data_dir, ec);
        });
        // Scripts, data folder and log sink are all in place before the runtime starts its
        // threads.
        copy_schema_scripts();
        logging::install_pipeline({message_sink()}, logging::LevelFilter());
        auto runtime = async::Runtime::create(2, 4);
        if (!runtime) throw std::runtime_error(runtime.error());
        p->runtime = std::move(*runtime);
        // The coroutine keeps a reference to pin_user for as long as it runs, which holds because
        // the Process object outlives everything. Nobody waits for it, hence detached.
        asio::co_spawn(p->runtime->executor(), answer_pins(utils::init_pin_channel(), p->pin_user), asio::detached);
        return p;
    }();
    return *made;
}

// Calling process() first makes sure the sink is part of the pipeline, even if the test has
// touched nothing else yet. Taking the messages empties the list.
std::vector<std::string> take_log_messages() {
    process();
    return message_sink()->take();
}

// The hook stays until it is replaced, also across tests; pass an empty function to remove it,
// above all when it refers to a test's local variables.
void set_log_hook(std::function<void(const std::string&)> hook) {
    process();
    message_sink()->set_hook(std::move(hook));
}

namespace {

// What the server coroutine and its owner share. It is held by shared pointer from both sides,
// since either may finish first. A cancellation signal must not be used from two threads at once,
// so both the coroutine and the cancelling run on the strand.
struct Serving {
    explicit Serving(asio::strand<asio::any_io_executor> s) : strand(std::move(s)) {}
    asio::strand<asio::any_io_executor> strand;
    asio::cancellation_signal cancel;
    std::promise<void> done;
};

}  // namespace

// Binds, builds the router and starts serving before it returns, so a test can send its first
// request at once. A failed bind throws, and the limits left out keep the defaults of the
// settings.
ApiUnderTest::ApiUnderTest(std::optional<std::chrono::milliseconds> write_limit,
                           std::optional<std::uint64_t> sidecar_limit_secs)
    : m_link(services::ws_client::new_link_state()),
      m_pins(state::new_pin_state()),
      m_app(services::ws_client::new_app_state()) {
    auto& runtime = *process().runtime;
    // Port 0 lets the system choose a free port, so tests do not collide with each other or with a
    // running client.
    auto listener = api_server::ApiListener::bind(runtime.executor(), 0);
    if (!listener) throw std::runtime_error(listener.error().text);
    m_port = listener->port();
    api_server::RouterSettings settings;
    // The router is told the port the system chose, the same one that send() writes into the Host
    // header.
    settings.host_port = m_port;
    if (write_limit) settings.write_limit = *write_limit;
    if (sidecar_limit_secs) settings.sidecar_limit_secs = *sidecar_limit_secs;
    std::shared_ptr<const api_server::Router> router = api_server::build_router(m_link, m_pins, m_app, settings);
    auto serving = std::make_shared<Serving>(asio::make_strand(runtime.executor()));
    // The listener lives in the spawned function object, which the coroutine keeps.
    auto serve = [listener = std::move(*listener), router]() mutable -> asio::awaitable<std::string> {
        co_return co_await listener.serve(router);
    };
    // The completion handler sets the promise whether serving returned, failed or was cancelled,
    // so the destructor has one thing to wait for. It also holds the Serving object until then.
    asio::co_spawn(serving->strand, std::move(serve),
                   asio::bind_cancellation_slot(serving->cancel.slot(),
                                                [serving](std::exception_ptr, std::string) { serving->done.set_value(); }));
    m_serving = serving;
}

// Asks the server to stop and waits at most five seconds. If it takes longer, the destructor goes
// on regardless; the posted function and the completion handler keep the Serving object alive.
ApiUnderTest::~ApiUnderTest() {
    auto serving = std::static_pointer_cast<Serving>(m_serving);
    auto done = serving->done.get_future();
    // Posted to the strand and not emitted here, because this thread is not the one running the
    // coroutine.
    asio::post(serving->strand, [serving] { serving->cancel.emit(asio::cancellation_type::terminal); });
    done.wait_for(std::chrono::seconds(5));
}

Reply ApiUnderTest::get(const std::string& target) { return send("GET", target, {}, m_origins); }
Reply ApiUnderTest::post(const std::string& target, const Json& body) {
    return send("POST", target, body.dump(), m_origins);
}
Reply ApiUnderTest::del(const std::string& target) { return send("DELETE", target, {}, m_origins); }
// Sends this one origin in place of m_origins, so a test can speak for another page without
// changing its defaults.
Reply ApiUnderTest::post_from(const std::string& origin, const std::string& target, const Json& body) {
    return send("POST", target, body.dump(), {origin});
}

// Opens a fresh connection for each request and blocks the calling thread until the whole reply is
// read. The io_context is never run: the socket calls here are synchronous. Connection failures
// throw.
Reply ApiUnderTest::send(const std::string& method, const std::string& target, const std::string& body,
                         const std::vector<std::string>& origins) {
    asio::io_context context;
    asio::ip::tcp::socket socket(context);
    socket.connect(asio::ip::tcp::endpoint(asio::ip::make_address_v4("127.0.0.1"), m_port));
    http::request<http::string_body> request{http::string_to_verb(method), target, 11};
    request.set(http::field::host, fmt::format("127.0.0.1:{}", m_port));
    if (!body.empty()) request.set(http::field::content_type, "application/json");
    // insert() adds a field for each origin where set() would replace the last, so a test can send
    // none, one or several Origin headers.
    for (const auto& origin : origins) request.insert(http::field::origin, origin);
    request.body() = body;
    // Fills in Content-Length from the body, so this must come after the body is set.
    request.prepare_payload();
    http::write(socket, request);
    boost::beast::flat_buffer buffer;
    http::response_parser<http::string_body> parser;
    // Lifts the parser's default size limit, so a large reply is read to the end.
    parser.body_limit(boost::none);
    http::read(socket, buffer, parser);
    auto response = parser.release();
    Reply reply;
    reply.status = static_cast<int>(response.result_int());
    // With exceptions turned off, a body that is not JSON becomes a discarded value; the status is
    // still there to check.
    reply.body = Json::parse(response.body(), nullptr, false);
    return reply;
}

// The fallbacks are picked to fail: a missing "code" reads as 0 and a missing "success" as true,
// neither of which an error reply may have.
void expect_error(const Reply& reply, int status, const std::string& message) {
    EXPECT_EQ(reply.status, status) << reply.body.dump();
    EXPECT_EQ(reply.body.value("code", 0), status);
    EXPECT_EQ(reply.body.value("success", true), false);
    EXPECT_EQ(reply.body.value("message", ""), message);
}

// For messages whose end varies, such as those that carry a lower layer's text; code and success
// are not looked at.
void expect_error_prefix(const Reply& reply, int status, const std::string& prefix) {
    EXPECT_EQ(reply.status, status) << reply.body.dump();
    EXPECT_EQ(reply.body.value("message", "").rfind(prefix, 0), 0u) << reply.body.dump();
}

// The result refers into the reply, so keep the reply in a variable while using it. The checks do
// not stop the test, so a reply without data gives a shared empty object and later lookups by
// value() fall back to their defaults.
const Json& data_of(const Reply& reply) {
    EXPECT_EQ(reply.status, 200) << reply.body.dump();
    EXPECT_EQ(reply.body.value("message", ""), "操作成功");
    static const Json empty = Json::object();
    return reply.body.contains("data") ? reply.body["data"] : empty;
}

// Blocks the calling thread until the task ends; get() rethrows what the task threw, so the
// failure shows up in the test.
void run_on_runtime(asio::awaitable<void> task) {
    asio::co_spawn(process().runtime->executor(), std::move(task), asio::use_future).get();
}

std::string url_escape(const std::string& text) {
    std::string out;
    // Taken as unsigned char because isalnum must not get a negative value. Bytes outside the
    // unreserved set are escaped one by one: a space becomes %20, and a two-byte UTF-8 letter
    // becomes two escapes.
    for (const unsigned char c : text) {
        if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
            out.push_back(static_cast<char>(c));
        } else {
            out += fmt::format("%{:02X}", c);
        }
    }
    return out;
}

namespace {

// Deleters for unique_ptr, so the OpenSSL objects are freed on early returns and exceptions as
// well.
struct PkeyFree { void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); } };
struct PkeyCtxFree { void operator()(EVP_PKEY_CTX* p) const { EVP_PKEY_CTX_free(p); } };
struct MdCtxFree { void operator()(EVP_MD_CTX* p) const { EVP_MD_CTX_free(p); } };
struct X509Free { void operator()(X509* p) const { X509_free(p); } };
struct ReqFree { void operator()(X509_REQ* p) const { X509_REQ_free(p); } };
struct BioFree { void operator()(BIO* p) const { BIO_free(p); } };
using Pkey = std::unique_ptr<EVP_PKEY, PkeyFree>;

Pkey public_key(codec::ByteView spki) {
    // d2i_PUBKEY moves the pointer it is given, so it gets a copy. Bytes that do not parse give a
    // null key, which callers must test for.
    const unsigned char* p = spki.data();
    return Pkey(d2i_PUBKEY(nullptr, &p, static_cast<long>(spki.size())));
}

// The identifier, if given, must be in the context before EVP_DigestVerifyInit, because SM2 hashes
// it ahead of the message. The digest context does not take ownership of a context set this way,
// so pctx has its own owner.
bool verify_with(EVP_PKEY* key, const EVP_MD* md_type, std::optional<std::string_view> id, codec::ByteView message,
                 codec::ByteView signature) {
    std::unique_ptr<EVP_MD_CTX, MdCtxFree> md(EVP_MD_CTX_new());
    std::unique_ptr<EVP_PKEY_CTX, PkeyCtxFree> pctx(EVP_PKEY_CTX_new(key, nullptr));
    if (id) {
        EVP_PKEY_CTX_set1_id(pctx.get(), id->data(), id->size());
        EVP_MD_CTX_set_pkey_ctx(md.get(), pctx.get());
    }
    if (EVP_DigestVerifyInit(md.get(), nullptr, md_type, nullptr, key) != 1) return false;
    // Only 1 means a match; 0 for a wrong signature and negative values for errors both come out
    // as false.
    return EVP_DigestVerify(md.get(), signature.data(), signature.size(), message.data(), message.size()) == 1;
}

// A certificate for `subject_key` named `subject`, signed by a fresh P-256 key.
codec::Bytes certificate_for(EVP_PKEY* subject_key, const X509_NAME* subject) {
    // The issuer's key is dropped on return, so no second certificate can come from the same
    // issuer.
    Pkey issuer_key(EVP_EC_gen("P-256"));
    std::unique_ptr<X509, X509Free> cert(X509_new());
    // The field counts from zero: 2 stands for X.509 version 3.
    X509_set_version(cert.get(), 2);
    ASN1_INTEGER_set_uint64(X509_get_serialNumber(cert.get()), 0x1234ABCDull);
    // Valid from now on for 86400 seconds, which is one day.
    X509_gmtime_adj(X509_getm_notBefore(cert.get()), 0);
    X509_gmtime_adj(X509_getm_notAfter(cert.get()), 86400);
    X509_set_subject_name(cert.get(), subject);
    X509_NAME* issuer = X509_NAME_new();
    X509_NAME_add_entry_by_txt(issuer, "CN", MBSTRING_UTF8, reinterpret_cast<const unsigned char*>("Test CA"), -1, -1, 0);
    // The certificate takes a copy of the name, so the original is freed right after.
    X509_set_issuer_name(cert.get(), issuer);
    X509_NAME_free(issuer);
    X509_set_pubkey(cert.get(), subject_key);
    // X509_sign returns the signature's length on success, so the test is for zero or less and not
    // for 1.
    if (X509_sign(cert.get(), issuer_key.get(), EVP_sha256()) <= 0) throw std::runtime_error("X509_sign failed");
    // With a null pointer, i2d_X509 allocates the buffer itself; it is copied and then released
    // with OPENSSL_free, not delete.
    unsigned char* der = nullptr;
    const int len = i2d_X509(cert.get(), &der);
    codec::Bytes out(der, der + len);
    OPENSSL_free(der);
    return out;
}

codec::Bytes certificate_named(EVP_PKEY* subject_key, const std::string& common_name) {
    X509_NAME* name = X509_NAME_new();
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8, reinterpret_cast<const unsigned char*>(common_name.c_str()),
                               -1, -1, 0);
    auto der = certificate_for(subject_key, name);
    X509_NAME_free(name);
    return der;
}

}  // namespace

// The identifier must be the one the signer used, since it goes into the hash; TestKey::sign()
// uses the same. An unreadable key counts as a failed check and does not throw.
bool sm2_verify(codec::ByteView spki, codec::ByteView message, codec::ByteView signature_der) {
    auto key = public_key(spki);
    return key && verify_with(key.get(), EVP_sm3(), std::string_view("1234567812345678"), message, signature_der);
}

// SHA-256 with the padding OpenSSL uses by default for RSA, PKCS #1 v1.5.
bool rsa_verify(codec::ByteView spki, codec::ByteView message, codec::ByteView signature) {
    auto key = public_key(spki);
    return key && verify_with(key.get(), EVP_sha256(), std::nullopt, message, signature);
}

ToolRun openssl_req_verify(const std::string& pem, bool sm2) {
    static std::atomic<int> counter{0};
    // The process id keeps parallel test programs apart, the counter keeps the calls within one
    // process apart.
    const auto file = fs::temp_directory_path() / fmt::format("talv-req-{}-{}.pem", ::getpid(), counter++);
    // The stream is a temporary, so the file is flushed and closed at the end of this statement,
    // before openssl opens it.
    std::ofstream(file, std::ios::binary) << pem;
    // The check uses the key inside the request itself. stderr is joined to stdout because openssl
    // reports the outcome there, and popen reads only stdout.
    const auto command = fmt::format("openssl req -in '{}' -noout -verify {} 2>&1", file.string(),
                                     sm2 ? "-vfyopt distid:1234567812345678" : "");
    ToolRun run;
    FILE* pipe = ::popen(command.c_str(), "r");
    if (pipe == nullptr) return run;
    char buffer[512];
    while (std::fgets(buffer, sizeof buffer, pipe) != nullptr) run.output += buffer;
    const int status = ::pclose(pipe);
    // The exit code if openssl ended by itself, and -1 if a signal ended it.
    run.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    fs::remove(file);
    return run;
}

// Plays the certificate authority: subject and public key come from the request, so the result
// fits the key the client holds. The request's own signature is not checked here;
// openssl_req_verify() does that.
codec::Bytes issue_certificate(const std::string& csr_pem) {
    std::unique_ptr<BIO, BioFree> bio(BIO_new_mem_buf(csr_pem.data(), static_cast<int>(csr_pem.size())));
    std::unique_ptr<X509_REQ, ReqFree> req(PEM_read_bio_X509_REQ(bio.get(), nullptr, nullptr, nullptr));
    if (!req) throw std::runtime_error("request not readable");
    // A get0 call lends the key: it belongs to the request, which must live until the certificate
    // is made.
    EVP_PKEY* key = X509_REQ_get0_pubkey(req.get());
    if (key == nullptr) throw std::runtime_error("request key not readable");
    return certificate_for(key, X509_REQ_get_subject_name(req.get()));
}

// A well-formed certificate for a key made on the spot and then thrown away, so it matches no key
// a test holds.
codec::Bytes unrelated_certificate() {
    Pkey key(EVP_EC_gen("P-256"));
    return certificate_named(key.get(), "other");
}

TestKey TestKey::sm2() {
    // Made by the algorithm name "SM2", so OpenSSL treats the key as SM2 and not as a plain
    // elliptic curve key.
    std::unique_ptr<EVP_PKEY_CTX, PkeyCtxFree> ctx(EVP_PKEY_CTX_new_from_name(nullptr, "SM2", nullptr));
    EVP_PKEY* key = nullptr;
    if (!ctx || EVP_PKEY_keygen_init(ctx.get()) != 1 || EVP_PKEY_keygen(ctx.get(), &key) != 1) {
        throw std::runtime_error("SM2 key generation failed");
    }
    // Kept as a shared void pointer with its own deleter, so copies of a TestKey share one key and
    // the last one frees it. The flag tells sign() which scheme to use.
    return TestKey(std::shared_ptr<void>(key, [](void* k) { EVP_PKEY_free(static_cast<EVP_PKEY*>(k)); }), true);
}

TestKey TestKey::rsa() {
    EVP_PKEY* key = EVP_RSA_gen(2048);
    if (key == nullptr) throw std::runtime_error("RSA key generation failed");
    return TestKey(std::shared_ptr<void>(key, [](void* k) { EVP_PKEY_free(static_cast<EVP_PKEY*>(k)); }), false);
}

// The public half as DER, in the form that sm2_verify() and rsa_verify() take.
codec::Bytes TestKey::spki() const {
    unsigned char* der = nullptr;
    const int len = i2d_PUBKEY(static_cast<EVP_PKEY*>(m_key.get()), &der);
    if (len <= 0) throw std::runtime_error("i2d_PUBKEY failed");
    codec::Bytes out(der, der + len);
    OPENSSL_free(der);
    return out;
}

// Signs with SM3 and the identifier for SM2, or with SHA-256 for RSA, matching the verify
// functions above. As there, the identifier has to be set before the Init call.
codec::Bytes TestKey::sign(codec::ByteView message) const {
    auto* key = static_cast<EVP_PKEY*>(m_key.get());
    std::unique_ptr<EVP_MD_CTX, MdCtxFree> md(EVP_MD_CTX_new());
    std::unique_ptr<EVP_PKEY_CTX, PkeyCtxFree> pctx(EVP_PKEY_CTX_new(key, nullptr));
    if (m_sm2) {
        EVP_PKEY_CTX_set1_id(pctx.get(), "1234567812345678", 16);
        EVP_MD_CTX_set_pkey_ctx(md.get(), pctx.get());
    }
    if (EVP_DigestSignInit(md.get(), nullptr, m_sm2 ? EVP_sm3() : EVP_sha256(), nullptr, key) != 1) {
        throw std::runtime_error("EVP_DigestSignInit failed");
    }
    std::size_t size = 0;
    // The first call, without a buffer, only asks for the largest possible size.
    if (EVP_DigestSign(md.get(), nullptr, &size, message.data(), message.size()) != 1) {
        throw std::runtime_error("EVP_DigestSign failed");
    }
    codec::Bytes signature(size);
    if (EVP_DigestSign(md.get(), signature.data(), &size, message.data(), message.size()) != 1) {
        throw std::runtime_error("EVP_DigestSign failed");
    }
    // The second call stores the real length. A DER-encoded SM2 signature can be shorter than the
    // maximum, say 71 bytes of 72, and the unused tail must not stay in the result.
    signature.resize(size);
    return signature;
}

codec::Bytes TestKey::certificate(const std::string& common_name) const {
    return certificate_named(static_cast<EVP_PKEY*>(m_key.get()), common_name);
}

// Throws on bad input, so a test stops at the text that was wrong and not later at a failed
// signature.
codec::Bytes from_base64(const std::string& text) {
    auto bytes = codec::base64_decode(text);
    if (!bytes) throw std::runtime_error("not Base64: " + text);
    return std::move(*bytes);
}

}  // namespace talv::soft_test
