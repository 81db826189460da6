// Origins as the PIN window splits them: scheme, the host's head, the registrable domain set apart
// (by the system's Public Suffix List), the port.
#include <gtest/gtest.h>

#include <string>

#include "utils/origin_text.hpp"

namespace talv::utils {
namespace {

TEST(OriginText, SplitsAnOriginAroundItsRegistrableDomain) {
    struct Case {
        const char* name;
        std::string origin;
        ShownOrigin shown;
    };
    const Case cases[] = {
        {"a look-alike host", "https://portal.example.com.secure-login.session-verify.evil-attacker.test",
         {"https://", "portal.example.com.secure-login.session-verify.", "evil-attacker.test", ""}},
        {"a two-label public suffix and a port", "https://www.bank.example.co.uk:8443",
         {"https://", "www.bank.", "example.co.uk", ":8443"}},
        {"a private suffix", "https://a.someone.github.io", {"https://", "a.", "someone.github.io", ""}},
        {"the registrable domain itself", "https://example.com", {"https://", "", "example.com", ""}},
        {"case kept as sent", "https://WWW.Example.COM", {"https://", "WWW.", "Example.COM", ""}},
        {"IPv4 whole", "http://127.0.0.1:8080", {"http://", "", "127.0.0.1", ":8080"}},
        {"a host ending in a number is an address", "http://evil.test.1", {"http://", "", "evil.test.1", ""}},
        {"IPv6 whole", "http://[::1]:8080", {"http://", "", "[::1]", ":8080"}},
        {"localhost whole", "http://localhost:3000", {"http://", "", "localhost", ":3000"}},
        {"a bare public suffix whole", "https://co.uk", {"https://", "", "co.uk", ""}},
        {"the opaque origin", "null", {"", "", "null", ""}},
        {"user information is not an origin", "https://bank.example.com@evil.test",
         {"", "", "https://bank.example.com@evil.test", ""}},
        {"a path is not an origin", "https://evil.test/bank.example.com", {"", "", "https://evil.test/bank.example.com", ""}},
        {"an empty port is not an origin", "https://evil.test:", {"", "", "https://evil.test:", ""}},
        {"no scheme", "evil.test", {"", "", "evil.test", ""}},
        {"controls neutralised, blanks collapsed", "a\u202Eb  \nc", {"", "", "ab c", ""}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto shown = shown_origin(c.origin);
        EXPECT_EQ(shown.scheme, c.shown.scheme);
        EXPECT_EQ(shown.head, c.shown.head);
        EXPECT_EQ(shown.emphasised, c.shown.emphasised);
        EXPECT_EQ(shown.port, c.shown.port);
    }
}

}  // namespace
}  // namespace talv::utils
