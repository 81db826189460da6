// The program's own port: these tests hold the port10580 resource lock.

#include <gtest/gtest.h>

#include <future>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>

#include <spdlog/sinks/ringbuffer_sink.h>

#include "api_server/api_server.hpp"
#include "logging/log.hpp"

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
    auto work = asio::make_work_guard(context);
    std::thread thread([&] { context.run(); });
    auto link = services::ws_client::new_link_state();
    auto app = services::ws_client::new_app_state();

    auto serving = asio::co_spawn(context, serve_api(link, app), asio::use_future);

    std::optional<http::response<http::string_body>> response;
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
    EXPECT_EQ(get("127.0.0.1:8080", "/version").result_int(), 403);

    // A second server finds the port taken and says so; the first one keeps serving.
    auto second = asio::co_spawn(context, serve_api(link, services::ws_client::new_app_state()), asio::use_future).get();
    EXPECT_EQ(second, "绑定端口 10580 失败: Address already in use");
    EXPECT_EQ(serving.wait_for(std::chrono::seconds(0)), std::future_status::timeout);
    EXPECT_EQ(get("127.0.0.1:10580", "/ukey/devices").body(),
              R"({"code":200,"success":true,"message":"操作成功","data":[]})");

    // The spawned task logs its failure and ends.
    auto sink = std::make_shared<spdlog::sinks::ringbuffer_sink_mt>(16);
    logging::install_pipeline({sink}, *logging::LevelFilter::parse("info"));
    spawn_api_server(context.get_executor(), link, app);
    const auto logged = [&](spdlog::level::level_enum level, std::string_view text) {
        for (const auto& message : sink->last_raw()) {
            if (message.level == level && std::string_view(message.payload.data(), message.payload.size()) == text) {
                return true;
            }
        }
        return false;
    };
    const auto failure = "HTTP 服务运行错误: 绑定端口 10580 失败: Address already in use";
    for (int i = 0; i < 200 && !logged(spdlog::level::err, failure); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_TRUE(logged(spdlog::level::err, failure));
    EXPECT_TRUE(logged(spdlog::level::info, "启动 API 服务，监听地址: http://127.0.0.1:10580"));
    logging::reset_pipeline();

    work.reset();
    context.stop();
    thread.join();
}

}  // namespace
}  // namespace talv::api_server
