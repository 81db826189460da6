// The sidecar's request path: reading a request with a 1 MiB parameter against nlohmann's parser;
// round trips of a directly answered operation on one loopback connection against a bare echo over
// the same transport (their ratio is the connection loop's cost); round trips of get_vendors
// against get_pin_info through a device thread and a software token (their ratio is the device
// path's cost); and SM2 sign round trips against the token's own signing call (their difference is
// the sidecar's share of a signature).

#include <benchmark/benchmark.h>

#include <chrono>
#include <future>
#include <optional>
#include <string>
#include <thread>

#include <async/runtime.hpp>
#include <async/thread_channel.hpp>
#include <async/watch.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <codec/base64.hpp>
#include <nlohmann/json.hpp>
#include <testing/skf_token.hpp>
#include <testing/ws_client.hpp>

#include "crash_dump/panic.hpp"
#include "device_ops/table_rows.hpp"
#include "device_ops/ws_direct.hpp"
#include "device_thread/device_thread.hpp"
#include "vekta/skf/access_control.hpp"
#include "vekta/skf/application.hpp"
#include "vekta/skf/container.hpp"
#include "vekta/skf/device.hpp"
#include "protocol/parse.hpp"
#include "server/listener.hpp"

namespace {

namespace asio = boost::asio;
using talv::asio_beast::FrameKind;

// Builds the frame both parser cases read. The bytes follow i * 131 + 7 modulo 256 (7, 138, 13,
// ...), and 131 is odd, so each byte value turns up once in every 256. In base64 the 1,048,576
// bytes become 1,398,104 characters, which makes one long string dominate the parse.
std::string request_with_1mib_parameter() {
    codec::Bytes data(1u << 20);
    for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<std::uint8_t>(i * 131 + 7);
    return R"({"id":"bench-1","op":"write_file","params":{"vendor":"v","device_name":"d","file_name":"f","offset":0,"data":")" +
           codec::base64_encode(data) + R"("}})";
}

void parse_request_1mib_ours(benchmark::State& state) {
    const std::string frame = request_with_1mib_parameter();
    for (auto _ : state) {
        auto request = talv::server::protocol::parse_request(frame);
        if (!request) state.SkipWithError("refused");
        benchmark::DoNotOptimize(request);
    }
    // Throughput counts the JSON text read, about 1.4 MB an iteration, and not the 1 MiB it
    // decodes to. The nlohmann case counts the same way, so the two rates compare directly.
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * frame.size()));
}

void parse_request_1mib_nlohmann(benchmark::State& state) {
    const std::string frame = request_with_1mib_parameter();
    for (auto _ : state) {
        auto value = nlohmann::json::parse(frame);
        // The tree is turned into the same WsRequest that parse_request yields, so both cases end
        // with an equal product. id and op are copied out, while params is moved to keep a second
        // copy of the big string out of the timing.
        talv::server::protocol::WsRequest request{value["id"].get<std::string>(), value["op"].get<std::string>(),
                                                   std::move(value["params"])};
        benchmark::DoNotOptimize(request);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * frame.size()));
}

// Holds the socket by value, so the connection lives as long as this coroutine's frame. It answers
// one frame at a time and ends on a failed handshake, on a frame that is not text (a close
// included) or on a failed send.
asio::awaitable<void> echo_connection(asio::ip::tcp::socket socket) {
    auto accepting = talv::asio_beast::accept_plain(std::move(socket), [](const auto&) { return talv::asio_beast::UpgradeAnswer{}; });
    auto accepted = co_await std::move(accepting);
    if (!accepted.socket) co_return;
    while (true) {
        auto reading = accepted.socket->read();
        auto frame = co_await std::move(reading);
        if (frame.kind != FrameKind::Text) co_return;
        // The received buffer is moved into the send, so the echo adds no copy of its own to the
        // transport cost it stands for.
        auto sending = accepted.socket->send_text(std::move(frame.data));
        auto sent = co_await std::move(sending);
        if (!sent) co_return;
    }
}

// Connections accepted and served as the sidecar's listener serves them: on the runtime's
// executor, not the acceptor's strand.
asio::awaitable<void> echo_server(std::shared_ptr<asio::ip::tcp::acceptor> acceptor, asio::any_io_executor connections) {
    while (true) {
        auto accepting = acceptor->async_accept(connections, asio::use_awaitable);
        auto socket = co_await std::move(accepting);
        // Spawned detached, so the next accept does not wait for this connection to finish.
        asio::co_spawn(connections, echo_connection(std::move(socket)), asio::detached);
    }
}

// How strictly round_trips judges an answer. Any takes whatever text frame comes back, which the
// echo server needs because it returns the request itself, without an "ok" field; Ok also demands
// success.
enum class Answer { Any, Ok };

// One client serves the whole run and connects before the timed loop, so the handshake is not
// measured. Each iteration sends and then waits for its answer, so there is one request in flight
// at a time and the repeated id is harmless.
void round_trips(benchmark::State& state, std::uint16_t port,
                 const std::string& text = R"({"id":"1","op":"disconnect_device","params":{"vendor":"v","device_name":"d"}})",
                 Answer expected = Answer::Any) {
    auto client = talv::test::WsTestClient::connect(port);
    if (!client) {
        state.SkipWithError(client.error().c_str());
        return;
    }
    for (auto _ : state) {
        auto answer = (*client)->request(text);
        // Success is found by searching the raw text, which spares the timed loop a JSON parse.
        // The match is exact: an answer written with a space after the colon would count as a
        // failure.
        if (!answer || answer->kind != FrameKind::Text ||
            (expected == Answer::Ok && answer->data.find(R"("ok":true)") == std::string::npos)) {
            state.SkipWithError("no answer");
            // SkipWithError does not leave a range-based loop by itself; without the break the
            // remaining iterations would go on against a broken connection.
            break;
        }
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()));
}

// A sidecar listening on a free loopback port, on a runtime of its own, with the given vendors.
class ServingSidecar {
public:
    // Members are built in the order they are declared, so m_runtime and m_watch exist before
    // `state` takes its sender from the watch. A runtime that cannot be created throws here,
    // through value().
    explicit ServingSidecar(std::shared_ptr<vekta::DriveManager> drives)
        : m_runtime(std::move(talv::async::Runtime::create(2, 2).value())),
          m_watch(talv::async::make_watch(false)),
          state{.drive_manager = std::move(drives),
                .registry = std::make_shared<talv::server::device_manager::DeviceRegistry>(),
                .event_tx = talv::async::make_event_bus<talv::server::protocol::WsEvent>().first,
                .shutdown_tx = m_watch.first} {
        // Port 0 lets the system choose a free port. It has to be read back before the acceptor is
        // moved into the listener below.
        auto acceptor = talv::server::bind_loopback(m_runtime->executor(), 0).value();
        port = acceptor.local_endpoint().port();
        // The handler holds its own copy of `state`, but the registry inside is a shared pointer.
        // An entry added later through `state.registry`, as ServedToken does, is therefore visible
        // to requests served here.
        talv::server::ws_handler::DispatchFn dispatch = [served = state](auto& context, auto request) {
            return talv::server::device_ops::dispatch_request(served, context, std::move(request));
        };
        // The future becomes ready when the listener coroutine ends, which gives the destructor
        // something to wait for. The watch's receiver is moved away here, so it can be handed out
        // once.
        m_stopped = asio::co_spawn(m_runtime->executor(),
                                   talv::server::run_listener(std::move(acceptor), nullptr, state, dispatch, std::move(m_watch.second)),
                                   asio::use_future);
    }
    // The order matters: raise the shutdown value, wait until the listener has returned, and then
    // stop the runtime. With the runtime stopped first, the listener might have no thread left to
    // finish on, and the wait could block for good.
    ~ServingSidecar() {
        m_watch.first.send(true);
        m_stopped.wait();
        m_runtime->shutdown_now();
    }

private:
    std::unique_ptr<talv::async::Runtime> m_runtime;
    // Must stay declared above `state`, whose initialiser reads `m_watch.first`.
    std::pair<talv::async::WatchSender<bool>, talv::async::WatchReceiver<bool>> m_watch;

public:
    talv::server::ServerState state;
    std::uint16_t port = 0;

private:
    std::future<void> m_stopped;
};

// The drive is registered but no device thread is started, so the request has to be answered from
// what the sidecar itself holds. `token` is declared before `sidecar` and thus outlives it.
void ws_get_vendors_ours(benchmark::State& state) {
    talv::testing::SkfToken token({.vendor = "softskf"});
    auto drives = std::make_shared<vekta::DriveManager>();
    (void)drives->register_drive(token.vendor(), token.drive);
    ServingSidecar sidecar(drives);
    round_trips(state, sidecar.port, R"({"id":"1","op":"get_vendors"})", Answer::Ok);
}

// A sidecar serving one token ("Key A", application "APP") through its device thread, as the device
// manager starts it; `ready` once the thread has opened its session.
class ServedToken {
public:
    // Wires up by hand a registry entry and a device thread that share one channel and one stop
    // flag. It does not throw when the session fails to open; callers have to check `ready` before
    // they use the port.
    explicit ServedToken(const nlohmann::json& token_state)
        : m_token({.vendor = "softskf", .state = token_state}), m_sidecar(drives_of(m_token)) {
        // Subscribed before the thread starts, so that its device_inserted event cannot be sent
        // before anyone listens.
        auto events = m_sidecar.state.event_tx.subscribe();
        auto [sender, receiver] = talv::async::make_thread_channel<talv::server::device_thread::DeviceCommand>();
        talv::server::device_manager::DeviceEntry entry;
        // The sending end goes into the registry, where dispatch finds it by vendor and device
        // name; the receiving end moves into the thread below.
        entry.command_sender = std::move(sender);
        entry.device_name = "Key A";
        entry.vendor = m_token.vendor();
        // The same flag is shared by the entry, the thread and its registry record, so one store
        // in the destructor reaches them all.
        entry.stop_flag = m_stop;
        talv::server::device_manager::registry_insert_entry(*m_sidecar.state.registry, std::move(entry));
        talv::server::device_thread::DeviceThreadOptions options;
        options.operations = &talv::server::device_ops::device_operation_table();
        // The lambda is mutable because the receiver is moved on out of its capture. It also
        // captures `this`, so the thread uses m_token, m_sidecar and m_stop and must end before
        // they are destroyed.
        m_device = std::thread([this, receiver = std::move(receiver), options]() mutable {
            talv::server::crash_dump::guard_root([&] {
                talv::server::device_thread::run_device_thread(
                    m_token.drive, m_token.vendor(), "Key A", std::move(receiver), m_stop,
                    talv::server::device_manager::registry_record(m_sidecar.state.registry, m_token.vendor(), "Key A", m_stop),
                    m_sidecar.state.event_tx, options);
            });
        });
        // Takes a single event and waits at most 5 seconds for it. A timeout, a closed bus or a
        // different first event all leave `ready` false.
        const auto inserted = events.recv_for(std::chrono::seconds(5));
        ready = inserted.status == talv::async::BusStatus::Value && inserted.value->event == "device_inserted";
    }
    // The join runs in the destructor's body, before members are destroyed, so the thread never
    // outlives the token and sidecar it refers to. Destroying a thread that is still joinable
    // would terminate the program.
    ~ServedToken() {
        m_stop->store(true);
        m_device.join();
    }
    std::uint16_t port() const { return m_sidecar.port; }

    bool ready = false;

private:
    // Static because it runs in the initialiser list, while the object is only partly built; it
    // relies on its argument alone.
    static std::shared_ptr<vekta::DriveManager> drives_of(const talv::testing::SkfToken& token) {
        auto drives = std::make_shared<vekta::DriveManager>();
        (void)drives->register_drive(token.vendor(), token.drive);
        return drives;
    }

    // Declared before m_sidecar, whose initialiser reads it through drives_of; reversing the two
    // would pass a token that is not yet constructed.
    talv::testing::SkfToken m_token;
    ServingSidecar m_sidecar;
    std::shared_ptr<std::atomic<bool>> m_stop = std::make_shared<std::atomic<bool>>(false);
    std::thread m_device;
};

void ws_get_pin_info_softskf(benchmark::State& state) {
    ServedToken served(nlohmann::json{
        {"devices", nlohmann::json::array({{{"name", "Key A"}, {"applications", nlohmann::json::array({{{"name", "APP"}}})}}})}});
    if (!served.ready) {
        state.SkipWithError("the device thread did not start its session");
        return;
    }
    round_trips(state, served.port(),
                R"({"id":"1","op":"get_pin_info","params":{"vendor":"softskf","device_name":"Key A","pin_type":"user"}})", Answer::Ok);
}

// The token of the signing cases: APP's first container holds an SM2 signing key, the user PIN is 111111.
const nlohmann::json& signing_token_state() {
    // Built once and shared by both signing cases, so they use the same key. The arrays are
    // spelled out because nlohmann reads a braced list as an object when each element is a pair
    // starting with a string.
    static const nlohmann::json kState{
        {"devices",
         nlohmann::json::array({{{"name", "Key A"},
                                 {"applications",
                                  nlohmann::json::array({{{"name", "APP"},
                                                          {"user", {{"pin", "111111"}}},
                                                          {"containers", nlohmann::json::array({{{"name", "ecc"},
                                                                                                 {"sm2_sign_key", "394F380959E96C0C2D86A7078FA8D6316655D7D4CD3EA1BD5526BDF14B9C8446"}}})}}})}}})}};
    return kState;
}

// sign of 32 bytes (Z value and SM3 on the host, the token's SKF_ECCSignData, DER out) on one
// connection with the PIN verified.
void ws_sign_sm2_softskf(benchmark::State& state) {
    ServedToken served(signing_token_state());
    // Folds two failures into one: a session that never opened becomes an error value of the same
    // type as a failed connect, and the check below reports either.
    auto client = served.ready ? talv::test::WsTestClient::connect(served.port()) : tl::unexpected(std::string("no session"));
    if (!client) {
        state.SkipWithError(client.error().c_str());
        return;
    }
    // Sent once, ahead of the timed loop and over the connection that will sign. This is why the
    // case has its own loop: round_trips opens a fresh connection, on which no PIN was verified.
    const auto verified = (*client)->request(
        R"({"id":"0","op":"verify_pin","params":{"vendor":"softskf","device_name":"Key A","pin_type":"user","pin":"111111"}})");
    if (!verified || verified->data.find(R"("ok":true)") == std::string::npos) {
        state.SkipWithError("verify_pin refused");
        return;
    }
    // Built once outside the loop. The 32 bytes of 0x5a encode to 44 base64 characters, and the
    // direct signing case uses the same bytes.
    const std::string request = R"({"id":"1","op":"sign","params":{"vendor":"softskf","device_name":"Key A","data":")" +
                                codec::base64_encode(codec::Bytes(32, 0x5a)) + R"("}})";
    for (auto _ : state) {
        auto answer = (*client)->request(request);
        if (!answer || answer->data.find(R"("ok":true)") == std::string::npos) {
            state.SkipWithError("sign refused");
            break;
        }
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()));
}

// The token's own SKF_ECCSignData on a 32-byte digest, called directly: the floor of ws_sign_sm2.
void skf_ecc_sign_softskf(benchmark::State& state) {
    talv::testing::SkfToken token({.vendor = "softskf", .state = signing_token_state()});
    const auto& drive = *token.drive;
    auto device = vekta::connect_dev(*drive.skf_device, "Key A");
    auto application = device ? vekta::open_application(*drive.skf_application, *device, "APP") : tl::unexpected(device.error());
    // The PIN is tried only if the application opened, since `||` stops at the first failure; a
    // refused PIN ends the case the same way.
    if (!application || !vekta::verify_pin(*drive.skf_access_control, *application, vekta::PinType::User, "111111")) {
        state.SkipWithError("no session");
        return;
    }
    auto container = vekta::open_container(*drive.skf_container, *application, "ecc");
    if (!container) {
        state.SkipWithError("no container");
        return;
    }
    // These bytes go to the token as the digest itself, with no hashing on this side, whereas the
    // sidecar is given them as data to be hashed first.
    BYTE digest[32];
    std::fill(std::begin(digest), std::end(digest), BYTE{0x5a});
    for (auto _ : state) {
        ECCSIGNATUREBLOB blob{};
        if (drive.skf_crypto->ecc.ecc_sign_data(*container, digest, sizeof digest, &blob) != 0) {
            state.SkipWithError("SKF_ECCSignData refused");
            break;
        }
        benchmark::DoNotOptimize(blob);
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()));
    (void)vekta::disconnect_dev(*drive.skf_device, *device);
}

// The drive manager and registry are empty, so the default request names a device that is not
// there. What remains is the cost of connection, parsing, dispatch and answer, and any text answer
// will do.
void ws_round_trip_ours(benchmark::State& state) {
    auto runtime = std::move(talv::async::Runtime::create(2, 2).value());
    {
        // The inner block makes the bus, the watch and the server state go out of scope while the
        // runtime still exists; the runtime is stopped only after that.
        auto [event_tx, first] = talv::async::make_event_bus<talv::server::protocol::WsEvent>();
        auto [shutdown_tx, shutdown_rx] = talv::async::make_watch(false);
        talv::server::ServerState server_state{.drive_manager = std::make_shared<vekta::DriveManager>(),
                                               .registry = std::make_shared<talv::server::device_manager::DeviceRegistry>(),
                                               .event_tx = event_tx,
                                               .shutdown_tx = shutdown_tx};
        auto acceptor = talv::server::bind_loopback(runtime->executor(), 0).value();
        const auto port = acceptor.local_endpoint().port();
        talv::server::ws_handler::DispatchFn dispatch = [server_state](auto& context, auto request) {
            return talv::server::device_ops::dispatch_request(server_state, context, std::move(request));
        };
        auto stopped = asio::co_spawn(
            runtime->executor(), talv::server::run_listener(std::move(acceptor), nullptr, server_state, dispatch, std::move(shutdown_rx)),
            asio::use_future);
        round_trips(state, port);
        shutdown_tx.send(true);
        stopped.wait();
    }
    runtime->shutdown_now();
}

// Uses the same runtime arguments, client and request text as ws_round_trip_ours, so the two
// differ in the server behind the socket.
void ws_round_trip_transport_echo(benchmark::State& state) {
    auto runtime = std::move(talv::async::Runtime::create(2, 2).value());
    auto acceptor = std::make_shared<asio::ip::tcp::acceptor>(talv::server::bind_loopback(runtime->executor(), 0).value());
    const auto port = acceptor->local_endpoint().port();
    asio::co_spawn(acceptor->get_executor(), echo_server(acceptor, runtime->executor()), asio::detached);
    round_trips(state, port);
    acceptor.reset();  // the server's frame keeps its own share until the runtime ends
    runtime->shutdown_now();
}

// A value handed over the device threads' channel to a thread that slept while this one worked for
// busy_us, as a device thread sleeps while its client and the token work: the time from the send to
// the receiver running. What a wake-up on the USB-key road costs at best on this machine.
void thread_channel_wake(benchmark::State& state) {
    using Clock = std::chrono::steady_clock;
    const auto busy = std::chrono::microseconds(state.range(0));
    auto [to_worker, worker_inbox] = talv::async::make_thread_channel<Clock::time_point>();
    auto [to_main, main_inbox] = talv::async::make_thread_channel<Clock::duration>();
    // The delay is computed in the worker right after recv returns, so the way back to this thread
    // is not part of it. The loop ends once recv yields nothing.
    std::thread worker([inbox = std::move(worker_inbox), back = to_main]() mutable {
        while (auto sent = inbox.recv()) back.send(Clock::now() - *sent);
    });
    for (auto _ : state) {
        // Spins instead of sleeping, which keeps this thread on its core while the worker stays
        // blocked in recv for the whole of busy_us.
        const auto until = Clock::now() + busy;
        while (Clock::now() < until) {
        }
        // The clock is read while the argument is evaluated, so the cost of the send itself counts
        // towards the wake-up.
        to_worker.send(Clock::now());
        const auto woken_after = main_inbox.recv();
        // Only the reported delay is recorded, in seconds; the spin and the return trip are left
        // out. A closed channel would count as zero.
        state.SetIterationTime(std::chrono::duration<double>(woken_after.value_or(Clock::duration{})).count());
    }
    // Replaces the last sender with an empty one, which closes the inbox and lets the worker's
    // loop end. Without this the join below would wait forever.
    to_worker = {};
    worker.join();
}

}  // namespace

// UseManualTime makes the benchmark take the values given to SetIterationTime; otherwise the 50 or
// 500 µs of spinning would swamp the wake-up.
BENCHMARK(thread_channel_wake)->Name("thread_channel_wake")->ArgName("busy_us")->Arg(50)->Arg(500)->UseManualTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(parse_request_1mib_ours)->Name("parse_request_1mib/ours")->Unit(benchmark::kMicrosecond);
BENCHMARK(parse_request_1mib_nlohmann)->Name("parse_request_1mib/nlohmann")->Unit(benchmark::kMicrosecond);
// Round trips are judged by wall-clock time, because the server works on other threads and this
// thread's CPU time would miss both that work and the waiting. The parser and direct token cases
// run on the calling thread and keep the default.
BENCHMARK(ws_round_trip_ours)->Name("ws_round_trip/ours")->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(ws_get_vendors_ours)->Name("ws_get_vendors/ours")->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(ws_get_pin_info_softskf)->Name("ws_get_pin_info/softskf")->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(ws_sign_sm2_softskf)->Name("ws_sign_sm2/softskf")->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(skf_ecc_sign_softskf)->Name("skf_ecc_sign/softskf")->Unit(benchmark::kMicrosecond);
BENCHMARK(ws_round_trip_transport_echo)->Name("ws_round_trip/transport_echo")->Unit(benchmark::kMicrosecond)->UseRealTime();
