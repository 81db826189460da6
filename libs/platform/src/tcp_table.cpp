/*
 * Parses the kernel's TCP tables under /proc/net and tells which sockets sit on a local port, or
 * who owns the one socket with a given pair of ends. Both lookups go through for_each_line, which
 * reads a table whole, splits it into lines and hands each parsed line to a callback. The port
 * lookup then walks the descriptors under /proc to turn socket inodes into process ids, while the
 * lookup by ends stops at the user id and inode. Addresses are compared as 16 bytes in network
 * order with IPv4 in mapped form, so text from the tables and a sockaddr meet in the same shape.
 */
#include "platform/tcp_table.hpp"

#include <fcntl.h>
#include <netinet/in.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <filesystem>
#include <map>
#include <system_error>
#include <utility>

namespace platform {
namespace {

// A table row before its owners are known; the inode is the key that later joins it to process
// ids.
struct RawRow {
    std::uint16_t port;
    TcpState state;
    std::uint32_t uid;
    std::uint64_t inode;
};

TcpState state_of(unsigned code) {
    // The kernel's numbering (include/net/tcp_states.h).
    switch (code) {
        case 0x01: return TcpState::Established;
        case 0x02: return TcpState::SynSent;
        case 0x03: return TcpState::SynReceived;
        case 0x04: return TcpState::FinWait1;
        case 0x05: return TcpState::FinWait2;
        case 0x06: return TcpState::TimeWait;
        case 0x07: return TcpState::Closed;
        case 0x08: return TcpState::CloseWait;
        case 0x09: return TcpState::LastAck;
        case 0x0A: return TcpState::Listen;
        case 0x0B: return TcpState::Closing;
        default: return TcpState::Other;
    }
}

// A descriptor closed on every way out.
struct OpenFile {
    explicit OpenFile(int fd) : fd(fd) {}
    ~OpenFile() {
        if (fd >= 0) ::close(fd);
    }
    OpenFile(const OpenFile&) = delete;
    OpenFile& operator=(const OpenFile&) = delete;
    int fd;
};

// The whole text of a table; none (no error) for a missing optional one.
tl::expected<std::optional<std::string>, std::string> read_whole(const char* path, bool required) {
    const OpenFile file(::open(path, O_RDONLY | O_CLOEXEC));
    if (file.fd < 0) {
        if (!required && errno == ENOENT) return std::nullopt;
        return tl::unexpected(std::string(path) + ": " + std::strerror(errno));
    }
    // Files under /proc report no useful size, so the text is gathered until a read returns 0.
    std::string text;
    std::array<char, 64 * 1024> chunk;
    while (true) {
        const auto got = ::read(file.fd, chunk.data(), chunk.size());
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) return tl::unexpected(std::string(path) + ": " + std::strerror(errno));
        if (got == 0) break;
        text.append(chunk.data(), static_cast<std::size_t>(got));
    }
    return text;
}

// Succeeds only if the whole text is one number that fits Number: empty text, trailing characters
// and overflow all fail. In base 16, "0A" gives 10.
template <typename Number>
bool parse_number(std::string_view text, int base, Number& out) {
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out, base);
    return ec == std::errc{} && end == text.data() + text.size();
}

// "HEXADDR:HEXPORT": the address as the kernel prints it, 32-bit words in the machine's order (8
// digits for IPv4, 32 for IPv6), into its 16-byte form.
bool parse_end(std::string_view text, TcpEnd& end) {
    // The port is hex of its plain value, so "0100007F:1F90" yields port 8080.
    const auto colon = text.find(':');
    if (colon == std::string_view::npos || !parse_number(text.substr(colon + 1), 16, end.port)) return false;
    const auto hex = text.substr(0, colon);
    if (hex.size() != 8 && hex.size() != 32) return false;
    std::array<std::uint32_t, 4> words{0, 0, 0, 0};
    std::size_t first = 0;
    if (hex.size() == 8) {
        // An IPv4 row: its mapped form, ::ffff:a.b.c.d.
        const std::uint8_t mapped[4] = {0, 0, 0xff, 0xff};
        // Word 2 covers address bytes 8 to 11, so bytes 10 and 11 become ff; the single IPv4 word
        // then goes into word 3.
        std::memcpy(&words[2], mapped, 4);
        first = 3;
    }
    for (std::size_t i = 0; i * 8 < hex.size(); ++i) {
        if (!parse_number(hex.substr(i * 8, 8), 16, words[first + i])) return false;
    }
    // Copying the words in machine order restores network order: on a little-endian machine
    // "0100007F" becomes the bytes 7F 00 00 01, which is 127.0.0.1.
    std::memcpy(end.address.data(), words.data(), end.address.size());
    return true;
}

// One line of a table: "sl local_address rem_address st tx:rx tr:when retrnsmt uid timeout inode ...".
struct Line {
    TcpEnd local;
    TcpEnd remote;
    unsigned state = 0;
    std::uint32_t uid = 0;
    std::uint64_t inode = 0;
};

std::optional<Line> parse_line(std::string_view text) {
    std::array<std::string_view, 10> fields;
    std::size_t count = 0;
    // Runs of spaces count as one separator, and splitting stops after the tenth field, so later
    // columns are ignored.
    for (std::size_t at = 0; count < fields.size();) {
        at = text.find_first_not_of(' ', at);
        if (at == std::string_view::npos) break;
        const auto stop = std::min(text.find(' ', at), text.size());
        fields[count++] = text.substr(at, stop - at);
        at = stop;
    }
    Line line;
    if (count < fields.size() || !parse_end(fields[1], line.local) || !parse_end(fields[2], line.remote) ||
        !parse_number(fields[3], 16, line.state) || !parse_number(fields[7], 10, line.uid) ||
        !parse_number(fields[9], 10, line.inode)) {
        return std::nullopt;
    }
    return line;
}

// Every row of both tables, IPv4 first, handed to `visit`; a line that does not read is passed by.
template <typename Visit>
tl::expected<void, std::string> for_each_line(Visit&& visit) {
    // A failure on the second table comes after `visit` has seen the rows of the first, so callers
    // must drop what they gathered when an error is returned.
    for (const auto& [path, required] : {std::pair{"/proc/net/tcp", true}, std::pair{"/proc/net/tcp6", false}}) {
        auto text = read_whole(path, required);
        if (!text) return tl::unexpected(text.error());
        if (!*text) continue;
        std::string_view rest = **text;
        rest.remove_prefix(std::min(rest.find('\n'), rest.size()));  // header
        // Each pass starts on a newline, which is dropped first. The newline ending the last row
        // therefore yields one empty line, which parse_line rejects.
        while (!rest.empty()) {
            rest.remove_prefix(1);
            const auto stop = std::min(rest.find('\n'), rest.size());
            if (auto line = parse_line(rest.substr(0, stop))) visit(*line);
            rest.remove_prefix(stop);
        }
    }
    return {};
}

// Socket inode to the ids of the processes holding it, for the inodes asked about.
std::map<std::uint64_t, std::vector<std::uint32_t>> owners_of(const std::vector<RawRow>& rows) {
    std::map<std::uint64_t, std::vector<std::uint32_t>> owners;
    for (const auto& row : rows) {
        // Inode 0 names no socket, as in rows in TIME_WAIT, so it gets no entry and such rows keep
        // an empty owner list.
        if (row.inode != 0) owners.emplace(row.inode, std::vector<std::uint32_t>{});
    }
    // Without an inode to look for, the costly walk over every process is skipped.
    if (owners.empty()) return owners;
    std::error_code ec;
    for (const auto& process : std::filesystem::directory_iterator("/proc", ec)) {
        const std::string name = process.path().filename().string();
        if (name.empty() || !std::all_of(name.begin(), name.end(), [](char c) { return c >= '0' && c <= '9'; })) {
            continue;
        }
        std::uint32_t pid = 0;
        try {
            pid = static_cast<std::uint32_t>(std::stoul(name));
        } catch (const std::exception&) {
            continue;
        }
        std::error_code fd_ec;
        // A process that has ended, or whose descriptors we may not list, gives an empty walk
        // here, so its sockets can end up without an owner id.
        for (const auto& fd : std::filesystem::directory_iterator(process.path() / "fd", fd_ec)) {
            std::error_code link_ec;
            const std::string target = std::filesystem::read_symlink(fd.path(), link_ec).string();
            if (link_ec || target.rfind("socket:[", 0) != 0) continue;
            std::uint64_t inode = 0;
            try {
                // The prefix is 8 characters long; for "socket:[12345]" the parse gets "12345]"
                // and stops at the bracket.
                inode = std::stoull(target.substr(8));
            } catch (const std::exception&) {
                continue;
            }
            auto it = owners.find(inode);
            // A process may hold one socket through several descriptors, yet its id is listed
            // once.
            if (it != owners.end() && std::find(it->second.begin(), it->second.end(), pid) == it->second.end()) {
                it->second.push_back(pid);
            }
        }
    }
    return owners;
}

}  // namespace

tl::expected<std::vector<TcpSocketRow>, std::string> read_tcp_table(std::optional<std::uint16_t> only_port) {
    std::vector<RawRow> raw;
    auto read = for_each_line([&](const Line& line) {
        // Filtering here also narrows the later search for owners to the inodes of this port.
        if (only_port && line.local.port != *only_port) return;
        raw.push_back(RawRow{line.local.port, state_of(line.state), line.uid, line.inode});
    });
    if (!read) return tl::unexpected(read.error());
    auto owners = owners_of(raw);
    std::vector<TcpSocketRow> rows;
    rows.reserve(raw.size());
    for (const auto& r : raw) {
        TcpSocketRow row{r.port, r.state, {}, r.uid, r.inode};
        // A socket closed between the table read and the walk has no holder left, so an empty list
        // means none was found, not that none existed.
        if (auto it = owners.find(r.inode); it != owners.end()) row.owner_pids = it->second;
        rows.push_back(std::move(row));
    }
    return rows;
}

// Builds the same form as parse_end, with the port in host order, so the result can be matched
// against table rows. Families other than IPv4 and IPv6 give nothing.
std::optional<TcpEnd> tcp_end_of(const sockaddr_storage& address) {
    TcpEnd end;
    if (address.ss_family == AF_INET) {
        const auto& v4 = reinterpret_cast<const sockaddr_in&>(address);
        end.address[10] = 0xff;
        end.address[11] = 0xff;
        std::memcpy(end.address.data() + 12, &v4.sin_addr, 4);
        end.port = ntohs(v4.sin_port);
        return end;
    }
    if (address.ss_family == AF_INET6) {
        const auto& v6 = reinterpret_cast<const sockaddr_in6&>(address);
        std::memcpy(end.address.data(), &v6.sin6_addr, 16);
        end.port = ntohs(v6.sin6_port);
        return end;
    }
    return std::nullopt;
}

// The ends are as the wanted socket sees them: on a loopback connection the peer's row has them
// swapped. No matching row is an empty result, not an error.
tl::expected<std::optional<TcpSocketOwner>, std::string> find_tcp_socket(const TcpEnd& local, const TcpEnd& remote) {
    std::optional<TcpSocketOwner> found;
    auto read = for_each_line([&](const Line& line) {
        if (line.local != local || line.remote != remote) return;
        // The first match with a real inode wins: matches with inodes 0, 51 and 60 give 51. A
        // match with inode 0 stands only if nothing better follows.
        if (!found || found->inode == 0) found = TcpSocketOwner{line.uid, line.inode};
    });
    if (!read) return tl::unexpected(read.error());
    return found;
}

}  // namespace platform
