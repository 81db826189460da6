#pragma once
// A bounded many-sender, one-receiver channel with ends that close it when they go away:
// the last sender gone means "no more values" for the receiver, the receiver gone means every
// later send fails. Built on Asio's concurrent channel, so sends and receives may come from any thread.

#include <cstddef>
#include <memory>
#include <optional>
#include <tuple>
#include <utility>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/system/error_code.hpp>

namespace talv::async {

// An empty optional in the channel marks the end of the stream: the last sender queues it behind
// the values already sent, so closing never discards values still waiting to be received.
template <class T>
using BoundedChannel = boost::asio::experimental::concurrent_channel<void(boost::system::error_code, std::optional<T>)>;

namespace detail {
// Shared by all copies of one channel's sender: when the last copy goes, the channel closes.
template <class T>
struct SenderToken {
    explicit SenderToken(std::shared_ptr<BoundedChannel<T>> c) : channel(std::move(c)) {}
    ~SenderToken() { channel->async_send(boost::system::error_code{}, std::nullopt, boost::asio::detached); }
    std::shared_ptr<BoundedChannel<T>> channel;
};
}  // namespace detail

template <class T>
class ChannelSender {
public:
    ChannelSender() = default;
    explicit ChannelSender(std::shared_ptr<detail::SenderToken<T>> token) : m_token(std::move(token)) {}

    // Places the value without waiting; false when the channel is full or closed (value dropped).
    bool try_send(T value) const {
        if (!m_token) return false;
        return m_token->channel->try_send(boost::system::error_code{}, std::optional<T>(std::move(value)));
    }

    // Waits while the channel is full; false when it is closed.
    boost::asio::awaitable<bool> send(T value) const {
        if (!m_token) co_return false;
        // Named before the co_await (see run_blocking on temporaries inside co_await).
        std::optional<T> item(std::move(value));
        auto operation = m_token->channel->async_send(boost::system::error_code{}, std::move(item),
                                                      boost::asio::as_tuple(boost::asio::use_awaitable));
        auto [ec] = co_await std::move(operation);
        co_return !ec;
    }

    // For a thread outside the runtime (a tray or device thread): blocks while the channel is full.
    // The runtime's threads must be running, since they complete the send.
    bool blocking_send(T value) const {
        if (!m_token) return false;
        auto fut = m_token->channel->async_send(boost::system::error_code{}, std::optional<T>(std::move(value)),
                                                boost::asio::use_future);
        try {
            fut.get();
            return true;
        } catch (const boost::system::system_error&) {
            return false;
        }
    }

    explicit operator bool() const { return m_token != nullptr; }

    // A handle that can send while some ordinary sender exists, without keeping the channel open.
    class Weak {
    public:
        Weak() = default;
        explicit Weak(std::weak_ptr<detail::SenderToken<T>> token) : m_token(std::move(token)) {}
        std::optional<ChannelSender> lock() const {
            auto token = m_token.lock();
            if (!token) return std::nullopt;
            return ChannelSender(std::move(token));
        }

    private:
        std::weak_ptr<detail::SenderToken<T>> m_token;
    };
    Weak weak() const { return Weak(m_token); }

private:
    std::shared_ptr<detail::SenderToken<T>> m_token;
};

template <class T>
class ChannelReceiver {
public:
    ChannelReceiver() = default;
    explicit ChannelReceiver(std::shared_ptr<BoundedChannel<T>> channel) : m_channel(std::move(channel)) {}
    ChannelReceiver(ChannelReceiver&&) noexcept = default;
    ChannelReceiver& operator=(ChannelReceiver&& other) noexcept {
        if (this != &other) {
            close();
            m_channel = std::move(other.m_channel);
        }
        return *this;
    }
    ~ChannelReceiver() { close(); }

    // The next value; nothing once every sender is gone (after the values they sent) or the channel closed.
    boost::asio::awaitable<std::optional<T>> receive() {
        if (!m_channel) co_return std::nullopt;
        auto operation = m_channel->async_receive(boost::asio::as_tuple(boost::asio::use_awaitable));
        auto [ec, value] = co_await std::move(operation);
        if (ec) co_return std::nullopt;
        if (!value) m_channel->close();  // the senders are gone: nothing more will come
        co_return std::move(value);
    }

    // A value already waiting, without suspending.
    std::optional<T> try_receive() {
        std::optional<T> out;
        if (!m_channel) return out;
        bool ended = false;
        m_channel->try_receive([&](boost::system::error_code ec, std::optional<T> value) {
            if (ec) return;
            ended = !value;
            out = std::move(value);
        });
        if (ended) m_channel->close();
        return out;
    }

    explicit operator bool() const { return m_channel != nullptr; }

private:
    void close() {
        if (auto channel = std::exchange(m_channel, nullptr)) channel->close();
    }
    std::shared_ptr<BoundedChannel<T>> m_channel;
};

// The executor every channel is built on: a context that lives for the whole process and never
// runs. Waiters resume on their own executors; this one only has to outlive every channel end,
// including ends held by threads that nobody joins (a tray thread) or by process-wide slots.
boost::asio::any_io_executor channel_executor();

// A new channel that holds up to `capacity` values.
template <class T>
std::pair<ChannelSender<T>, ChannelReceiver<T>> make_bounded_channel(std::size_t capacity) {
    auto channel = std::make_shared<BoundedChannel<T>>(channel_executor(), capacity);
    return {ChannelSender<T>(std::make_shared<detail::SenderToken<T>>(channel)), ChannelReceiver<T>(channel)};
}

}  // namespace talv::async
