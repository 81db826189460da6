// The program's own port: these tests hold the port10580 resource lock.

#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <future>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <fmt/format.h>

#include <spdlog/sinks/ringbuffer_sink.h>

#include "api_server/api_server.hpp"
#include "logging/log.hpp"
#include "testing/confinement.hpp"
#include "testing/wait.hpp"

namespace talv::api_server {
namespace {

namespace http = boost::beast::http;
using tcp = asio::ip::tcp;

http::response<http::string_body> get(std::string_view host, std::string_view target) {
    asio::io_context context;
    tcp::socket socket(context);
    socket.connect(tcp::endpoint(asio::ip::make_address_v4("127.0.0.1"), kApiPort));
    http::request<http::string_body> request{http::verb::get, target, 11};
    request.set(http::field::host, host);
    http::write(socket, request);
    boost::beast::flat_buffer buffer;
    http::response<http::string_body> response;
    http::read(socket, buffer, response);
    return response;
}

TEST(ServeApi, ServesOnItsPortAndReportsAFailedBind) {
    asio::io_context context;
    // Keeps run() from returning in the moments when the context has nothing to do, such as before
    // the server is spawned.
    auto work = asio::make_work_guard(context);
    std::thread thread([&] { context.run(); });
    auto link = services::ws_client::new_link_state();
    auto pins = state::new_pin_state();
    auto app = services::ws_client::new_app_state();

    // The future becomes ready only when serve_api ends, so a future that is still pending later
    // on means the server is still running.
    auto serving = asio::co_spawn(context, serve_api(link, pins, app), asio::use_future);

    std::optional<http::response<http::string_body>> response;
    // The bind happens on the other thread at an unknown moment, so a refused connection is
    // retried: 100 tries with 20 ms between them, about two seconds in all.
    for (int i = 0; i < 100 && !response; ++i) {
        try {
            response = get("127.0.0.1:10580", "/version");
        } catch (const std::exception&) {
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    }
    ASSERT_TRUE(response);
    EXPECT_EQ(response->body(), R"({"code":200,"success":true,"message":"操作成功","data":{"version":"1.0.1"}})");
    EXPECT_EQ(get("localhost:10580", "/version").result_int(), 200);
    // Same socket address as the requests above; only the port in the Host header differs, and
    // that alone turns the answer into 403.
    EXPECT_EQ(get("127.0.0.1:8080", "/version").result_int(), 403);

    // A second server finds the port taken and says so; the first one keeps serving.
    auto second =
        asio::co_spawn(context, serve_api(link, pins, services::ws_client::new_app_state()), asio::use_future).get();
    EXPECT_EQ(second, "绑定端口 10580 失败: Address already in use");
    // A zero wait only asks for the state: timeout means the first serve_api has not returned, so
    // the second one's failure did not end it.
    EXPECT_EQ(serving.wait_for(std::chrono::seconds(0)), std::future_status::timeout);
    EXPECT_EQ(get("127.0.0.1:10580", "/ukey/devices").body(),
              R"({"code":200,"success":true,"message":"操作成功","data":[]})");

    // The spawned task logs its failure and ends, and the client with it.
    auto sink = std::make_shared<spdlog::sinks::ringbuffer_sink_mt>(16);
    logging::install_pipeline({sink}, *logging::LevelFilter::parse("info"));
    // Atomic because the callback may set it on the context's thread while the test thread polls
    // it.
    std::atomic<bool> client_ended{false};
    spawn_api_server(context.get_executor(), link, pins, app, [&client_ended] { client_ended = true; });
    // Looks for a line with exactly this level and this whole text. The view is built from pointer
    // and size because the payload is a buffer with a length, not a C string.
    const auto logged = [&](spdlog::level::level_enum level, std::string_view text) {
        for (const auto& message : sink->last_raw()) {
            if (message.level == level && std::string_view(message.payload.data(), message.payload.size()) == text) {
                return true;
            }
        }
        return false;
    };
    const auto failure = "HTTP 服务运行错误: 绑定端口 10580 失败: Address already in use";
    EXPECT_TRUE(talv::test::wait_until([&] { return logged(spdlog::level::err, failure); }, std::chrono::seconds(2)));
    // Read without a wait of its own, so the start line has to be logged before the failure that
    // was just waited for.
    EXPECT_TRUE(logged(spdlog::level::info, "启动 API 服务，监听地址: http://127.0.0.1:10580"));
    EXPECT_TRUE(talv::test::wait_until([&] { return client_ended.load(); }, std::chrono::seconds(2)));
    // Also read at once: the line that announces the exit must be in the log by the time the end
    // callback has run.
    EXPECT_TRUE(logged(spdlog::level::err, "绑定 127.0.0.1:10580 失败: Address already in use，本实例退出"));
    logging::reset_pipeline();

    work.reset();
    // The first server is still accepting, so dropping the work guard alone would not let run()
    // return. The stop has to come before the join, and the join before the locals the thread uses
    // go out of scope.
    context.stop();
    thread.join();
}

// Serves the API in this process until /version answers; the answer's status and the log lines
// of warning level and above, with the one that names the addresses served.
std::string serve_and_tell() {
    // Installed before the server is spawned, so that the lines logged while it binds are caught
    // as well.
    auto sink = std::make_shared<spdlog::sinks::ringbuffer_sink_mt>(64);
    logging::install_pipeline({sink}, *logging::LevelFilter::parse("info"));
    asio::io_context context;
    auto work = asio::make_work_guard(context);
    std::thread thread([&] { context.run(); });
    auto link = services::ws_client::new_link_state();
    auto serving =
        asio::co_spawn(context, serve_api(link, state::new_pin_state(), services::ws_client::new_app_state()), asio::use_future);
    // Stays as it is when none of the 100 tries gets an answer, so the caller's comparison then
    // shows that text in place of a status.
    std::string told = "no answer";
    for (int i = 0; i < 100; ++i) {
        try {
            told = std::to_string(get("localhost:10580", "/version").result_int());
            break;
        } catch (const std::exception&) {
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    }
    for (const auto& message : sink->last_raw()) {
        const std::string_view text(message.payload.data(), message.payload.size());
        // A line is kept for its level or for the word that marks the listening addresses. Kept
        // lines are joined in logging order, so an unexpected warning or error adds a part and
        // breaks an exact comparison of the result.
        if (message.level >= spdlog::level::warn || text.find("监听") != std::string_view::npos) {
            told += fmt::format("; {}", text);
        }
    }
    logging::reset_pipeline();
    work.reset();
    context.stop();
    // The join comes after the stop, since the server never ends by itself here, and before the
    // context the thread runs on is destroyed.
    thread.join();
    return told;
}

// Where the system has no IPv6 loopback (here IPv6 switched off on lo, in a network of the test's
// own), the client serves 127.0.0.1 alone and says so; that is no error.
TEST(ServeApi, WithoutAnIpv6LoopbackItServesIpv4AloneWithoutAnError) {
    if (!talv::test::can_make_network()) GTEST_SKIP() << talv::test::kCannotMakeNetwork;
    // Prepares the confined child before it serves. The order matters: the setting is written only
    // after the process has entered its own network, so the loopback of the machine running the
    // tests keeps its IPv6. The temporary stream is closed at the end of its statement, so the
    // value is written out before the function returns.
    const auto without_ipv6 = [] {
        if (!talv::test::enter_own_network()) return false;
        std::ofstream("/proc/sys/net/ipv6/conf/lo/disable_ipv6") << "1";
        return true;
    };
    const auto told = talv::test::in_confined_child(without_ipv6, serve_and_tell);
    // Three parts joined by "; ": the status of /version, the line with the address served, and
    // the notice about the missing IPv6 loopback. A failed IPv6 bind logged as an error would show
    // up as a further part.
    EXPECT_EQ(told, "200; 启动 API 服务，监听地址: http://127.0.0.1:10580; 本机没有 IPv6 回环地址，仅监听 127.0.0.1");
}

}  // namespace
}  // namespace talv::api_server
