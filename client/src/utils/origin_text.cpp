#include "utils/origin_text.hpp"

#include <libpsl.h>
#include <sys/stat.h>

#include <algorithm>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "logging/log.hpp"
#include "utils/display_text.hpp"

namespace talv::utils {
namespace {

bool is_ascii_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_ascii_digit(char c) { return c >= '0' && c <= '9'; }
bool is_hex_digit(char c) { return is_ascii_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
bool all_of(std::string_view text, bool (*test)(char)) { return std::all_of(text.begin(), text.end(), test); }

// Longer than any scheme a browser sends ("chrome-extension", "moz-extension").
constexpr std::size_t kLongestScheme = 64;

bool valid_scheme(std::string_view scheme) {
    if (scheme.empty() || !is_ascii_alpha(scheme.front())) return false;
    return all_of(scheme, [](char c) { return is_ascii_alpha(c) || is_ascii_digit(c) || c == '+' || c == '-' || c == '.'; });
}

// Printable ASCII without the characters that would end an authority or hide a host behind
// user information.
bool valid_authority(std::string_view text) {
    return all_of(text, [](char c) {
        return c > 0x20 && c < 0x7F && c != '/' && c != '?' && c != '#' && c != '@' && c != '\\';
    });
}

// A host (without its last dot) whose last label is a number is an IPv4 address, as a URL parser
// reads it.
bool is_ipv4(std::string_view host) {
    const auto dot = host.rfind('.');
    const auto last = dot == std::string_view::npos ? host : host.substr(dot + 1);
    if (last.empty()) return false;
    if (all_of(last, is_ascii_digit)) return true;
    return last.size() > 2 && last[0] == '0' && (last[1] == 'x' || last[1] == 'X') && all_of(last.substr(2), is_hex_digit);
}

// Whether `host` (without its last dot) can be a DNS name: at most 253 characters in labels of 1
// to 63. A longer one is a text some local program made up, shown as a host of no DNS name.
bool fits_dns(std::string_view host) {
    if (host.empty() || host.size() > 253) return false;
    std::size_t label = 0;
    for (const char c : host) {
        if (c != '.') {
            if (++label > 63) return false;
        } else if (std::exchange(label, 0) == 0) {
            return false;
        }
    }
    return label > 0;
}

// Schemes and hosts compare without regard to ASCII case.
std::string ascii_lower(std::string_view text) {
    std::string lower(text);
    std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) {
        return static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
    });
    return lower;
}

// Where the registrable domain of a DNS name starts; npos when there is none (an IP address,
// localhost, a bare public suffix, a host no DNS name could be): then the whole host is shown set
// apart.
std::size_t registrable_start(std::string_view host, const psl_ctx_t* list) {
    if (!host.empty() && host.back() == '.') host.remove_suffix(1);
    if (host.empty() || host.front() == '[' || is_ipv4(host) || !fits_dns(host)) return std::string_view::npos;
    const std::string lower = ascii_lower(host);
    const char* found = list ? psl_registrable_domain(list, lower.c_str()) : nullptr;
    if (found == nullptr) return std::string_view::npos;
    return static_cast<std::size_t>(found - lower.c_str());
}

std::string shown(std::string_view part) { return shown_name(part, std::numeric_limits<std::size_t>::max()); }

// More than a window has lines for. A text is cut to it before any window lays it out, so that the
// megabyte an Origin header may hold costs the GUI thread no more than an ordinary origin does.
constexpr std::size_t kLongestShownPart = 256;

// `part` shown, or its last kLongestShownPart bytes with "…" before them (never from inside a
// UTF-8 sequence): the end of a host, or of a text that is not an origin, is what tells it apart.
std::string shown_end(std::string_view part) {
    if (part.size() <= kLongestShownPart) return shown(part);
    std::size_t start = part.size() - kLongestShownPart;
    while (start < part.size() && (static_cast<unsigned char>(part[start]) & 0xC0) == 0x80) ++start;
    return "\u2026" + shown(part.substr(start));
}

// An origin's parts as sent, "scheme://host[:port]"; nothing for a text that is not an origin.
struct OriginParts {
    std::string_view scheme;  // with its "://"
    std::string_view host;
    std::string_view port;  // with its ":", or empty
};

std::optional<OriginParts> split_origin(std::string_view origin) {
    const auto separator = origin.find("://");
    const auto authority = separator == std::string_view::npos ? std::string_view() : origin.substr(separator + 3);
    if (separator == std::string_view::npos || separator > kLongestScheme || !valid_scheme(origin.substr(0, separator)) ||
        authority.empty() || !valid_authority(authority)) {
        return std::nullopt;
    }
    std::string_view host = authority;
    std::string_view port;
    if (host.front() == '[') {
        const auto close = host.find(']');
        if (close != std::string_view::npos) {
            port = host.substr(close + 1);
            host = host.substr(0, close + 1);
        }
    } else if (const auto colon = host.rfind(':'); colon != std::string_view::npos) {
        port = host.substr(colon);
        host = host.substr(0, colon);
    }
    const bool port_ok =
        port.empty() || (port.size() > 1 && port.size() <= 6 && port[0] == ':' && all_of(port.substr(1), is_ascii_digit) &&
                         std::stoul(std::string(port.substr(1))) <= 65535);
    const bool bracketed = !host.empty() && host.front() == '[';
    const bool host_ok = !host.empty() && (bracketed ? host.back() == ']' : host.find(':') == std::string_view::npos);
    if (!host_ok || !port_ok) return std::nullopt;
    return OriginParts{origin.substr(0, separator + 3), host, port};
}

}  // namespace

SuffixListSources SuffixListSources::system() {
    SuffixListSources sources;
    for (const char* file : {psl_dist_filename(), psl_builtin_filename()}) {
        if (file != nullptr && *file != '\0') sources.files.emplace_back(file);
    }
    return sources;
}

// As libpsl's psl_latest chooses, with the choice known so that it can be said.
SuffixList SuffixList::load(const SuffixListSources& sources) {
    const auto log = logging::logger("talv_client::utils::origin_text");
    const psl_ctx_t* builtin = sources.builtin ? psl_builtin() : nullptr;
    // A file counts only when it is newer than the copy built in.
    const auto builtin_time = builtin ? psl_builtin_file_time() : 0;
    std::vector<std::pair<time_t, std::filesystem::path>> newest_first;
    for (const auto& file : sources.files) {
        struct stat st {};
        if (::stat(file.c_str(), &st) == 0 && st.st_mtime > builtin_time) newest_first.emplace_back(st.st_mtime, file);
    }
    std::stable_sort(newest_first.begin(), newest_first.end(), [](const auto& a, const auto& b) { return a.first > b.first; });
    SuffixList list;
    for (const auto& [changed, file] : newest_first) {
        if (psl_ctx_t* loaded = psl_load_file(file.c_str())) {
            list.m_list.reset(loaded, &psl_free);
            list.m_source = file.string();
            log->info("公共后缀列表: {}", list.m_source);
            return list;
        }
    }
    if (builtin) {
        // Static data of the library's: nothing to free.
        list.m_list.reset(builtin, [](const psl_ctx_t*) {});
        list.m_source = "built-in";
        log->info("公共后缀列表: {}", "libpsl 内置列表");
        return list;
    }
    std::string looked;
    for (const auto& file : sources.files) looked += (looked.empty() ? "" : ", ") + file.string();
    log->warn("没有可用的公共后缀列表（已查找 {}），PIN 窗口将整段加粗显示来源的主机名", looked.empty() ? "无文件" : looked);
    return list;
}

const SuffixList& suffix_list() {
    static const SuffixList list = SuffixList::load(SuffixListSources::system());
    return list;
}

ShownOrigin shown_origin(std::string_view origin) { return shown_origin(origin, suffix_list()); }

ShownOrigin shown_origin(std::string_view origin, const SuffixList& list) {
    ShownOrigin parts;
    const auto split = split_origin(origin);
    if (!split) {
        parts.emphasised = shown_end(origin);
        return parts;
    }
    parts.scheme = shown(split->scheme);
    parts.port = shown(split->port);
    const auto start = registrable_start(split->host, list.get());
    if (start == std::string_view::npos) {
        parts.emphasised = shown_end(split->host);
    } else {
        parts.head = shown(split->host.substr(0, start));
        parts.emphasised = shown(split->host.substr(start));
    }
    return parts;
}

std::optional<std::string> site_of(std::string_view origin) {
    const auto split = split_origin(origin);
    if (!split) return std::nullopt;
    const auto start = registrable_start(split->host, suffix_list().get());
    auto site = split->host.substr(start == std::string_view::npos ? 0 : start);
    if (site.size() > 1 && site.back() == '.') site.remove_suffix(1);
    return ascii_lower(split->scheme) + ascii_lower(site);
}

}  // namespace talv::utils
