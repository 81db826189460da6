// One lookup of a connection's peer owner, as both servers make it for each accepted connection,
// with no other connection open and with 4,000 more (8,000 sockets besides the listener): the
// kernel finds the socket by its four-tuple, so the second costs what the first does. Where the
// socket diagnostics are refused, the lookup reads the TCP tables row by row: that one grows with
// the machine's sockets.

#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <vector>

#include <platform/peer_owner.hpp>

namespace {

struct LoopbackPairs {
    explicit LoopbackPairs(int count) {
        listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t size = sizeof address;
        ::bind(listener, reinterpret_cast<sockaddr*>(&address), size);
        ::listen(listener, 4096);
        ::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &size);
        for (int i = 0; i < count; ++i) {
            const int client = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
            if (::connect(client, reinterpret_cast<sockaddr*>(&address), size) != 0) break;
            fds.push_back(client);
            fds.push_back(::accept(listener, nullptr, nullptr));
        }
    }
    // Reset, not closed in order: the TIME_WAIT rows an orderly close leaves would stay in the
    // tables for a minute and be read by every later lookup through them.
    ~LoopbackPairs() {
        const linger reset{1, 0};
        for (const int fd : fds) {
            ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
            ::close(fd);
        }
        ::close(listener);
    }
    int listener = -1;
    std::vector<int> fds;  // client, accepted, client, accepted, ...
};

void BM_peer_owner(benchmark::State& state, platform::PeerOwnerWay way) {
    LoopbackPairs pairs(static_cast<int>(state.range(0)) + 1);
    if (pairs.fds.size() < 2 * static_cast<std::size_t>(state.range(0) + 1)) {
        state.SkipWithError("could not open the connections");
        return;
    }
    const int accepted = pairs.fds[1];
    for (auto _ : state) {
        auto owner = platform::peer_owner(accepted, way);
        if (!owner) {
            state.SkipWithError(owner.error().message.c_str());
            break;
        }
        benchmark::DoNotOptimize(*owner);
    }
    state.SetItemsProcessed(state.iterations());
}

BENCHMARK_CAPTURE(BM_peer_owner, diag, platform::PeerOwnerWay::SocketDiag)
    ->Name("peer_owner_lookup")
    ->ArgName("other_connections")
    ->Arg(0)
    ->Arg(4000)
    ->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_peer_owner, tables, platform::PeerOwnerWay::TcpTable)
    ->Name("peer_owner_lookup_tables")
    ->ArgName("other_connections")
    ->Arg(0)
    ->Arg(4000)
    ->Unit(benchmark::kMicrosecond);

}  // namespace
