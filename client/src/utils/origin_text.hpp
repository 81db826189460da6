#pragma once
// A page's origin as the PIN window shows it: its scheme, host and port whole, its registrable
// domain (the public suffix and one label more, by the Public Suffix List) apart from the rest of
// the host, so that `portal.example.com.evil-attacker.test` reads as `evil-attacker.test`; and the
// site an origin belongs to, by the same list, which is what takes turns at the window.

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

struct psl_ctx_st;

namespace talv::utils {

// Where a Public Suffix List may come from: files (libpsl's own format or its compiled one) and the
// library's built-in copy.
struct SuffixListSources {
    std::vector<std::filesystem::path> files;
    bool builtin = true;
    // The system's: the publicsuffix package's files that libpsl was built to read, and its copy.
    static SuffixListSources system();
};

// A loaded Public Suffix List and what it came from.
class SuffixList {
public:
    // The newest of the files that is newer than the built-in copy and loads, else the built-in
    // copy, else none. Logs which: INFO "公共后缀列表: {}" with the file or "libpsl 内置列表", or WARN
    // "没有可用的公共后缀列表（已查找 {}），PIN 窗口将整段加粗显示来源的主机名".
    static SuffixList load(const SuffixListSources& sources);

    const psl_ctx_st* get() const { return m_list.get(); }
    // The file, "built-in", or empty when there is none.
    const std::string& source() const { return m_source; }

private:
    std::shared_ptr<const psl_ctx_st> m_list;
    std::string m_source;
};

// The system's list (SuffixListSources::system()), loaded by the first call and kept for the
// process's life; start-up calls it, so the log says at once which list the PIN window uses.
const SuffixList& suffix_list();

// The parts of an origin, each neutralised as a shown name is (utils/display_text.hpp); shown one
// after the other they give the whole origin. Where the whole does not fit, the window shortens
// `head` from its left, and only an emphasised part of no DNS name (a text that is not an origin)
// from its left too: the registrable domain and the port are never cut.
struct ShownOrigin {
    std::string scheme;      // "https://"; empty when the text is not an origin
    std::string head;        // the host's labels before its registrable domain, "portal.example.com."
    std::string emphasised;  // the registrable domain; the whole host for an IP address, localhost,
                             // a public suffix or a host no DNS name could be; the whole text when
                             // it is not an origin ("null"). Those two, where longer, keep only their
                             // last 256 bytes after a "…": more than a window shows.
    std::string port;        // ":8443", or empty
    friend bool operator==(const ShownOrigin&, const ShownOrigin&) = default;
};

// `origin` (an Origin header's value as sent) split for showing. An origin is
// "scheme://host[:port]" with a host of no "/", "?", "#", "@" or space and a port of 0 to 65535;
// anything else (the opaque "null" among them) is shown as one emphasised part.
ShownOrigin shown_origin(std::string_view origin);
// The same by `list`; with none, every host is shown whole as emphasised.
ShownOrigin shown_origin(std::string_view origin, const SuffixList& list);

// The site `origin` belongs to, in lower case: its scheme and registrable domain, whatever the
// subdomain or port ("https://evil.test" for "https://a1.evil.test:8443"); with the whole host in
// place of the registrable domain where the window shows the whole host apart (an IP address,
// localhost, a public suffix, a host no DNS name could be). Nothing for a text that is not an
// origin ("null" among them).
std::optional<std::string> site_of(std::string_view origin);

}  // namespace talv::utils
