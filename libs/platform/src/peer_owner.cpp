#include "platform/peer_owner.hpp"

#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <sys/time.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>

#include <fmt/format.h>

namespace platform {
namespace {

// One end of a socket as inet_diag names it: the family, the address (4 or 16 bytes in the first
// words, network order) and the port in network order.
struct End {
    int family = AF_UNSPEC;
    std::array<std::uint32_t, 4> address{};
    std::uint16_t port = 0;
};

tl::expected<End, PeerOwnerError> end_of(const sockaddr_storage& storage) {
    End end;
    if (storage.ss_family == AF_INET) {
        const auto& v4 = reinterpret_cast<const sockaddr_in&>(storage);
        end.family = AF_INET;
        end.address[0] = v4.sin_addr.s_addr;
        end.port = v4.sin_port;
        return end;
    }
    if (storage.ss_family == AF_INET6) {
        const auto& v6 = reinterpret_cast<const sockaddr_in6&>(storage);
        end.port = v6.sin6_port;
        // A dual-stack listener's IPv4 peer sits in the kernel's IPv4 table.
        if (IN6_IS_ADDR_V4MAPPED(&v6.sin6_addr)) {
            end.family = AF_INET;
            std::memcpy(end.address.data(), v6.sin6_addr.s6_addr + 12, 4);
        } else {
            end.family = AF_INET6;
            std::memcpy(end.address.data(), v6.sin6_addr.s6_addr, 16);
        }
        return end;
    }
    return tl::unexpected(PeerOwnerError{PeerOwnerErrorKind::BadAddress, "不是 IPv4/IPv6 的 TCP 连接"});
}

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

tl::expected<std::uint32_t, PeerOwnerError> ask(DiagSocket& diag, std::uint32_t sequence, const End& local, const End& remote) {
    Query query{};
    query.header.nlmsg_len = sizeof query;
    query.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
    query.header.nlmsg_flags = NLM_F_REQUEST;
    query.header.nlmsg_seq = sequence;
    query.request.sdiag_family = static_cast<std::uint8_t>(local.family);
    query.request.sdiag_protocol = IPPROTO_TCP;
    query.request.idiag_states = ~0u;
    auto& id = query.request.id;
    id.idiag_sport = local.port;
    id.idiag_dport = remote.port;
    std::memcpy(id.idiag_src, local.address.data(), sizeof id.idiag_src);
    std::memcpy(id.idiag_dst, remote.address.data(), sizeof id.idiag_dst);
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
                if (failure->error == -ENOENT) {
                    return tl::unexpected(PeerOwnerError{PeerOwnerErrorKind::NotFound, "未找到该连接的对端 socket"});
                }
                return tl::unexpected(DiagSocket::unavailable("inet_diag", -failure->error));
            }
            if (message->nlmsg_type != SOCK_DIAG_BY_FAMILY || message->nlmsg_len < NLMSG_LENGTH(sizeof(inet_diag_msg))) {
                return tl::unexpected(PeerOwnerError{PeerOwnerErrorKind::Unavailable, "socket 诊断接口的回答无法识别"});
            }
            const auto* found = static_cast<const inet_diag_msg*>(NLMSG_DATA(message));
            // With no connection of these ends the kernel answers with a listener on the local
            // end's port: that is not the socket asked for.
            if (found->id.idiag_sport != id.idiag_sport || found->id.idiag_dport != id.idiag_dport ||
                std::memcmp(found->id.idiag_src, id.idiag_src, sizeof id.idiag_src) != 0 ||
                std::memcmp(found->id.idiag_dst, id.idiag_dst, sizeof id.idiag_dst) != 0) {
                return tl::unexpected(PeerOwnerError{PeerOwnerErrorKind::NotFound, "未找到该连接的对端 socket"});
            }
            // A socket no process holds (closed, or in TIME_WAIT, which the kernel reports as uid 0)
            // has no inode: its uid says nothing of who sent what it carries.
            if (found->idiag_inode == 0) {
                return tl::unexpected(PeerOwnerError{PeerOwnerErrorKind::Unowned, "对端 socket 已关闭，无进程持有"});
            }
            return found->idiag_uid;
        }
    }
}

}  // namespace

tl::expected<std::uint32_t, PeerOwnerError> tcp_socket_owner(const sockaddr_storage& local, const sockaddr_storage& remote) {
    auto local_end = end_of(local);
    if (!local_end) return tl::unexpected(local_end.error());
    auto remote_end = end_of(remote);
    if (!remote_end) return tl::unexpected(remote_end.error());
    if (local_end->family != remote_end->family) {
        return tl::unexpected(PeerOwnerError{PeerOwnerErrorKind::BadAddress, "连接两端的地址族不同"});
    }
    // One socket per thread, opened on first use: a lookup is then one send and one receive.
    thread_local DiagSocket diag;
    thread_local std::uint32_t sequence = 0;
    if (auto opened = diag.open(); !opened) return tl::unexpected(opened.error());
    auto owner = ask(diag, ++sequence, *local_end, *remote_end);
    // A socket that failed to carry a request may hold a half-read answer: the next lookup starts afresh.
    if (!owner && owner.error().kind == PeerOwnerErrorKind::Unavailable) diag.reset();
    return owner;
}

tl::expected<std::uint32_t, PeerOwnerError> peer_owner(int fd) {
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
    return tcp_socket_owner(remote, local);
}

}  // namespace platform
