#include "platform/peer_owner.hpp"

#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/time.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <utility>

#include <fmt/format.h>

#include "platform/tcp_table.hpp"

namespace platform {
namespace {

// IPv4 ends (and IPv4-mapped ones) are asked as IPv4: the kernel's IPv4 lookup finds a socket of
// either family that carries them, and then reports its ends in that socket's own form.
bool is_ipv4(const TcpEnd& end) {
    constexpr std::uint8_t kMappedPrefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
    return std::memcmp(end.address.data(), kMappedPrefix, sizeof kMappedPrefix) == 0;
}

tl::expected<std::pair<TcpEnd, TcpEnd>, PeerOwnerError> ends_of(const sockaddr_storage& local,
                                                                const sockaddr_storage& remote) {
    const auto local_end = tcp_end_of(local);
    const auto remote_end = tcp_end_of(remote);
    if (!local_end || !remote_end) {
        return tl::unexpected(PeerOwnerError{PeerOwnerErrorKind::BadAddress, "不是 IPv4/IPv6 的 TCP 连接"});
    }
    if (is_ipv4(*local_end) != is_ipv4(*remote_end)) {
        return tl::unexpected(PeerOwnerError{PeerOwnerErrorKind::BadAddress, "连接两端的地址族不同"});
    }
    return std::pair{*local_end, *remote_end};
}

// inet_diag's address words (network order) as an end's 16 bytes.
TcpEnd end_from_diag(std::uint8_t family, const std::uint32_t (&words)[4], std::uint16_t port) {
    TcpEnd end;
    end.port = ntohs(port);
    if (family == AF_INET) {
        end.address[10] = 0xff;
        end.address[11] = 0xff;
        std::memcpy(end.address.data() + 12, words, 4);
    } else {
        std::memcpy(end.address.data(), words, 16);
    }
    return end;
}

void end_to_diag(const TcpEnd& end, std::uint32_t (&words)[4], std::uint16_t& port) {
    port = htons(end.port);
    std::memset(words, 0, sizeof words);
    if (is_ipv4(end)) {
        std::memcpy(words, end.address.data() + 12, 4);
    } else {
        std::memcpy(words, end.address.data(), 16);
    }
}

// The kernel matches a socket bound to a device only when the query names that device. Every
// loopback connection runs over lo, and naming it still matches the sockets bound to none.
unsigned loopback_index() {
    static const unsigned index = ::if_nametoindex("lo");
    return index;
}

const PeerOwnerError kNotFound{PeerOwnerErrorKind::NotFound, "未找到该连接的对端 socket"};
const PeerOwnerError kUnowned{PeerOwnerErrorKind::Unowned, "对端 socket 已关闭，无进程持有"};

class DiagSocket {
public:
    ~DiagSocket() { reset(); }
    int get() const { return m_fd; }
    void reset() {
        if (m_fd >= 0) ::close(m_fd);
        m_fd = -1;
    }
    tl::expected<void, PeerOwnerError> open() {
        if (m_fd >= 0) return {};
        m_fd = ::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG);
        if (m_fd < 0) return tl::unexpected(unavailable("socket", errno));
        // The kernel answers while the request is being sent; the limit only keeps a kernel that
        // never answers from holding the caller.
        const timeval limit{1, 0};
        ::setsockopt(m_fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
        return {};
    }
    static PeerOwnerError unavailable(const char* step, int code) {
        return PeerOwnerError{PeerOwnerErrorKind::Unavailable,
                              fmt::format("socket 诊断接口不可用（{}）: {}", step, std::strerror(code))};
    }

private:
    int m_fd = -1;
};

struct Query {
    nlmsghdr header;
    inet_diag_req_v2 request;
};

tl::expected<std::uint32_t, PeerOwnerError> ask(DiagSocket& diag, std::uint32_t sequence, const TcpEnd& local, const TcpEnd& remote) {
    Query query{};
    query.header.nlmsg_len = sizeof query;
    query.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
    query.header.nlmsg_flags = NLM_F_REQUEST;
    query.header.nlmsg_seq = sequence;
    query.request.sdiag_family = is_ipv4(local) ? AF_INET : AF_INET6;
    query.request.sdiag_protocol = IPPROTO_TCP;
    query.request.idiag_states = ~0u;
    auto& id = query.request.id;
    end_to_diag(local, id.idiag_src, id.idiag_sport);
    end_to_diag(remote, id.idiag_dst, id.idiag_dport);
    id.idiag_if = loopback_index();
    id.idiag_cookie[0] = INET_DIAG_NOCOOKIE;
    id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;

    sockaddr_nl kernel{};
    kernel.nl_family = AF_NETLINK;
    if (::sendto(diag.get(), &query, sizeof query, 0, reinterpret_cast<const sockaddr*>(&kernel), sizeof kernel) < 0) {
        return tl::unexpected(DiagSocket::unavailable("sendto", errno));
    }
    alignas(nlmsghdr) std::array<char, 8192> buffer;
    while (true) {
        const auto received = ::recv(diag.get(), buffer.data(), buffer.size(), 0);
        if (received < 0) {
            if (errno == EINTR) continue;
            return tl::unexpected(DiagSocket::unavailable("recv", errno));
        }
        auto left = static_cast<int>(received);
        for (auto* message = reinterpret_cast<const nlmsghdr*>(buffer.data()); NLMSG_OK(message, left);
             message = NLMSG_NEXT(message, left)) {
            // An answer left over from an earlier request that gave up is passed by.
            if (message->nlmsg_seq != sequence) continue;
            if (message->nlmsg_type == NLMSG_ERROR) {
                const auto* failure = static_cast<const nlmsgerr*>(NLMSG_DATA(message));
                if (failure->error == -ENOENT) return tl::unexpected(kNotFound);
                return tl::unexpected(DiagSocket::unavailable("inet_diag", -failure->error));
            }
            if (message->nlmsg_type != SOCK_DIAG_BY_FAMILY || message->nlmsg_len < NLMSG_LENGTH(sizeof(inet_diag_msg))) {
                return tl::unexpected(PeerOwnerError{PeerOwnerErrorKind::Unavailable, "socket 诊断接口的回答无法识别"});
            }
            const auto* found = static_cast<const inet_diag_msg*>(NLMSG_DATA(message));
            // With no connection of these ends the kernel answers with a listener on the local
            // end's port: that is not the socket asked for. An IPv6 socket carrying an IPv4
            // connection reports its ends IPv4-mapped, which name the same ends.
            if (end_from_diag(found->idiag_family, found->id.idiag_src, found->id.idiag_sport) != local ||
                end_from_diag(found->idiag_family, found->id.idiag_dst, found->id.idiag_dport) != remote) {
                return tl::unexpected(kNotFound);
            }
            // A socket no process holds (closed, or in TIME_WAIT, which the kernel reports as uid 0)
            // has no inode: its uid says nothing of who sent what it carries.
            if (found->idiag_inode == 0) return tl::unexpected(kUnowned);
            return found->idiag_uid;
        }
    }
}

tl::expected<std::uint32_t, PeerOwnerError> ask_diag(const TcpEnd& local, const TcpEnd& remote) {
    // One socket per thread, opened on first use: a lookup is then one send and one receive.
    thread_local DiagSocket diag;
    thread_local std::uint32_t sequence = 0;
    if (auto opened = diag.open(); !opened) return tl::unexpected(opened.error());
    auto owner = ask(diag, ++sequence, local, remote);
    // A socket that failed to carry a request may hold a half-read answer: the next lookup starts afresh.
    if (!owner && owner.error().kind == PeerOwnerErrorKind::Unavailable) diag.reset();
    return owner;
}

tl::expected<std::uint32_t, PeerOwnerError> ask_tables(const TcpEnd& local, const TcpEnd& remote) {
    auto found = find_tcp_socket(local, remote);
    if (!found) {
        return tl::unexpected(
            PeerOwnerError{PeerOwnerErrorKind::Unavailable, fmt::format("无法读取 TCP 表: {}", found.error())});
    }
    if (!*found) return tl::unexpected(kNotFound);
    // As with the diagnostics: a row no process holds says nothing of who sent what it carries.
    if ((*found)->inode == 0) return tl::unexpected(kUnowned);
    return (*found)->uid;
}

tl::expected<std::uint32_t, PeerOwnerError> owner_of(const TcpEnd& local, const TcpEnd& remote, PeerOwnerWay way) {
    if (way == PeerOwnerWay::TcpTable) return ask_tables(local, remote);
    auto owner = ask_diag(local, remote);
    if (owner || owner.error().kind != PeerOwnerErrorKind::Unavailable) return owner;
    // The tables hold the same truth, only slower to read: a diagnostics socket that fails to
    // answer this once does not turn the user's own connection away.
    auto read = ask_tables(local, remote);
    if (read || read.error().kind != PeerOwnerErrorKind::Unavailable) return read;
    return owner;
}

tl::expected<std::pair<TcpEnd, TcpEnd>, PeerOwnerError> peer_ends(int fd) {
    sockaddr_storage local{};
    sockaddr_storage remote{};
    socklen_t local_size = sizeof local;
    socklen_t remote_size = sizeof remote;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &local_size) != 0) {
        return tl::unexpected(PeerOwnerError{PeerOwnerErrorKind::BadAddress, fmt::format("getsockname: {}", std::strerror(errno))});
    }
    if (::getpeername(fd, reinterpret_cast<sockaddr*>(&remote), &remote_size) != 0) {
        if (errno == ENOTCONN) return tl::unexpected(PeerOwnerError{PeerOwnerErrorKind::NotFound, "连接已断开"});
        return tl::unexpected(PeerOwnerError{PeerOwnerErrorKind::BadAddress, fmt::format("getpeername: {}", std::strerror(errno))});
    }
    // The peer's socket has the ends the other way round.
    return ends_of(remote, local);
}

// A connected loopback pair of this process's own: the accepted end, whose peer is the client end.
class OwnPair {
public:
    OwnPair() {
        m_listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t size = sizeof address;
        if (m_listener < 0 || ::bind(m_listener, reinterpret_cast<sockaddr*>(&address), size) != 0 ||
            ::listen(m_listener, 1) != 0 ||
            ::getsockname(m_listener, reinterpret_cast<sockaddr*>(&address), &size) != 0) {
            m_failure = std::strerror(errno);
            return;
        }
        m_client = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (m_client < 0 || ::connect(m_client, reinterpret_cast<sockaddr*>(&address), size) != 0) {
            m_failure = std::strerror(errno);
            return;
        }
        m_accepted = ::accept4(m_listener, nullptr, nullptr, SOCK_CLOEXEC);
        if (m_accepted < 0) m_failure = std::strerror(errno);
    }
    ~OwnPair() {
        for (const int fd : {m_accepted, m_client, m_listener}) {
            if (fd >= 0) ::close(fd);
        }
    }
    OwnPair(const OwnPair&) = delete;
    OwnPair& operator=(const OwnPair&) = delete;

    int accepted() const { return m_accepted; }
    const std::string& failure() const { return m_failure; }

private:
    int m_listener = -1;
    int m_client = -1;
    int m_accepted = -1;
    std::string m_failure;
};

// Why `owner` is not this process's user, or nothing when it is.
std::optional<std::string> failure_of(const tl::expected<std::uint32_t, PeerOwnerError>& owner) {
    if (!owner) return owner.error().message;
    if (*owner != ::geteuid()) return fmt::format("本进程自己的连接被认作 uid={}", *owner);
    return std::nullopt;
}

}  // namespace

tl::expected<std::uint32_t, PeerOwnerError> tcp_socket_owner(const sockaddr_storage& local,
                                                            const sockaddr_storage& remote, PeerOwnerWay way) {
    auto ends = ends_of(local, remote);
    if (!ends) return tl::unexpected(ends.error());
    return owner_of(ends->first, ends->second, way);
}

tl::expected<std::uint32_t, PeerOwnerError> peer_owner(int fd, PeerOwnerWay way) {
    auto ends = peer_ends(fd);
    if (!ends) return tl::unexpected(ends.error());
    return owner_of(ends->first, ends->second, way);
}

PeerOwnerWays probe_peer_owner_ways() {
    PeerOwnerWays ways;
    OwnPair pair;
    if (!pair.failure().empty()) {
        ways.diag_failure = ways.table_failure = fmt::format("无法建立本机回环连接: {}", pair.failure());
        return ways;
    }
    auto ends = peer_ends(pair.accepted());
    if (!ends) {
        ways.diag_failure = ways.table_failure = ends.error().message;
        return ways;
    }
    if (auto failure = failure_of(ask_diag(ends->first, ends->second))) {
        ways.diag_failure = *failure;
    } else {
        ways.way = PeerOwnerWay::SocketDiag;
        return ways;
    }
    if (auto failure = failure_of(ask_tables(ends->first, ends->second))) {
        ways.table_failure = *failure;
    } else {
        ways.way = PeerOwnerWay::TcpTable;
    }
    return ways;
}

}  // namespace platform
