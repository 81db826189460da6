#pragma once
// Plays the GUI's part on the process's real PIN request channel: requests are taken off the
// channel as they come and handed to the test, which answers them as its script says.

#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "utils/pin_channel.hpp"

namespace talv::api_server::testing {

class PinResponder {
public:
    // The one responder of the process (the channel can be set up once).
    static PinResponder& instance() {
        static auto* const responder = new PinResponder();
        return *responder;
    }

    // The next request, or nothing when none came within `wait`.
    std::optional<utils::PinRequest> next(std::chrono::milliseconds wait = std::chrono::seconds(10)) {
        std::unique_lock lock(m_mutex);
        if (!m_arrived.wait_for(lock, wait, [&] { return !m_requests.empty(); })) return std::nullopt;
        auto request = std::move(m_requests.front());
        m_requests.pop_front();
        return request;
    }

    std::size_t waiting() {
        std::lock_guard lock(m_mutex);
        return m_requests.size();
    }

    static void answer(utils::PinRequest& request, std::optional<std::string_view> pin) {
        if (pin) {
            request.reply.send(codec::SecretString(*pin));
        } else {
            request.reply.send(std::nullopt);
        }
    }

private:
    PinResponder() : m_work(boost::asio::make_work_guard(m_context)) {
        auto receiver = utils::init_pin_channel();
        boost::asio::co_spawn(m_context, take_requests(std::move(receiver)), boost::asio::detached);
        m_thread = std::thread([this] { m_context.run(); });
        m_thread.detach();
    }

    boost::asio::awaitable<void> take_requests(utils::PinReceiver receiver) {
        while (true) {
            auto receiving = receiver.receive();
            auto request = co_await std::move(receiving);
            if (!request) co_return;
            std::lock_guard lock(m_mutex);
            m_requests.push_back(std::move(*request));
            m_arrived.notify_all();
        }
    }

    boost::asio::io_context m_context;
    boost::asio::executor_work_guard<boost::asio::io_context::executor_type> m_work;
    std::thread m_thread;
    std::mutex m_mutex;
    std::condition_variable m_arrived;
    std::deque<utils::PinRequest> m_requests;
};

}  // namespace talv::api_server::testing
