#include "api_server/server.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/basic_parser.hpp>
#include <boost/beast/http/error.hpp>
#include <fmt/format.h>
#include <platform/heap.hpp>
#include <platform/open_files.hpp>

#include "api_server/connection_clock.hpp"
#include "api_server/extract.hpp"
#include "api_server/request_bytes.hpp"
#include "api_server/response.hpp"
#include "api_server/wire.hpp"
#include "logging/log.hpp"

namespace talv::api_server {
namespace {

namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
constexpr auto kAwait = asio::as_tuple(asio::use_awaitable);
using Duration = std::chrono::steady_clock::duration;
using TimePoint = std::chrono::steady_clock::time_point;
constexpr std::size_t kReadChunk = 64 * 1024;
// A connection's read buffer: what grows past a chunk of it goes back to the system when it is freed.
using ReadBuffer = beast::basic_flat_buffer<platform::PageAllocator<char>>;
// A connection keeps buffers this large for its next request; larger ones go once they are done with.
constexpr std::size_t kKeptBufferBytes = 2 * kReadChunk;

// After refusing a request we close; reading what the caller still sends lets it see the answer
// instead of a reset. Bounded by an idle time, a total time and a byte count.
constexpr auto kLingerIdle = std::chrono::seconds(2);
constexpr auto kLingerTotal = std::chrono::seconds(30);
constexpr std::uint64_t kLingerBytes = 2 * kMaxBodyBytes;

// Reads one request straight into the router's view of it. Beast's own field store holds at most
// 64 KiB per value; this one holds whatever fits in the header limit.
class RequestReader final : public http::basic_parser<true> {
public:
    RequestReader() {
        header_limit(kMaxHeaderBytes);
        // A long Content-Length would be refused at the header already; the cap is ours to answer,
        // so it applies from the body on.
        body_limit(boost::none);
    }

    HttpRequest& request() { return m_request; }
    bool head() const { return m_head; }
    // What the request line and headers take, as the request keeps them.
    std::uint64_t head_bytes() const { return m_head_bytes; }

private:
    void on_request_impl(http::verb method, beast::string_view method_text, beast::string_view target, int version,
                         beast::error_code&) override {
        m_request = make_request(std::string(method_text), std::string(target));
        m_request.version = static_cast<unsigned>(version);
        m_head = method == http::verb::head;
        m_head_bytes = 2 * (method_text.size() + target.size());
    }
    void on_response_impl(int, beast::string_view, int, beast::error_code&) override {}
    void on_field_impl(http::field, beast::string_view name, beast::string_view value, beast::error_code&) override {
        std::string lower(name);
        for (auto& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        m_request.headers.emplace_back(std::move(lower), std::string(trim_blanks(value)));
        m_head_bytes += name.size() + value.size();
    }
    void on_header_impl(beast::error_code&) override {}
    void on_body_init_impl(const boost::optional<std::uint64_t>& length, beast::error_code&) override {
        if (length && *length <= kMaxBodyBytes) m_request.body.reserve(static_cast<std::size_t>(*length));
    }
    std::size_t on_body_impl(beast::string_view body, beast::error_code&) override {
        m_request.body.append(body.data(), body.size());
        return body.size();
    }
    void on_chunk_header_impl(std::uint64_t, beast::string_view, beast::error_code&) override {}
    std::size_t on_chunk_body_impl(std::uint64_t, beast::string_view body, beast::error_code&) override {
        m_request.body.append(body.data(), body.size());
        return body.size();
    }
    void on_finish_impl(beast::error_code&) override {}

    HttpRequest m_request;
    bool m_head = false;
    std::uint64_t m_head_bytes = 0;
};

// A connection's socket with the limit on its next wait: the connection's clock ends a wait that
// outlasts it by cancelling the socket's operations.
struct Connection {
    Connection(tcp::socket socket, const asio::any_io_executor& strand) : socket(std::move(socket)), clock(strand) {}

    // The next wait for bytes must end by `deadline`.
    void limit_wait(std::chrono::steady_clock::time_point deadline) {
        clock.expire_at(deadline, [this] {
            beast::error_code ignored;
            socket.cancel(ignored);
        });
    }

    tcp::socket socket;
    ConnectionClock clock;
    std::string answer;  // the bytes of the answer being written; its capacity serves the next
    // The room the read buffer's bytes take: those of a request being read, or sent behind one.
    HeldBytes buffered;
};

// Writes `bytes`: at once while the socket takes them, which an answer of a few kilobytes on
// loopback always is, and the rest once it can. No limit applies to the writing of an answer.
asio::awaitable<beast::error_code> send_all(Connection& connection, std::string_view bytes) {
    connection.clock.clear();
    beast::error_code ec;
    std::size_t sent = connection.socket.send(asio::buffer(bytes), 0, ec);
    if (ec == asio::error::would_block || ec == asio::error::try_again) {
        ec = {};
        sent = 0;
    }
    if (ec || sent == bytes.size()) co_return ec;
    auto [write_ec, written] = co_await asio::async_write(connection.socket, asio::buffer(bytes.substr(sent)), kAwait);
    co_return write_ec;
}

// The answer as the wire carries it, written.
asio::awaitable<beast::error_code> send_answer(Connection& connection, const HttpResponse& answer, unsigned version,
                                               bool head, bool keep_alive) {
    serialize_response(answer, version, head, keep_alive, connection.answer);
    co_return co_await send_all(connection, connection.answer);
}

// Watches connections for their end while a request on each is handled, so that a caller who
// left (a page closed, a fetch aborted) does not have its request carried out later: the end of
// the stream or an error on it ends the request's limit at once, when the limit allows. What the
// caller sends meanwhile (a pipelined next request) goes into the connection's buffer, where the
// next read finds it, up to one request of the largest kind and as far as the server's room for
// request bytes allows: a caller that sends more is treated as one that left, since its bytes past
// the bound could only be dropped, and its end would hide behind them.
//
// One timer looks at every watched connection each 100 ms, and only while there is one: a request
// answered sooner (a sign with its PIN cached) costs no look at its socket, nor a wait on it to
// cancel and the thread wake-ups that come with one.
std::atomic<std::uint64_t> end_watch_rest_count{0};

class EndWatches : public std::enable_shared_from_this<EndWatches> {
public:
    struct Watched {
        Watched(Connection& connection, ReadBuffer& buffer, const asio::any_io_executor& strand)
            : connection(connection), buffer(buffer), strand(strand) {}
        Connection& connection;
        ReadBuffer& buffer;
        asio::any_io_executor strand;
        // On the connection's strand only.
        bool stopped = false;
        bool abandoned = false;
    };

    explicit EndWatches(const asio::any_io_executor& executor) : m_timer(executor) {}

    // Watches `connection` until stop(); called on its strand.
    std::shared_ptr<Watched> watch(Connection& connection, ReadBuffer& buffer, const asio::any_io_executor& strand) {
        auto watched = std::make_shared<Watched>(connection, buffer, strand);
        const std::lock_guard lock(m_mutex);
        m_watched.push_back(watched);
        if (!m_ticking) arm();
        return watched;
    }

    // Stops watching, on the connection's strand; true when the end of the connection abandoned
    // the request. A look already on its way finds it stopped and leaves the connection alone.
    bool stop(const std::shared_ptr<Watched>& watched) {
        {
            const std::lock_guard lock(m_mutex);
            const auto found = std::find(m_watched.begin(), m_watched.end(), watched);
            if (found != m_watched.end()) {
                *found = std::move(m_watched.back());
                m_watched.pop_back();
            }
        }
        watched->stopped = true;
        return watched->abandoned;
    }

private:
    // Not a wait on each request's socket: that cost a cached /ukey/sign about 50 µs (bench/README.md).
    static constexpr auto kLookInterval = std::chrono::milliseconds(100);
    static constexpr std::size_t kWatchedBytes = kMaxHeaderBytes + kMaxBodyBytes;

    // Under the mutex.
    void arm() {
        m_ticking = true;
        m_timer.expires_after(kLookInterval);
        m_timer.async_wait([self = shared_from_this()](const beast::error_code& ec) {
            if (!ec) self->tick();
        });
    }

    void tick() {
        std::vector<std::shared_ptr<Watched>> due;
        {
            const std::lock_guard lock(m_mutex);
            due = m_watched;
            if (m_watched.empty()) {
                m_ticking = false;
                end_watch_rest_count.fetch_add(1);
            } else {
                arm();
            }
        }
        for (auto& watched : due) asio::post(watched->strand, [watched] { look(*watched); });
    }

    // On the strand: reads what is there without waiting, for a limit that the connection's end
    // ends (a read route's caller that leaves changes nothing).
    static void look(Watched& watched) {
        if (watched.stopped || watched.abandoned || !watched.connection.clock.expires_at_connection_end()) return;
        auto& socket = watched.connection.socket;
        while (true) {
            beast::error_code ec;
            // Past the bound one byte is read, not kept: that there is one is enough.
            const bool past_bound = watched.buffer.size() >= kWatchedBytes;
            char beyond = 0;
            const std::size_t n = past_bound ? socket.read_some(asio::buffer(&beyond, 1), ec)
                                             : socket.read_some(watched.buffer.prepare(kReadChunk), ec);
            if (!past_bound) watched.buffer.commit(n);
            if (ec == asio::error::would_block || ec == asio::error::try_again) return;
            if (!ec && !past_bound && watched.connection.buffered.hold(watched.buffer.size())) continue;
            // The end of the stream, an error, or more than a request may hold: nobody reads an
            // answer any more.
            watched.abandoned = true;
            // The request's wait ends here, and the connection may end with it: nothing after this.
            watched.connection.clock.expire_now();
            return;
        }
    }

    asio::steady_timer m_timer;
    std::mutex m_mutex;
    std::vector<std::shared_ptr<Watched>> m_watched;
    bool m_ticking = false;
};

// One request's watch, on its connection's strand: stopped by stop() or, however the handling
// ends, when it goes out of scope, before the connection it refers to goes.
class EndWatch {
public:
    EndWatch(EndWatches& watches, Connection& connection, ReadBuffer& buffer, const asio::any_io_executor& strand)
        : m_watches(watches), m_watched(watches.watch(connection, buffer, strand)) {}
    ~EndWatch() { (void)stop(); }
    EndWatch(const EndWatch&) = delete;
    EndWatch& operator=(const EndWatch&) = delete;

    // True when the end of the connection abandoned the request.
    bool stop() {
        const auto watched = std::exchange(m_watched, nullptr);
        return watched && m_watches.stop(watched);
    }

private:
    EndWatches& m_watches;  // outlives the watch: the connection holds it
    std::shared_ptr<EndWatches::Watched> m_watched;
};

asio::awaitable<void> linger(Connection& connection) {
    beast::error_code ignored;
    connection.socket.shutdown(tcp::socket::shutdown_send, ignored);
    const auto deadline = std::chrono::steady_clock::now() + kLingerTotal;
    std::vector<char> sink(64 * 1024);
    std::uint64_t discarded = 0;
    while (discarded < kLingerBytes) {
        connection.limit_wait(std::min(deadline, std::chrono::steady_clock::now() + kLingerIdle));
        auto [ec, n] = co_await connection.socket.async_read_some(asio::buffer(sink), kAwait);
        if (ec) break;
        discarded += n;
    }
}

// The connections of one server, counted so that they stay below the descriptor limit. Those
// waiting for a request's head (idle between requests, or sending one) are kept in the order they
// began to wait: when every slot is taken, the one first in that order is closed to free one.
class ConnectionSlots {
public:
    // A connection's place in that order; `close` (set, cleared and run on its strand) ends its wait.
    struct Waiting : std::enable_shared_from_this<Waiting> {
        explicit Waiting(asio::any_io_executor strand) : strand(std::move(strand)) {}
        asio::any_io_executor strand;
        std::function<void()> close;
        // Under the slots' mutex.
        Waiting* previous = nullptr;
        Waiting* next = nullptr;
        bool linked = false;
        bool closed_for_room = false;
    };

    explicit ConnectionSlots(std::size_t limit) : m_limit(std::max<std::size_t>(limit, 1)) {}

    // Takes the slot of the next connection to be accepted, once there is one.
    asio::awaitable<void> take(asio::steady_timer& pause) {
        bool counted = false;
        while (true) {
            {
                const std::lock_guard lock(m_mutex);
                if (m_live < m_limit) {
                    ++m_live;
                    if (counted) --m_takers;
                    co_return;
                }
                if (!counted) ++m_takers;
                counted = true;
                if (m_closing < m_takers) close_longest_waiting();
            }
            // Until the closed connection (or any other) has ended.
            pause.expires_after(std::chrono::milliseconds(10));
            co_await pause.async_wait(kAwait);
        }
    }

    // A slot's connection has ended (`waiting` none when it never began).
    void give_back(const std::shared_ptr<Waiting>& waiting) {
        const std::lock_guard lock(m_mutex);
        --m_live;
        if (!waiting) return;
        unlink(*waiting);
        if (waiting->closed_for_room) --m_closing;
    }

    // On the connection's strand: it waits for a request's head from now on.
    void begin_waiting(Waiting& waiting) {
        const std::lock_guard lock(m_mutex);
        if (waiting.linked || waiting.closed_for_room) return;
        waiting.previous = m_last;
        waiting.next = nullptr;
        (m_last ? m_last->next : m_first) = &waiting;
        m_last = &waiting;
        waiting.linked = true;
    }

    // On the connection's strand, its head is in: false when it was closed for room meanwhile (and
    // must end now, since a connection waits to be accepted in its place).
    bool end_waiting(Waiting& waiting) {
        waiting.close = nullptr;
        const std::lock_guard lock(m_mutex);
        unlink(waiting);
        return !waiting.closed_for_room;
    }

private:
    void unlink(Waiting& waiting) {
        if (!waiting.linked) return;
        (waiting.previous ? waiting.previous->next : m_first) = waiting.next;
        (waiting.next ? waiting.next->previous : m_last) = waiting.previous;
        waiting.previous = waiting.next = nullptr;
        waiting.linked = false;
    }

    void close_longest_waiting() {
        Waiting* const longest = m_first;
        if (longest == nullptr) return;
        unlink(*longest);
        longest->closed_for_room = true;
        ++m_closing;
        asio::post(longest->strand, [waiting = longest->shared_from_this()] {
            if (waiting->close) std::exchange(waiting->close, nullptr)();
        });
    }

    std::mutex m_mutex;
    const std::size_t m_limit;
    std::size_t m_live = 0;
    std::size_t m_takers = 0;   // accept loops waiting for a slot
    std::size_t m_closing = 0;  // connections closed for room that have not ended yet
    Waiting* m_first = nullptr;
    Waiting* m_last = nullptr;
};

// A connection's slot, given back when its connection ends.
struct Slot {
    Slot(std::shared_ptr<ConnectionSlots> slots, std::shared_ptr<ConnectionSlots::Waiting> waiting)
        : slots(std::move(slots)), waiting(std::move(waiting)) {}
    Slot(Slot&& other) noexcept = default;
    Slot& operator=(Slot&&) = delete;
    ~Slot() {
        if (slots) slots->give_back(waiting);
    }
    std::shared_ptr<ConnectionSlots> slots;
    std::shared_ptr<ConnectionSlots::Waiting> waiting;
};

enum class ReadPart { Header, Whole };

// What a connection's read could not keep: the server's room for request bytes had no more.
const beast::error_code kNoRoom = asio::error::no_buffer_space;

// Parses what the buffer holds and reads more until the header (or the whole request) is in. The
// first wait for bytes is bounded by `first_wait`, every later one by `stall`, and a header by
// `head` from its first byte: a request that keeps arriving is cut only there, one that stops is
// (the wait is cancelled and the connection closed). `fits`, asked after every step, says whether
// the request's bytes still fit in the server's room; kNoRoom when they do not.
asio::awaitable<beast::error_code> read_request(Connection& connection, ReadBuffer& buffer,
                                                RequestReader& reader, ReadPart part, Duration first_wait,
                                                Duration stall, Duration head, const std::function<bool()>& fits) {
    reader.eager(part == ReadPart::Whole);
    const auto done = [&] { return part == ReadPart::Header ? reader.is_header_done() : reader.is_done(); };
    auto wait = first_wait;
    std::optional<TimePoint> head_deadline;
    if (part == ReadPart::Header && buffer.size() > 0) head_deadline = std::chrono::steady_clock::now() + head;
    while (!done()) {
        beast::error_code ec;
        if (buffer.size() > 0) {
            buffer.consume(reader.put(buffer.data(), ec));
            if (ec && ec != http::error::need_more) co_return ec;
            if (!fits()) co_return kNoRoom;
            if (!ec) continue;
        }
        const auto now = std::chrono::steady_clock::now();
        connection.limit_wait(head_deadline ? std::min(now + wait, *head_deadline) : now + wait);
        auto [read_ec, n] = co_await connection.socket.async_read_some(buffer.prepare(kReadChunk), kAwait);
        buffer.commit(n);
        if (!fits()) co_return kNoRoom;
        if (part == ReadPart::Header && !head_deadline && n > 0) head_deadline = now + head;
        if (read_ec == asio::error::eof) {
            if (!reader.got_some()) co_return http::error::end_of_stream;
            reader.put_eof(ec);
            co_return ec;
        }
        if (read_ec) co_return read_ec;
        wait = stall;
    }
    co_return beast::error_code{};
}

// A refusal that closes the connection: the answer, then what the caller still sends is read and
// dropped for a while, so that it sees the answer instead of a reset.
asio::awaitable<void> refuse(Connection& connection, const HttpResponse& answer, unsigned version) {
    const auto write_ec = co_await send_answer(connection, answer, version, false, false);
    if (!write_ec) co_await linger(connection);
}

asio::awaitable<void> serve_connection(tcp::socket socket, std::shared_ptr<const Router> router,
                                       ConnectionLimits limits, std::shared_ptr<platform::PeerGate> peers,
                                       std::shared_ptr<EndWatches> watches, std::shared_ptr<RequestBytes> room,
                                       Slot slot) {
    // Another user's process is closed before a byte of its request is read; the lookup is one
    // netlink round trip, so it runs here on the connection's strand rather than holding up accept.
    if (!peers->admits(socket.native_handle())) co_return;
    const auto strand = co_await asio::this_coro::executor;
    Connection connection(std::move(socket), strand);
    connection.buffered = HeldBytes(room);
    auto& stream = connection.socket;
    auto& slots = *slot.slots;
    auto& waiting = *slot.waiting;
    // However the connection ends, nothing closes it for room afterwards.
    struct ForgetClose {
        ConnectionSlots::Waiting& waiting;
        ~ForgetClose() { waiting.close = nullptr; }
    } forget_close{waiting};
    // Sends return at once with what the socket took; reads are asynchronous throughout.
    beast::error_code unused;
    stream.non_blocking(true, unused);
    ReadBuffer buffer;
    bool answered_one = false;
    while (true) {
        RequestReader reader;
        HeldBytes request_bytes(room);
        const auto fits = [&] {
            return connection.buffered.hold(buffer.size()) &&
                   request_bytes.hold(reader.head_bytes() + reader.request().body.capacity());
        };
        const auto first_wait = answered_one ? limits.keep_alive_idle : limits.request_stall;
        // Until its head is in, this connection may be closed to make room for another.
        waiting.close = [&connection] {
            beast::error_code ignored;
            connection.socket.cancel(ignored);
        };
        slots.begin_waiting(waiting);
        const auto header_ec = co_await read_request(connection, buffer, reader, ReadPart::Header, first_wait,
                                                     limits.request_stall, limits.head, fits);
        if (!slots.end_waiting(waiting)) break;
        if (header_ec == http::error::header_limit) {
            co_await refuse(connection, header_too_large(), 11);
            co_return;
        }
        if (header_ec == kNoRoom) {
            co_await refuse(connection, server_too_busy(), 11);
            co_return;
        }
        if (header_ec && header_ec.category() == http::make_error_code(http::error::bad_target).category() &&
            header_ec != http::error::end_of_stream) {
            // A request that is not HTTP/1.1 gets a plain 400 and the connection ends.
            static constexpr std::string_view kBadRequest =
                "HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
            (void)co_await send_all(connection, kBadRequest);
            break;
        }
        if (header_ec) break;
        reader.body_limit(kMaxBodyBytes);

        auto& request = reader.request();
        bool too_large = reader.content_length() && *reader.content_length() > kMaxBodyBytes;
        if (!too_large) {
            // A body of known length takes its room before a byte of it is read.
            if (reader.content_length() && !request_bytes.hold(reader.head_bytes() + *reader.content_length())) {
                co_await refuse(connection, server_too_busy(), request.version);
                co_return;
            }
            const auto expect = request.header("expect");
            if (expect && beast::iequals(*expect, "100-continue")) {
                static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
                if (co_await send_all(connection, kContinue)) break;
            }
            const auto body_ec = co_await read_request(connection, buffer, reader, ReadPart::Whole,
                                                       limits.request_stall, limits.request_stall, limits.head, fits);
            if (body_ec == kNoRoom) {
                co_await refuse(connection, server_too_busy(), request.version);
                co_return;
            }
            if (body_ec == http::error::body_limit) {
                too_large = true;
            } else if (body_ec) {
                break;
            }
        }

        request.body_too_large = too_large;
        if (too_large) request.body = BodyText();
        // The request keeps its room until it is gone, however its handling ends; what stays in the
        // buffer (sent behind it) is the connection's.
        (void)request_bytes.hold(reader.head_bytes() + request.body.capacity());
        request.held_bytes = std::make_shared<HeldBytes>(std::move(request_bytes));
        // Until it is answered, even when its handler lets go of it sooner.
        const auto held_until_answered = request.held_bytes;
        (void)connection.buffered.hold(buffer.size());
        const bool head = reader.head();
        const bool keep_alive = reader.keep_alive() && !too_large;
        const auto version = request.version;

        // A request being answered is never cut here: only its route's limit applies, and none
        // to the writing of its answer.
        connection.clock.clear();
        std::optional<EndWatch> watch;
        if (!too_large) watch.emplace(*watches, connection, buffer, strand);
        auto handling = router->handle(std::move(request), connection.clock);
        const auto answer = co_await std::move(handling);
        // Abandoned because its caller left: there is nobody to answer.
        if (watch && watch->stop()) break;
        if (co_await send_answer(connection, answer, version, head, keep_alive)) break;
        answered_one = true;
        if (too_large) {
            co_await linger(connection);
            co_return;
        }
        if (!keep_alive) break;
        // What a large request grew goes back before the next.
        if (buffer.capacity() > kKeptBufferBytes && buffer.size() <= kReadChunk) buffer.shrink_to_fit();
        if (connection.answer.capacity() > kKeptBufferBytes) std::string().swap(connection.answer);
    }
    beast::error_code ignored;
    stream.shutdown(tcp::socket::shutdown_send, ignored);
}

tl::expected<tcp::acceptor, beast::error_code> listen_on(const asio::any_io_executor& executor,
                                                         const tcp::endpoint& endpoint) {
    tcp::acceptor acceptor(executor);
    beast::error_code ec;
    acceptor.open(endpoint.protocol(), ec);
    if (!ec) acceptor.set_option(asio::socket_base::reuse_address(true), ec);
    if (!ec && endpoint.address().is_v6()) acceptor.set_option(asio::ip::v6_only(true), ec);
    if (!ec) acceptor.bind(endpoint, ec);
    if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
    if (ec) return tl::unexpected(ec);
    return acceptor;
}

bool skippable(const beast::error_code& ec) {
    return ec == asio::error::connection_aborted || ec == asio::error::connection_reset ||
           ec == asio::error::connection_refused;
}

}  // namespace

struct ServerLoad {
    std::shared_ptr<RequestBytes> room;
    std::shared_ptr<ConnectionSlots> slots;
};

std::shared_ptr<ServerLoad> make_server_load(const ServerBounds& bounds) {
    return std::make_shared<ServerLoad>(ServerLoad{std::make_shared<RequestBytes>(bounds.large_room, bounds.small_room),
                                                   std::make_shared<ConnectionSlots>(bounds.connections)});
}

std::uint64_t request_bytes_in_use(const ServerLoad& load) { return load.room->in_use(); }

std::chrono::steady_clock::duration head_limit() {
    static const auto limit = test_setting_or("TALV_TEST_HEAD_LIMIT_MS", std::chrono::seconds(30));
    return limit;
}

std::size_t connections_below_descriptor_limit() {
    const std::size_t limit = platform::open_file_limit();
    return limit - std::min(kKeptDescriptors, limit / 2);
}

ApiListener::ApiListener(tcp::acceptor acceptor) : m_acceptor(std::make_shared<tcp::acceptor>(std::move(acceptor))) {}

tl::expected<ApiListener, ListenFailure> ApiListener::bind(const asio::any_io_executor& executor, std::uint16_t port) {
    auto acceptor = listen_on(executor, tcp::endpoint(asio::ip::make_address_v4("127.0.0.1"), port));
    if (!acceptor) {
        auto cause = acceptor.error().message();
        return tl::unexpected(ListenFailure{fmt::format("绑定端口 {} 失败: {}", port, cause), cause});
    }
    return ApiListener(std::move(*acceptor));
}

tl::expected<std::optional<ApiListener>, ListenFailure> ApiListener::bind_ipv6_loopback(
    const asio::any_io_executor& executor, std::uint16_t port) {
    auto acceptor = listen_on(executor, tcp::endpoint(asio::ip::address_v6::loopback(), port));
    if (acceptor) return std::optional<ApiListener>(ApiListener(std::move(*acceptor)));
    const auto& ec = acceptor.error();
    namespace errc = boost::system::errc;
    if (ec == errc::address_family_not_supported || ec == errc::address_not_available ||
        ec == errc::protocol_not_supported) {
        return std::optional<ApiListener>();
    }
    return tl::unexpected(ListenFailure{fmt::format("绑定 [::1]:{} 失败: {}", port, ec.message()), ec.message()});
}

std::uint64_t end_watch_rests() { return end_watch_rest_count.load(); }

std::uint16_t ApiListener::port() const { return m_acceptor->local_endpoint().port(); }

asio::awaitable<std::string> ApiListener::serve(std::shared_ptr<const Router> router, ConnectionLimits limits,
                                                std::shared_ptr<platform::PeerGate> peers,
                                                std::shared_ptr<ServerLoad> load) {
    if (!peers) peers = std::make_shared<platform::PeerGate>(logging::logger("talv_client::api_server"));
    if (!load) load = make_server_load();
    auto acceptor = m_acceptor;
    asio::steady_timer pause(acceptor->get_executor());
    const auto watches = std::make_shared<EndWatches>(acceptor->get_executor());
    while (true) {
        // A connection is accepted only with a slot, which keeps them below the descriptor limit;
        // one that waits for a slot waits in the listen queue.
        auto [wait_ec] = co_await acceptor->async_wait(tcp::acceptor::wait_read, kAwait);
        if (wait_ec == asio::error::operation_aborted || wait_ec == asio::error::bad_descriptor) {
            co_return fmt::format("服务运行出错: {}", wait_ec.message());
        }
        co_await load->slots->take(pause);
        auto [ec, socket] = co_await acceptor->async_accept(kAwait);
        if (ec) load->slots->give_back(nullptr);
        if (ec == asio::error::operation_aborted || ec == asio::error::bad_descriptor) {
            co_return fmt::format("服务运行出错: {}", ec.message());
        }
        if (ec) {
            if (skippable(ec)) continue;
            logging::logger("talv_client::api_server")->error("accept error: {}", ec.message());
            pause.expires_after(std::chrono::seconds(1));
            co_await pause.async_wait(kAwait);
            continue;
        }
        socket.set_option(tcp::no_delay(true), ec);
        // What the connection hands itself (the next turn of its strand, a finished handler, a write
        // that completed at once) stays on the thread that runs it instead of waking another one.
        auto strand = asio::make_strand(asio::prefer(acceptor->get_executor(), asio::execution::relationship.continuation));
        Slot slot(load->slots, std::make_shared<ConnectionSlots::Waiting>(strand));
        asio::co_spawn(strand, serve_connection(std::move(socket), router, limits, peers, watches, load->room, std::move(slot)),
                       asio::detached);
    }
}

}  // namespace talv::api_server
