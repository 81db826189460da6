// The transport under the link: one connection's frames go out one at a time, and a sender whose
// caller gives up never takes the connection down with it.

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <asio_beast/websocket.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gtest/gtest.h>

#include "testing/ws_scripted_server.hpp"

namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using talv::test::WsScriptedServer;

using SendResult = std::optional<tl::expected<void, std::string>>;

// Sends `text`, with `cancel` (when given) as its caller's cancellation; the result lands in `result`
// (nothing when the send ended by an exception). `sent` runs in the sending coroutine the moment the
// send is over, `then` once the coroutine has ended.
void send_on(asio::io_context& io, talv::asio_beast::WebSocket& socket, std::string text, SendResult& result,
             asio::cancellation_signal* cancel = nullptr, std::function<void()> sent = {}, std::function<void()> then = {}) {
    auto sending = [&socket, text = std::move(text), &result, sent = std::move(sent)]() mutable -> asio::awaitable<void> {
        auto writing = socket.send_text(std::move(text));
        result = co_await std::move(writing);
        if (sent) sent();
    };
    auto finished = [then = std::move(then)](std::exception_ptr) {
        if (then) then();
    };
    if (cancel) {
        asio::co_spawn(io, std::move(sending), asio::bind_cancellation_slot(cancel->slot(), std::move(finished)));
    } else {
        asio::co_spawn(io, std::move(sending), std::move(finished));
    }
}

// The caller of a send cancels it when its turn comes (the frame before it has just gone out) or
// while its frame is being written: the frame goes out whole or not at all, and the next sender's
// frame follows it. The connection runs on one thread, so the steps come in the order given.
TEST(Transport, ASenderWhoseCallerGivesUpLeavesTheConnectionToTheNext) {
    enum class GivesUp { AsItsTurnComes, WhileItsFrameIsWritten };
    for (const auto when : {GivesUp::AsItsTurnComes, GivesUp::WhileItsFrameIsWritten}) {
        SCOPED_TRACE(static_cast<int>(when));
        WsScriptedServer server([](const std::string&) { return std::vector<std::string>{}; });
        asio::io_context io;
        std::unique_ptr<talv::asio_beast::WebSocket> socket;
        asio::co_spawn(
            io,
            [&]() -> asio::awaitable<void> {
                talv::asio_beast::ConnectOptions options;
                options.port = server.port();
                auto connecting = talv::asio_beast::connect(io.get_executor(), options);
                auto connected = co_await std::move(connecting);
                if (connected) socket = std::move(*connected);
            },
            asio::detached);
        io.run();
        ASSERT_TRUE(socket);
        io.restart();

        const std::string first(1 << 20, 'a');
        const std::string large(16 << 20, 'w');
        asio::cancellation_signal gives_up;
        SendResult ahead, leaving, after;
        const auto then_after = [&] { send_on(io, *socket, "after", after); };
        if (when == GivesUp::AsItsTurnComes) {
            // The leaving sender waits behind the first frame; the moment that frame is out, its
            // turn comes and its caller gives up before it runs again.
            send_on(io, *socket, first, ahead, nullptr, [&] { gives_up.emit(asio::cancellation_type::terminal); });
            send_on(io, *socket, "leaving", leaving, &gives_up, {}, then_after);
        } else {
            // A frame larger than the socket's buffers takes many turns of the loop to write; its caller
            // gives up during the first of them.
            send_on(io, *socket, large, leaving, &gives_up, {}, then_after);
            asio::post(io, [&] { gives_up.emit(asio::cancellation_type::terminal); });
        }
        io.run_for(10s);
        ASSERT_TRUE(after) << "the frame after the leaving sender's never went out";
        EXPECT_TRUE(*after) << after->error();
        ASSERT_TRUE(server.wait_for_received(2));
        const auto received = server.received();
        if (when == GivesUp::AsItsTurnComes) {
            EXPECT_TRUE(ahead && *ahead);
            EXPECT_EQ(received, (std::vector<std::string>{first, "after"}));
        } else {
            ASSERT_TRUE(leaving) << "the send of a frame being written ended by an exception";
            EXPECT_TRUE(*leaving) << leaving->error();
            ASSERT_EQ(received.size(), 2u);
            EXPECT_EQ(received[0].size(), large.size());
            EXPECT_EQ(received[1], "after");
        }
    }
}

}  // namespace
