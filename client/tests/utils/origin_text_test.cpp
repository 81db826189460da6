// Origins as the PIN window splits them: scheme, the host's head, the registrable domain set apart
// (by the system's Public Suffix List), the port.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <utime.h>

#include <fstream>
#include <optional>
#include <span>
#include <string>

#include "testing/log_capture.hpp"
#include "testing/temp_env.hpp"
#include "utils/origin_text.hpp"

namespace talv::utils {
namespace {

struct OriginCase {
    const char* name;
    std::string origin;
    ShownOrigin shown;  // how the window splits it
};

void expect_shown(std::span<const OriginCase> cases) {
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto shown = shown_origin(c.origin);
        EXPECT_EQ(shown.scheme, c.shown.scheme);
        EXPECT_EQ(shown.head, c.shown.head);
        EXPECT_EQ(shown.emphasised, c.shown.emphasised);
        EXPECT_EQ(shown.port, c.shown.port);
    }
}

TEST(OriginText, SplitsAnOriginAroundItsRegistrableDomain) {
    const OriginCase cases[] = {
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
    expect_shown(cases);
}

// The site a page's requests take turns as: one for every subdomain and port of a registrable
// domain, apart for each scheme, an address or localhost its own; none for what is not an origin.
TEST(OriginText, TheSiteOfAnOriginIsItsSchemeAndRegistrableDomain) {
    struct Case {
        const char* name;
        std::string origin;
        std::optional<std::string> site;
    };
    const Case cases[] = {
        {"a subdomain", "https://a1.evil.test", "https://evil.test"},
        {"a port", "https://evil.test:8443", "https://evil.test"},
        {"a deeper subdomain and a port", "https://x.a50.evil.test:1", "https://evil.test"},
        {"the registrable domain itself", "https://evil.test", "https://evil.test"},
        {"case and a last dot as a program may send them", "HTTPS://A.Evil.TEST.", "https://evil.test"},
        {"another scheme is another site", "http://a1.evil.test", "http://evil.test"},
        {"a two-label public suffix", "https://www.bank.example.co.uk:8443", "https://example.co.uk"},
        {"a private suffix keeps its owners apart", "https://a.someone.github.io", "https://someone.github.io"},
        {"an IPv4 address", "http://127.0.0.1:8080", "http://127.0.0.1"},
        {"another address", "http://127.0.0.2:8080", "http://127.0.0.2"},
        {"an IPv6 address", "http://[::1]:8080", "http://[::1]"},
        {"localhost", "http://localhost:3000", "http://localhost"},
        {"a bare public suffix", "https://co.uk", "https://co.uk"},
        {"the opaque origin", "null", std::nullopt},
        {"user information", "https://bank.example.com@evil.test", std::nullopt},
        {"no scheme", "evil.test", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(site_of(c.origin), c.site);
    }
}

std::string repeated(const std::string& text, int times) {
    std::string out;
    for (int i = 0; i < times; ++i) out += text;
    return out;
}

// A local program may send any Origin of up to a megabyte. What cannot be a DNS name, a port or a
// scheme is shown as a host of no DNS name or as a text that is no origin, and those keep their end.
TEST(OriginText, WhatNoBrowserSendsKeepsItsEndAndABoundedLength) {
    const std::string label60(60, 'a');
    std::string longest_head;
    for (int i = 0; i < 4; ++i) longest_head += label60 + ".";
    const std::string longest_dns = longest_head + "evil.test";  // 253 characters in labels of 60 and fewer
    ASSERT_EQ(longest_dns.size(), 253u);
    const std::string megabyte_host = std::string(1 << 20, 'a') + ".evil-attacker.test";
    const std::string long_label_host = std::string(64, 'b') + ".evil-attacker.test";
    const std::string too_long_host = longest_dns + "x";
    const std::string ellipsis = "\u2026";
    const OriginCase cases[] = {
        {"the longest DNS name uncut", "https://" + longest_dns, {"https://", longest_head, "evil.test", ""}},
        {"a label over 63 is no DNS name", "https://" + long_label_host, {"https://", "", long_label_host, ""}},
        {"a name over 253 is no DNS name", "https://" + too_long_host, {"https://", "", too_long_host, ""}},
        {"a megabyte host keeps its end", "https://" + megabyte_host + ":8443",
         {"https://", "", ellipsis + megabyte_host.substr(megabyte_host.size() - 256), ":8443"}},
        {"the highest port", "https://evil.test:65535", {"https://", "", "evil.test", ":65535"}},
        {"a port over 65535 is not an origin", "https://evil.test:65536", {"", "", "https://evil.test:65536", ""}},
        {"a scheme of a megabyte is not an origin", std::string(1 << 20, 's') + "://evil.test",
         {"", "", ellipsis + std::string(256 - 12, 's') + "://evil.test", ""}},
        {"no cut inside a character", repeated("\u4E2D", 100), {"", "", ellipsis + repeated("\u4E2D", 85), ""}},
    };
    expect_shown(cases);
}

// Which list splits the origins, said in the log: a file newer than the copy built into libpsl,
// else that copy, else none, and then every host is shown whole in bold.
TEST(SuffixList, SaysWhichListItUsesAndShowsEveryHostWholeWithNone) {
    talv::test::TempDir dir("suffixes");
    // A list of its own that makes example.test a public suffix, as no list published does.
    const auto fresh = dir.path() / "fresh.dat";
    std::ofstream(fresh) << "// a test list\ntest\nexample.test\n";
    const auto old = dir.path() / "old.dat";
    std::ofstream(old) << "test\nexample.test\n";
    const utimbuf long_ago{0, 0};
    ASSERT_EQ(::utime(old.c_str(), &long_ago), 0);
    const auto missing = dir.path() / "missing.dat";
    const std::string origin = "https://portal.bank.example.test";
    const std::string none_warning = "没有可用的公共后缀列表（已查找 " + missing.string() + "），PIN 窗口将整段加粗显示来源的主机名";
    const struct {
        const char* name;
        SuffixListSources sources;
        std::string source;
        std::string line;  // what the log says
        ShownOrigin shown;
    } cases[] = {
        {"a fresh file", {{missing, fresh}, true}, fresh.string(), "info 公共后缀列表: " + fresh.string(),
         {"https://", "portal.", "bank.example.test", ""}},
        {"no file", {{missing}, true}, "built-in", "info 公共后缀列表: libpsl 内置列表", {"https://", "portal.bank.", "example.test", ""}},
        {"a file older than the copy", {{old}, true}, "built-in", "info 公共后缀列表: libpsl 内置列表",
         {"https://", "portal.bank.", "example.test", ""}},
        {"neither", {{missing}, false}, "", "warning " + none_warning, {"https://", "", "portal.bank.example.test", ""}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        talv::testing::LogCapture logs;
        const auto list = SuffixList::load(c.sources);
        EXPECT_EQ(list.source(), c.source);
        EXPECT_EQ(logs.lines(), std::vector<std::string>{"talv_client::utils::origin_text " + c.line});
        EXPECT_EQ(shown_origin(origin, list), c.shown);
    }
}

}  // namespace
}  // namespace talv::utils
