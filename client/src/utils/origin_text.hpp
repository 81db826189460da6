#pragma once
// A page's origin as the PIN window shows it: its scheme, host and port whole, its registrable
// domain (the public suffix and one label more, by the Public Suffix List) apart from the rest of
// the host, so that `portal.example.com.evil-attacker.test` reads as `evil-attacker.test`; and the
// site an origin belongs to, by the same list, which is what takes turns at the window.

#include <optional>
#include <string>
#include <string_view>

namespace talv::utils {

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

// The site `origin` belongs to, in lower case: its scheme and registrable domain, whatever the
// subdomain or port ("https://evil.test" for "https://a1.evil.test:8443"); with the whole host in
// place of the registrable domain where the window shows the whole host apart (an IP address,
// localhost, a public suffix, a host no DNS name could be). Nothing for a text that is not an
// origin ("null" among them).
std::optional<std::string> site_of(std::string_view origin);

}  // namespace talv::utils
