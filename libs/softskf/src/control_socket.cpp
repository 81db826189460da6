/*
 * Serves control commands over a Unix stream socket from a single thread. start prepares the
 * socket and an eventfd, and the constructor launches serve, which polls the eventfd, the listener
 * and every client. Each complete line a client sends goes through run_control, and its answer
 * returns as one line. The destructor writes to the eventfd to end the loop, joins the thread and
 * only then releases the descriptors and the file.
 */
#include "control_socket.hpp"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "control.hpp"

namespace softskf {

namespace {

// A command line longer than this closes its connection (a state carries files of up to 1 MiB each).
constexpr std::size_t kMaxLine = 64 * 1024 * 1024;

// One connection. serve closes the descriptor; pending keeps the bytes of a line whose newline has
// not arrived yet.
struct Client {
    int fd;
    std::string pending;
};

std::string system_error(std::string_view what) { return std::string(what) + ": " + std::strerror(errno); }

bool send_all(int fd, std::string_view text) {
    while (!text.empty()) {
        // A send may take only part of the text, hence the loop. MSG_NOSIGNAL turns a vanished
        // peer into an error instead of a SIGPIPE that could end the host process.
        const ssize_t sent = ::send(fd, text.data(), text.size(), MSG_NOSIGNAL);
        if (sent < 0 && errno == EINTR) continue;
        if (sent <= 0) return false;
        text.remove_prefix(static_cast<std::size_t>(sent));
    }
    return true;
}

// Reads what the client sent and answers every complete line; false when the connection is done.
bool serve_client(Client& client) {
    char chunk[65536];
    const ssize_t got = ::recv(client.fd, chunk, sizeof chunk, 0);
    if (got < 0 && errno == EINTR) return true;
    if (got <= 0) return false;
    client.pending.append(chunk, static_cast<std::size_t>(got));
    std::size_t start = 0;
    // If {"cmd":"status"}, a newline and {"cm have arrived, the newline is at 16, start becomes
    // 17, and the last four characters wait for the next read.
    for (std::size_t end; (end = client.pending.find('\n', start)) != std::string::npos; start = end + 1) {
        const std::string_view line(client.pending.data() + start, end - start);
        if (line.find_first_not_of(" \t\r") == std::string_view::npos) continue;
        if (!send_all(client.fd, run_control(line) + "\n")) return false;
    }
    client.pending.erase(0, start);
    // Complete lines are gone by now, so the limit measures only the unfinished one.
    return client.pending.size() <= kMaxLine;
}

}  // namespace

tl::expected<std::unique_ptr<ControlSocket>, std::string> ControlSocket::start(const std::filesystem::path& path) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const std::string text = path.string();
    // A path as long as sun_path is refused too, since the terminating NUL needs a byte.
    if (text.size() >= sizeof address.sun_path) return tl::unexpected("socket path too long: " + text);
    std::memcpy(address.sun_path, text.c_str(), text.size() + 1);

    struct stat existing{};
    // lstat looks at the path itself, so a symbolic link counts as another kind of file and is not
    // followed.
    if (::lstat(text.c_str(), &existing) == 0) {
        if (!S_ISSOCK(existing.st_mode)) return tl::unexpected("not a socket, left alone: " + text);
        ::unlink(text.c_str());
    }
    const int listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (listener < 0) return tl::unexpected(system_error("socket"));
    // The file takes the umask's mode at bind; no one can connect before listen, by which time it is 0600.
    if (::bind(listener, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
        ::chmod(text.c_str(), 0600) != 0 || ::listen(listener, 8) != 0) {
        // The text is built before the cleanup, because close may change errno.
        std::string error = system_error("bind " + text);
        ::close(listener);
        return tl::unexpected(std::move(error));
    }
    const int wake = ::eventfd(0, EFD_CLOEXEC);
    if (wake < 0) {
        std::string error = system_error("eventfd");
        ::close(listener);
        ::unlink(text.c_str());
        return tl::unexpected(std::move(error));
    }
    return std::unique_ptr<ControlSocket>(new ControlSocket(path, listener, wake));
}

// m_thread is declared last and so initialized last; serve finds the path and both descriptors
// already set.
ControlSocket::ControlSocket(std::filesystem::path path, int listener, int wake)
    : m_path(std::move(path)), m_listener(listener), m_wake(wake), m_thread([this] { serve(); }) {}

ControlSocket::~ControlSocket() {
    const std::uint64_t one = 1;
    [[maybe_unused]] const ssize_t written = ::write(m_wake, &one, sizeof one);
    // Closing comes after the join, or serve could poll descriptors that are closed or already
    // reused.
    m_thread.join();
    ::close(m_listener);
    ::close(m_wake);
    ::unlink(m_path.c_str());
}

void ControlSocket::serve() {
    std::vector<Client> clients;
    for (;;) {
        // Rebuilt every round: entry 0 is the eventfd, 1 the listener, and client i sits at i + 2.
        std::vector<pollfd> watched{{m_wake, POLLIN, 0}, {m_listener, POLLIN, 0}};
        for (const auto& client : clients) watched.push_back({client.fd, POLLIN, 0});
        if (::poll(watched.data(), watched.size(), -1) < 0) {
            if (errno == EINTR) continue;
            break;
        }
        if (watched[0].revents != 0) break;
        // Going backwards, an erase shifts only clients already handled, so i + 2 still matches
        // the rest. New clients are accepted after this loop because they have no entry in watched
        // yet.
        for (std::size_t i = clients.size(); i-- > 0;) {
            if (watched[i + 2].revents == 0) continue;
            if (!serve_client(clients[i])) {
                ::close(clients[i].fd);
                clients.erase(clients.begin() + static_cast<std::ptrdiff_t>(i));
            }
        }
        if (watched[1].revents & POLLIN) {
            const int fd = ::accept4(m_listener, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd >= 0) {
                // A client that stops reading cannot hold the thread (and with it the unload) for long.
                const timeval limit{2, 0};
                ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
                clients.push_back(Client{fd, {}});
            }
        }
    }
    for (const auto& client : clients) ::close(client.fd);
}

}  // namespace softskf
