/*
 * Exercises the PIN request channel from both ends: the code asking for a PIN and the window that
 * answers. A request hands the asker a reply receiver at once, while the request itself waits in a
 * queue for the window's receiver. Awaiting the reply yields a PIN, a cancellation or an
 * interruption. The channel has to be initialised, and its receiver kept alive, before a request
 * can reach the window. The fixture supplies a runtime for the coroutines and captures the log,
 * because failed requests are also checked by the line they write.
 */
#include <chrono>
#include <future>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <spdlog/sinks/ringbuffer_sink.h>

#include "async/runtime.hpp"
#include "logging/log.hpp"
#include "utils/pin_channel.hpp"

namespace {

using namespace talv::utils;
namespace asio = boost::asio;

class PinChannelTest : public ::testing::Test {
protected:
    void SetUp() override {
        m_lines = std::make_shared<spdlog::sinks::ringbuffer_sink_mt>(64);
        // Keeps the bare message, so comparisons don't depend on time, level or logger name.
        m_lines->set_pattern("%v");
        talv::logging::install_pipeline({m_lines}, talv::logging::LevelFilter());
        m_runtime = std::move(*talv::async::Runtime::create(2, 2));
    }
    // The pipeline is not owned by the fixture, so the captured sink has to be taken out here
    // before the next test.
    void TearDown() override { talv::logging::reset_pipeline(); }

    // Blocks the calling thread until the coroutine ends and rethrows what it threw. Call it from
    // the test body, not from a coroutine on this runtime; a task that doesn't finish hangs the
    // test.
    template <class T>
    T run(asio::awaitable<T> task) {
        return asio::co_spawn(m_runtime->executor(), std::move(task), asio::use_future).get();
    }
    PinAnswer answer_of(PinReplyReceiver receiver) { return run(await_pin_answer(std::move(receiver))); }
    // Reads without clearing, so the result covers the whole test so far, up to the sink's 64
    // lines. The formatter's line endings are stripped.
    std::vector<std::string> lines() {
        auto out = m_lines->last_formatted();
        for (auto& line : out) {
            while (!line.empty() && line.back() == '\n') line.pop_back();
        }
        return out;
    }

    std::shared_ptr<spdlog::sinks::ringbuffer_sink_mt> m_lines;
    std::unique_ptr<talv::async::Runtime> m_runtime;
};

std::string label(int i) { return fmt::format("n{}", i); }

PinVerifier accept_all() {
    return [](std::string_view) -> tl::expected<void, std::string> { return {}; };
}

// The answer comes without any window, so the asker doesn't hang. It is Cancelled here, whereas a
// full queue or a lost receiver gives Interrupted.
TEST_F(PinChannelTest, UninitialisedChannelAnswersCancelled) {
    PinChannel channel;
    auto answer = answer_of(channel.request_pin(pin_kind::Verify{}, accept_all()));
    EXPECT_EQ(answer.kind, PinAnswerKind::Cancelled);
    EXPECT_EQ(lines(), std::vector<std::string>({"PIN 请求通道未初始化"}));
}

// Four unread requests fill the queue. The next one fails at once instead of waiting for room or
// pushing out an older one.
TEST_F(PinChannelTest, FifthRequestIsInterruptedAndTheFourOthersStay) {
    PinChannel channel;
    auto receiver = channel.init_pin_channel();
    std::vector<PinReplyReceiver> waiting;
    for (int i = 0; i < 4; ++i) {
        waiting.push_back(channel.request_pin(pin_kind::SetPin{label(i)}, accept_all()));
    }
    EXPECT_TRUE(lines().empty());

    auto fifth = answer_of(channel.request_pin(pin_kind::Verify{}, accept_all()));
    EXPECT_EQ(fifth.kind, PinAnswerKind::Interrupted);
    EXPECT_EQ(lines(), std::vector<std::string>({"PIN 请求通道发送失败"}));

    // The four queued requests are intact, in order, and their replies reach their askers.
    for (int i = 0; i < 4; ++i) {
        auto request = receiver.try_receive();
        ASSERT_TRUE(request);
        // Stops the test before std::get, which would throw on another kind.
        ASSERT_TRUE(std::holds_alternative<pin_kind::SetPin>(request->kind));
        EXPECT_EQ(std::get<pin_kind::SetPin>(request->kind).label, label(i));
        EXPECT_TRUE(request->verifier("1234").has_value());
        // A secret becomes Pin and nullopt becomes Cancelled. The request dies at the end of each
        // pass, so an unanswered reply is destroyed and its asker sees Interrupted.
        if (i == 0) request->reply.send(codec::SecretString(std::string_view("1234")));
        if (i == 1) request->reply.send(std::nullopt);
        // i == 2, 3: dropped unanswered
    }
    // These replies were settled before anyone awaited them, so the outcome must be held until it
    // is read.
    auto first = answer_of(std::move(waiting[0]));
    EXPECT_EQ(first.kind, PinAnswerKind::Pin);
    EXPECT_EQ(first.pin.view(), "1234");
    EXPECT_EQ(answer_of(std::move(waiting[1])).kind, PinAnswerKind::Cancelled);
    EXPECT_EQ(answer_of(std::move(waiting[2])).kind, PinAnswerKind::Interrupted);
    EXPECT_EQ(answer_of(std::move(waiting[3])).kind, PinAnswerKind::Interrupted);
}

TEST_F(PinChannelTest, ReceiverGoneFailsEveryRequest) {
    PinChannel channel;
    {
        // Destroyed at the closing brace, which leaves the channel initialised but with nobody to
        // read it.
        auto receiver = channel.init_pin_channel();
    }
    for (int i = 0; i < 2; ++i) {
        EXPECT_EQ(answer_of(channel.request_pin(pin_kind::Ukey{"v", "d"}, accept_all())).kind,
                  PinAnswerKind::Interrupted);
    }
    EXPECT_EQ(lines(), std::vector<std::string>({"PIN 请求通道发送失败", "PIN 请求通道发送失败"}));
}

TEST_F(PinChannelTest, SecondInitKeepsTheFirstChannel) {
    PinChannel channel;
    auto first = channel.init_pin_channel();
    // Must not replace the first queue, or the window already listening on it would get no more
    // requests.
    auto second = channel.init_pin_channel();

    auto reply = channel.request_pin(pin_kind::Verify{}, accept_all());
    // The GUI side: the first channel's receiver gets the request.
    auto request = run([](PinReceiver& receiver) -> asio::awaitable<std::optional<PinRequest>> {
        // The receiver comes in as a parameter, not a capture, because the lambda object may be
        // gone while the coroutine is suspended. The reference stays valid since run blocks until
        // the end.
        co_return co_await receiver.receive();
    }(first));
    ASSERT_TRUE(request);
    request->reply.send(codec::SecretString(std::string_view("0000")));
    EXPECT_EQ(answer_of(std::move(reply)).pin.view(), "0000");
}

}  // namespace
