// POST /ukey/sign of a page through the whole road with the PIN already verified for its origin: the
// client's API and its link to a real sidecar (a copy of vekta_server in a folder of its own, started
// as the client starts it), which signs with the software token loaded as its vendor library. Beside
// soft_sign_round_trip_sm2/ours, whose key the client holds itself.
//
// ukey_sign/softskf runs the sidecar at its shipped log level (warning). ukey_sign_split/softskf
// runs a second one at debug level, where the device thread logs each operation's time: their
// median comes out as the counter sidecar_op_us, what a sign spends on the device thread and in the
// token (the container-type query and the signature, one operation); the rest of that round trip
// is the client, its link and the WebSocket hops. The token's own share is skf_ecc_sign/softskf of
// sidecar_bench.

#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <regex>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/beast/http.hpp>
#include <nlohmann/json.hpp>

#include "async/stop_signal.hpp"
#include "codec/base64.hpp"
#include "platform/process.hpp"
#include "round_trip.hpp"
#include "services/ws_client/app_state.hpp"
#include "services/ws_client/connection.hpp"
#include "services/ws_client/link_state.hpp"
#include "services/ws_client/request.hpp"

namespace {

namespace asio = boost::asio;
namespace http = boost::beast::http;
namespace fs = std::filesystem;
namespace ws = talv::services::ws_client;

constexpr const char* kDevice = "Bench Key";
constexpr const char* kPin = "246810";

std::uint16_t free_port() {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof addr;
    std::uint16_t port = 0;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &size) == 0) {
        port = ntohs(addr.sin_port);
    }
    ::close(fd);
    return port;
}

template <class F>
bool wait_for(F ready, std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!ready()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
}

std::string read_tree(const fs::path& dir) {
    std::string all;
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(dir, ec); !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
        if (!it->is_regular_file()) continue;
        std::ifstream in(it->path(), std::ios::binary);
        std::ostringstream text;
        text << in.rdbuf();
        all += text.str();
    }
    return all;
}

// The sidecar's folder (program, configuration, token with one SM2 key), the sidecar started in it,
// the client's link connected to it with the PIN verified, and the API served for that link.
class UkeyWorld {
public:
    // `log_level` as the sidecar's configuration writes it: 1 debug, 3 warning (the shipped one).
    explicit UkeyWorld(int log_level) {
        char pattern[] = "/tmp/talv-ukey-bench-XXXXXX";
        if (::mkdtemp(pattern) == nullptr) throw std::runtime_error("mkdtemp");
        m_dir = pattern;
        fs::create_directories(m_dir / "conf");
        fs::create_directories(m_dir / "lib" / "softskf");
        fs::create_directories(m_dir / "logs");
        fs::copy_file(VEKTA_SERVER_EXE, m_dir / "vekta_server");
        fs::copy_file(SOFTSKF_FULL, m_dir / "lib" / "softskf" / "skf.so");
        const nlohmann::json state{
            {"devices",
             {{{"name", kDevice},
               {"applications",
                {{{"name", "APP"},
                  {"user", {{"pin", kPin}}},
                  {"containers", {{{"name", "ecc"}, {"sm2_sign_key", "3945208F7B2144B13F36E38AC6D39F95889393692860B51A42FB81EF4DF7C5B8"}}}}}}}}}}};
        std::ofstream(m_dir / "lib" / "softskf" / "softskf.json") << state.dump();
        const std::uint16_t port = free_port();
        std::ofstream(m_dir / "conf" / "config.toml")
            << "[server]\nport = " << port << "\nlib_dir = \"./lib\"\n[server.ws]\nmax_live_secs = 0\n"
            << "[log]\npath = \"\"\nlevel = " << log_level << "\nmode = 0\nmax_size = 0\nmax_age = 0\nmax_backups = 0\ncompress = false\n";
        ::setenv("VEKTA_LOG_DIR", (m_dir / "logs").c_str(), 1);
        auto child = platform::spawn_child(m_dir / "vekta_server", m_dir);
        if (!child) throw std::runtime_error("vekta_server not started: " + child.error().message());
        m_sidecar.emplace(std::move(*child));

        auto& runtime = talv::bench::runtime();
        m_link = ws::new_link_state();
        m_client = ws::new_app_state();
        m_cells = ws::LoopCells{std::make_shared<std::atomic<bool>>(true), std::make_shared<talv::async::StopSignal>(),
                                std::make_shared<std::atomic<std::uint32_t>>(m_sidecar->pid())};
        ws::LoopTimings timings;
        ws::spawn_connection_loop(runtime.executor(), m_link, port, m_cells, m_client, timings, [this] { m_loop_ended.store(true); });
        m_key = ws::DeviceKey{"softskf", kDevice};
        const bool listed = wait_for(
            [&] {
                const auto devices = ws::read_device_state(*m_link).ready_devices;
                return std::find(devices.begin(), devices.end(), m_key) != devices.end();
            },
            std::chrono::seconds(30));
        if (!listed) throw std::runtime_error("the sidecar never listed the key");
        const auto verified = asio::co_spawn(runtime.executor(),
                                             ws::ws_request(*m_client, "verify_pin",
                                                            {{"vendor", m_key.vendor}, {"device_name", m_key.device_name},
                                                             {"pin_type", "user"}, {"pin", kPin}},
                                                            10),
                                             asio::use_future)
                                  .get();
        if (!verified || !verified->ok) throw std::runtime_error("verify_pin refused");
        m_link->ukey_pin_verified.insert(m_key, talv::state::PinScope::of_origin(talv::bench::kPageOrigin));
        m_port = talv::bench::serve_api(runtime.executor(), m_link, talv::state::new_pin_state(), m_client);
    }
    ~UkeyWorld() {
        m_cells.stop->raise();
        asio::co_spawn(talv::bench::runtime().executor(), ws::close_ws_client(*m_client), asio::use_future).wait();
        wait_for([&] { return m_loop_ended.load(); }, std::chrono::seconds(10));
        m_sidecar.reset();  // kills and reaps it
        std::error_code ec;
        fs::remove_all(m_dir, ec);
    }

    std::uint16_t port() const { return m_port; }
    std::string sidecar_log() const { return read_tree(m_dir / "logs"); }

private:
    fs::path m_dir;
    std::optional<platform::ChildProcess> m_sidecar;
    std::shared_ptr<ws::LinkState> m_link;
    std::shared_ptr<ws::AppState> m_client;
    ws::LoopCells m_cells;
    std::atomic<bool> m_loop_ended{false};
    ws::DeviceKey m_key;
    std::uint16_t m_port = 0;
};

UkeyWorld& shipped_world() {
    static UkeyWorld instance(3);
    return instance;
}

UkeyWorld& debug_world() {
    static UkeyWorld instance(1);
    return instance;
}

// A duration as the sidecar writes it ("812.3µs", "1.204ms", "2.1s", "950ns"), in microseconds.
double micros(double value, const std::string& unit) {
    if (unit == "ns") return value / 1000;
    if (unit == "ms") return value * 1000;
    if (unit == "s") return value * 1000000;
    return value;
}

// The median time of `op` on the device thread over the log lines after `from`; 0 when none.
double median_op_micros(const std::string& log, std::size_t from, const std::string& op) {
    static const std::regex line("op 执行耗时 ([0-9.]+)(ns|µs|us|ms|s)[^:]*: op=([a-z_]+) ");
    std::vector<double> times;
    const std::string tail = log.substr(std::min(from, log.size()));
    for (std::sregex_iterator it(tail.begin(), tail.end(), line), end; it != end; ++it) {
        if ((*it)[3] == op) times.push_back(micros(std::stod((*it)[1]), (*it)[2]));
    }
    if (times.empty()) return 0;
    std::nth_element(times.begin(), times.begin() + static_cast<std::ptrdiff_t>(times.size() / 2), times.end());
    return times[times.size() / 2];
}

http::request<http::string_body> sign_request() {
    http::request<http::string_body> request{http::verb::post, "/ukey/sign", 11};
    request.set(http::field::content_type, "application/json");
    request.set(http::field::origin, talv::bench::kPageOrigin);
    const auto data = codec::base64_encode(codec::Bytes(32, 'm'));
    request.body() = nlohmann::json{{"device", kDevice}, {"data", data}, {"fmt", "base64"}}.dump();
    request.prepare_payload();
    return request;
}

void BM_ukey_sign_round_trip(benchmark::State& state) {
    talv::bench::run_round_trips(state, shipped_world().port(), sign_request());
}

void BM_ukey_sign_split(benchmark::State& state) {
    auto& road = debug_world();
    const std::size_t log_start = road.sidecar_log().size();
    talv::bench::run_round_trips(state, road.port(), sign_request());
    // The sidecar's writer runs behind; its lines for this run are in within a moment.
    std::string log;
    wait_for(
        [&] {
            log = road.sidecar_log();
            return log.size() > log_start && median_op_micros(log, log_start, "sign_by_container_type") > 0;
        },
        std::chrono::seconds(5));
    state.counters["sidecar_op_us"] = median_op_micros(log, log_start, "sign_by_container_type");
}

}  // namespace

BENCHMARK(BM_ukey_sign_round_trip)->Name("ukey_sign/softskf")->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(BM_ukey_sign_split)->Name("ukey_sign_split/softskf")->Unit(benchmark::kMicrosecond)->UseRealTime();
