/*
 * Runs an accept loop on one event thread and gives each connection its own coroutine. accept_all
 * spawns take, which does the upgrade, lists the socket and goes on into serve, where texts are
 * recorded and the script's replies sent. The test's thread looks in through the public methods,
 * so the open sockets, the texts and the connection count are guarded by `mutex`, and `changed`
 * wakes the waiting calls.
 */
#include "testing/ws_scripted_server.hpp"

#include <condition_variable>
#include <list>
#include <mutex>
#include <thread>

#include <asio_beast/websocket.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace talv::test {
namespace asio = boost::asio;

struct WsScriptedServer::Impl {
    Impl(Script s, asio::ssl::context* t) : script(std::move(s)), tls(t) {}

    Script script;
    asio::ssl::context* tls;
    asio::io_context io;
    asio::executor_work_guard<asio::io_context::executor_type> work{io.get_executor()};
    // Port 0 lets the system pick a free one. The acceptor is already bound and listening once
    // constructed, so port() is valid before the thread runs.
    asio::ip::tcp::acceptor acceptor{io, {asio::ip::make_address_v4("127.0.0.1"), 0}};
    std::thread thread;

    mutable std::mutex mutex;
    mutable std::condition_variable changed;
    std::list<std::shared_ptr<asio_beast::WebSocket>> open;
    std::vector<std::string> texts;
    // Counts upgrades since the start and does not go down when a connection ends, unlike the size
    // of `open`.
    std::size_t connections = 0;

    asio::awaitable<void> serve(std::shared_ptr<asio_beast::WebSocket> socket) {
        while (true) {
            auto reading = socket->read();
            auto frame = co_await std::move(reading);
            // Any frame kind but Text ends this connection's loop, a binary frame included.
            if (frame.kind != asio_beast::FrameKind::Text) break;
            {
                // The lock ends before the next co_await, since a suspended coroutine must not
                // hold it. The text is stored before the script runs, so a client that has its
                // reply will also find its text in received().
                std::lock_guard lock(mutex);
                texts.push_back(frame.data);
            }
            changed.notify_all();
            // The script runs on the event thread without the mutex, so it may call received() or
            // push(), but a slow script holds up every connection.
            for (auto& reply : script(frame.data)) {
                auto sending = socket->send_text(std::move(reply));
                auto sent = co_await std::move(sending);
                if (!sent) break;
            }
        }
        std::lock_guard lock(mutex);
        open.remove(socket);
    }

    asio::awaitable<void> take(asio::ip::tcp::socket raw) {
        auto take_all = [](const asio_beast::UpgradeRequest&) { return asio_beast::UpgradeAnswer{}; };
        asio_beast::Accepted accepted;
        if (tls != nullptr) {
            auto accepting = asio_beast::accept_tls(std::move(raw), *tls, take_all);
            accepted = co_await std::move(accepting);
        } else {
            auto accepting = asio_beast::accept_plain(std::move(raw), take_all);
            accepted = co_await std::move(accepting);
        }
        // A failed handshake ends only this coroutine; it is not counted, and accept_all goes on.
        if (!accepted.socket) co_return;
        std::shared_ptr<asio_beast::WebSocket> socket(std::move(accepted.socket));
        {
            std::lock_guard lock(mutex);
            open.push_back(socket);
            ++connections;
        }
        changed.notify_all();
        auto serving = serve(std::move(socket));
        co_await std::move(serving);
    }

    asio::awaitable<void> accept_all() {
        while (true) {
            auto accepting = acceptor.async_accept(asio::use_awaitable);
            auto raw = co_await std::move(accepting);
            asio::co_spawn(io, take(std::move(raw)), asio::detached);
        }
    }
};

WsScriptedServer::WsScriptedServer(Script script, asio::ssl::context* tls)
    : m_impl(std::make_unique<Impl>(std::move(script), tls)) {
    // The accept loop is queued before the thread starts, and the thread starts only when Impl is
    // complete.
    asio::co_spawn(m_impl->io, m_impl->accept_all(), asio::detached);
    m_impl->thread = std::thread([impl = m_impl.get()] { impl->io.run(); });
}

WsScriptedServer::~WsScriptedServer() {
    drop_connections();
    m_impl->work.reset();
    m_impl->io.stop();
    // The thread uses a plain pointer to Impl, so it must have ended before m_impl is destroyed.
    m_impl->thread.join();
}

std::uint16_t WsScriptedServer::port() const { return m_impl->acceptor.local_endpoint().port(); }

void WsScriptedServer::push(const std::string& text) {
    std::list<std::shared_ptr<asio_beast::WebSocket>> targets;
    {
        std::lock_guard lock(m_impl->mutex);
        // Copying the list keeps the lock short, and the shared pointers keep each socket alive
        // even if serve removes it meanwhile.
        targets = m_impl->open;
    }
    for (auto& socket : targets) {
        // Socket and text are captured by value because push returns without waiting for the
        // sends.
        asio::co_spawn(m_impl->io, [socket, text]() -> asio::awaitable<void> {
            auto sending = socket->send_text(text);
            co_await std::move(sending);
        }, asio::detached);
    }
}

void WsScriptedServer::drop_connections() {
    std::lock_guard lock(m_impl->mutex);
    // The entries stay listed here; serve removes each one when its loop ends.
    for (auto& socket : m_impl->open) socket->abort();
}

std::vector<std::string> WsScriptedServer::received() const {
    std::lock_guard lock(m_impl->mutex);
    return m_impl->texts;
}

bool WsScriptedServer::wait_for_connections(std::size_t count, std::chrono::milliseconds limit) const {
    std::unique_lock lock(m_impl->mutex);
    // The condition is checked before waiting, so a count already reached returns at once: asking
    // for 2 after 3 connections gives true. False means the limit passed.
    return m_impl->changed.wait_for(lock, limit, [&] { return m_impl->connections >= count; });
}

bool WsScriptedServer::wait_for_received(std::size_t count, std::chrono::milliseconds limit) const {
    std::unique_lock lock(m_impl->mutex);
    // Texts from all connections count together since the start; to wait for one more, pass
    // received().size() + 1.
    return m_impl->changed.wait_for(lock, limit, [&] { return m_impl->texts.size() >= count; });
}

}  // namespace talv::test
