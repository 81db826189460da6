/*
 * Turns the coroutine WebSocket into blocking calls: a method spawns its coroutine on the client's
 * io_context, which runs in a thread of its own, and waits on the future. connect sets up that
 * thread first and gives out a client only when the connection succeeded. A read that runs out of
 * time stays pending in Impl for the next call. raw_http_exchange shares none of this and runs a
 * private io_context on the calling thread.
 */
#include "testing/ws_client.hpp"

#include <array>
#include <functional>
#include <future>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/asio/write.hpp>

namespace talv::test {
namespace asio = boost::asio;

struct WsTestClient::Impl {
    asio::io_context io;
    asio::executor_work_guard<asio::io_context::executor_type> work{io.get_executor()};
    // Declared after `io` and `work` because it starts at once: without the work guard, run()
    // could find nothing to do and return before the first coroutine is spawned.
    std::thread thread{[this] { io.run(); }};
    std::unique_ptr<asio_beast::WebSocket> socket;
    std::optional<std::future<asio_beast::WsFrame>> pending_read;

    // The abort comes first because the wait has no time limit and counts on it to end a pending
    // read. The thread is joined before the socket and `io` are destroyed. `socket` is null when
    // connecting failed.
    ~Impl() {
        if (socket) socket->abort();
        if (pending_read) pending_read->wait();
        work.reset();
        io.stop();
        thread.join();
    }
};

WsTestClient::WsTestClient(std::unique_ptr<Impl> impl) : m_impl(std::move(impl)) {}
WsTestClient::~WsTestClient() = default;

tl::expected<std::unique_ptr<WsTestClient>, std::string> WsTestClient::connect(std::uint16_t port, asio::ssl::context* tls,
                                                                               std::string path, std::string host) {
    auto impl = std::make_unique<Impl>();
    asio_beast::ConnectOptions options;
    options.host = std::move(host);
    options.port = port;
    options.path = std::move(path);
    options.tls = tls;
    auto connected = asio::co_spawn(impl->io, asio_beast::connect(impl->io.get_executor(), options), asio::use_future);
    auto socket = connected.get();
    if (!socket) return tl::unexpected(socket.error());
    impl->socket = std::move(*socket);
    // The constructor is private, so make_unique cannot reach it.
    return std::unique_ptr<WsTestClient>(new WsTestClient(std::move(impl)));
}

bool WsTestClient::send_text(const std::string& text) {
    // get() blocks until the event thread has finished the send, so calling this from that thread
    // would never return.
    auto sent = asio::co_spawn(m_impl->io, m_impl->socket->send_text(text), asio::use_future);
    return sent.get().has_value();
}

bool WsTestClient::send_binary(const std::string& data) {
    auto sent = asio::co_spawn(m_impl->io, m_impl->socket->send_binary(data), asio::use_future);
    return sent.get().has_value();
}

bool WsTestClient::ping() {
    auto sent = asio::co_spawn(m_impl->io, m_impl->socket->ping(), asio::use_future);
    return sent.get().has_value();
}

std::optional<asio_beast::WsFrame> WsTestClient::read(std::chrono::milliseconds limit) {
    // At most one read is in flight. If read(100 ms) gives up and the frame comes at 150 ms, the
    // next call waits on the same future and gets it.
    if (!m_impl->pending_read) m_impl->pending_read = asio::co_spawn(m_impl->io, m_impl->socket->read(), asio::use_future);
    if (m_impl->pending_read->wait_for(limit) != std::future_status::ready) return std::nullopt;
    auto frame = m_impl->pending_read->get();
    // get() leaves the future without a result, so it is cleared for the next call to start a new
    // read.
    m_impl->pending_read.reset();
    return frame;
}

std::optional<asio_beast::WsFrame> WsTestClient::request(const std::string& text, std::chrono::milliseconds limit) {
    if (!send_text(text)) return std::nullopt;
    // This is the next frame in line, which may be one the server sent before it saw this text.
    return read(limit);
}

void WsTestClient::close() {
    auto closed = asio::co_spawn(m_impl->io, m_impl->socket->close(), asio::use_future);
    // The wait is bounded so that a peer that does not answer cannot hang the test.
    closed.wait_for(std::chrono::seconds(5));
}

void WsTestClient::abort() { m_impl->socket->abort(); }

std::string WsTestClient::alpn() const { return m_impl->socket->alpn(); }

std::string raw_http_exchange(std::uint16_t port, const std::string& request, std::chrono::milliseconds limit) {
    asio::io_context io;
    asio::ip::tcp::socket socket(io);
    boost::system::error_code ec;
    socket.connect({asio::ip::make_address_v4("127.0.0.1"), port}, ec);
    if (ec) return {};
    asio::write(socket, asio::buffer(request), ec);
    std::string answer;
    std::array<char, 4096> buffer;
    const auto deadline = std::chrono::steady_clock::now() + limit;
    // A std::function lets the handler start the next read. Capturing by reference works because
    // the handlers run inside run_until below, while these locals still exist.
    std::function<void()> read_more = [&] {
        socket.async_read_some(asio::buffer(buffer), [&](boost::system::error_code read_error, std::size_t size) {
            // Appended before the error is looked at; at the end of the stream `size` is 0 and
            // this adds nothing.
            answer.append(buffer.data(), size);
            // A taken-over connection stays open: its answer ends with the header block.
            const bool switched = answer.starts_with("HTTP/1.1 101") && answer.find("\r\n\r\n") != std::string::npos;
            if (!read_error && !switched) read_more();
        });
    };
    read_more();
    // Returns once no further read is due or the deadline passes. Either way the answer holds what
    // has arrived so far.
    io.run_until(deadline);
    return answer;
}

}  // namespace talv::test
