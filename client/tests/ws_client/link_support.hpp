#pragma once
// What the link's tests share: a runtime, the loop's cells, waits with a bound, a scripted
// sidecar that answers get_connected_devices, and the stub sidecar as a process of its own.

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_future.hpp>
#include <nlohmann/json.hpp>

#include "async/runtime.hpp"
#include "async/stop_signal.hpp"
#include "services/ws_client/client.hpp"
#include "services/ws_client/connection.hpp"
#include "services/ws_client/link_state.hpp"
#include "testing/wait.hpp"
#include "testing/ws_scripted_server.hpp"

extern char** environ;

namespace talv::test {

template <class Predicate>
bool eventually(Predicate done, std::chrono::milliseconds limit = std::chrono::seconds(5)) {
    return wait_until(done, limit);
}

struct LinkWorld {
    explicit LinkWorld(unsigned io_threads = 2) : runtime(std::move(*async::Runtime::create(io_threads, 2))) {
        cells.running = std::make_shared<std::atomic<bool>>(true);
        cells.stop = std::make_shared<async::StopSignal>();
        cells.sidecar_pid = std::make_shared<std::atomic<std::uint32_t>>(static_cast<std::uint32_t>(::getpid()));
        timings.sidecar_wait = std::chrono::milliseconds(30);
        timings.countdown_step = std::chrono::milliseconds(10);
        timings.backoff = [](std::uint32_t) { return std::chrono::milliseconds(20); };
    }
    ~LinkWorld() {
        stop();
        run(services::ws_client::close_ws_client(*client));
    }

    template <class T>
    T run(boost::asio::awaitable<T> work) {
        return boost::asio::co_spawn(runtime->executor(), std::move(work), boost::asio::use_future).get();
    }

    void start(std::uint16_t port) {
        services::ws_client::spawn_connection_loop(runtime->executor(), link, port, cells, client, timings,
                                                   [this] { ended.store(true); });
        started = true;
    }
    // Raises the stop and waits for the loop to end; false when it did not.
    bool stop() {
        cells.stop->raise();
        return !started || eventually([&] { return ended.load(); });
    }
    services::ws_client::ConnectionState state() const { return read_link_status(*link).connection_state; }

    std::unique_ptr<async::Runtime> runtime;
    std::shared_ptr<services::ws_client::LinkState> link = services::ws_client::new_link_state();
    std::shared_ptr<services::ws_client::WsClient> client =
        std::make_shared<services::ws_client::WsClient>(services::ws_client::new_ws_client());
    services::ws_client::LoopCells cells;
    services::ws_client::LoopTimings timings;
    std::atomic<bool> ended{false};
    bool started = false;
};

// A loopback port that was free a moment ago.
inline std::uint16_t free_port() {
    WsScriptedServer probe([](const std::string&) { return std::vector<std::string>{}; });
    return probe.port();
}

// A stub sidecar started by the test itself (its mode as the first argument), as an earlier
// sidecar or a foreign program would be; killed when it goes.
struct Stub {
    Stub(const std::filesystem::path& program, const char* mode) {
        std::string path = program.string();
        std::string arg = mode;
        char* argv[] = {path.data(), arg.data(), nullptr};
        if (::posix_spawn(&pid, path.c_str(), nullptr, nullptr, argv, environ) != 0) pid = -1;
    }
    ~Stub() {
        if (pid > 0) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, nullptr, 0);
        }
    }
    Stub(const Stub&) = delete;
    Stub& operator=(const Stub&) = delete;
    bool ended() {
        int status = 0;
        if (pid > 0 && ::waitpid(pid, &status, WNOHANG) == pid) pid = -1;
        return pid <= 0;
    }
    pid_t pid = -1;
};

inline nlohmann::json frame_of(const std::string& text) { return nlohmann::json::parse(text); }

inline std::string reply(const nlohmann::json& request, nlohmann::json data) {
    return nlohmann::json{{"id", request["id"]}, {"op", request["op"]}, {"ok", true}, {"data", std::move(data)}}.dump();
}

inline nlohmann::json device(const char* vendor, const char* name, const char* state = "ready") {
    return {{"vendor", vendor}, {"device_name", name}, {"state", state}, {"app_name", nullptr},
            {"container_name", nullptr}, {"error", nullptr}};
}

}  // namespace talv::test
