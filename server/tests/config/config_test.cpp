/*
 * Checks how a TOML text becomes an AppConfig, and what is reported when it does not. One table
 * pairs refused texts with their exact message, another pairs accepted texts with the values they
 * must give; both go through parse_app_config, each row on its own. Smaller tests pin the position
 * block before a message and the errors of TOML itself. The fixture at the end writes real files
 * for read_config_file, which can also fail on the file system or the encoding.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <string>

#include "config/config.hpp"

namespace {

using talv::server::config::AppConfig;
using talv::server::config::parse_app_config;
using talv::server::config::read_config_file;

// The reader's own message: the last line, after the position block when there is one.
std::string message_of(const std::string& error) {
    // Without a newline the whole text is the message, as for "missing field `server`". Otherwise
    // only the last line is kept, so a message must fit on one line.
    const auto newline = error.rfind('\n');
    return newline == std::string::npos ? error : error.substr(newline + 1);
}

// Wrong values are reported before missing keys, and by key name rather than place in the text:
// with port = 70000 first and level = 1.0 after it, the level is named, as log sorts before
// server. With key_path = 5 and no cert_path, the wrong type wins. An empty file lacks both tables
// and is told of `server`.
TEST(Config, RefusalsNameTheFirstFaultInKeyOrder) {
    struct Case {
        std::string_view name, text, message;
        bool positioned;
    };
    // Integers are tried one step outside their range: 65536 for u16, 2147483648 and -2147483649
    // for i32, -1 for the unsigned ones. A float is refused for an integer even when whole, as
    // 8080.0 is. A struct may also be given as an array, whose length then counts: tls needs 2
    // elements, server 4.
    constexpr Case kCases[] = {
        {"empty file", "", "missing field `server`", false},
        {"only server", "[server]\n", "missing field `log`", false},
        {"only log", "[log]\n", "missing field `server`", false},
        {"port too large", "[server]\nport = 65536\n[log]\n", "invalid value: integer `65536`, expected u16", true},
        {"port negative", "[server]\nport = -1\n[log]\n", "invalid value: integer `-1`, expected u16", true},
        {"port in quotes", "[server]\nport = \"8080\"\n[log]\n", "invalid type: string \"8080\", expected u16", true},
        {"port a float", "[server]\nport = 1.5\n[log]\n", "invalid type: floating point `1.5`, expected u16", true},
        {"port a whole float", "[server]\nport = 8080.0\n[log]\n", "invalid type: floating point `8080.0`, expected u16", true},
        {"empty tls", "[server.tls]\n[log]\n", "missing field `cert_path`", true},
        {"tls without key", "[server.tls]\ncert_path = \"c.pem\"\n[log]\n", "missing field `key_path`", true},
        {"tls false", "[server]\ntls = false\n[log]\n", "invalid type: boolean `false`, expected struct TlsConfig", true},
        {"tls empty array", "[server]\ntls = []\n[log]\n", "invalid length 0, expected struct TlsConfig with 2 elements", true},
        {"tls one element", "[server]\ntls = [\"c\"]\n[log]\n", "invalid length 1, expected struct TlsConfig with 2 elements", true},
        {"idle limit negative", "[server.ws]\nmax_live_secs = -1\n[log]\n", "invalid value: integer `-1`, expected u64", true},
        {"ws a string", "[server]\nws = \"x\"\n[log]\n", "invalid type: string \"x\", expected struct WsConfig", true},
        {"level beyond i32", "[server]\n[log]\nlevel = 2147483648\n", "invalid value: integer `2147483648`, expected i32", true},
        {"mode below i32", "[server]\n[log]\nmode = -2147483649\n", "invalid value: integer `-2147483649`, expected i32", true},
        {"compress a string", "[server]\n[log]\ncompress = \"yes\"\n", "invalid type: string \"yes\", expected a boolean", true},
        {"lib_dir a number", "[server]\nlib_dir = 7\n[log]\n", "invalid type: integer `7`, expected a string", true},
        {"path a table", "[server]\n[log]\npath = {}\n", "invalid type: map, expected a string", true},
        {"path a list", "[server]\n[log]\npath = [1]\n", "invalid type: sequence, expected a string", true},
        {"server an integer", "server = 5\n[log]\n", "invalid type: integer `5`, expected struct ServerConfig", true},
        {"log a string", "log = \"x\"\n[server]\n", "invalid type: string \"x\", expected struct LogConfig", true},
        {"log before server", "[server]\nport = 70000\n[log]\nlevel = 1.0\n", "invalid type: floating point `1.0`, expected i32", true},
        {"short server array", "server = [9000, \"./lib\"]\n[log]\n",
         "invalid length 2, expected struct ServerConfig with 4 elements", true},
        {"bad value before a missing key", "[server.tls]\nkey_path = 5\n[log]\n", "invalid type: integer `5`, expected a string", true},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(std::string(c.name));
        auto config = parse_app_config(c.text);
        ASSERT_FALSE(config.has_value());
        EXPECT_EQ(message_of(config.error()), c.message);
        EXPECT_EQ(config.error().starts_with("TOML parse error at line "), c.positioned) << config.error();
    }
}

// Each row also states values its text leaves out, so the defaults are checked too (port 8080,
// "./lib", level 3); a changed default has to be carried through the rows.
TEST(Config, AcceptedFilesAndTheirValues) {
    struct Case {
        std::string_view name, text;
        std::uint16_t port;
        std::string_view lib_dir;
        std::string_view cert_path;  // empty: no TLS
        std::uint64_t max_live_secs;
        std::string_view log_path;
        std::int32_t level, mode;
    };
    // Keys match by exact case and unknown ones are skipped, so Port = 9000 leaves the port at
    // 8080. Arrays fill fields by position: ["", 1] sets path and level and leaves mode at 0,
    // while server takes port, lib_dir, tls and ws and ignores a fifth element. An empty
    // [server.ws] is allowed, where an empty [server.tls] is refused above.
    constexpr Case kCases[] = {
        {"two headers", "[server]\n[log]\n", 8080, "./lib", "", 0, "", 3, 0},
        {"port limits", "[server]\nport = 65535\n[log]\n", 65535, "./lib", "", 0, "", 3, 0},
        {"port zero", "[server]\nport = 0\n[log]\n", 0, "./lib", "", 0, "", 3, 0},
        {"hexadecimal port", "[server]\nport = 0x1F90\n[log]\n", 8080, "./lib", "", 0, "", 3, 0},
        {"empty ws", "[server.ws]\n[log]\n", 8080, "./lib", "", 0, "", 3, 0},
        {"idle limit", "[server.ws]\nmax_live_secs = 18446744073709551\n[log]\n", 8080, "./lib", "", 18446744073709551, "", 3, 0},
        {"tls table", "[server.tls]\ncert_path = 'c.pem'\nkey_path = \"k.pem\"\n[log]\n", 8080, "./lib", "c.pem", 0, "", 3, 0},
        {"negative level", "[server]\n[log]\nlevel = -1\n", 8080, "./lib", "", 0, "", -1, 0},
        {"capital Port ignored", "[server]\nPort = 9000\nhost = \"0.0.0.0\"\n[log]\n", 8080, "./lib", "", 0, "", 3, 0},
        {"unknown tables ignored", "[server]\n[log]\n[extra]\nx = [1, {a = 2.5}]\n[server.other]\ny = true\n", 8080,
         "./lib", "", 0, "", 3, 0},
        {"inline tables", "server = { port = 9001, ws = { max_live_secs = 5 } }\nlog = { mode = 2 }\n", 9001, "./lib", "", 5,
         "", 3, 2},
        {"short log array", "log = [\"\", 1]\n[server]\n", 8080, "./lib", "", 0, "", 1, 0},
        {"server array with tls", "server = [9000, \"/l\", [\"c\", \"k\"], [7], \"ignored\"]\nlog = [\"d\", 0, 1]\n", 9000, "/l",
         "c", 7, "d", 0, 1},
        {"strings as written", "[server]\nlib_dir = \" Lib/../x \"\n[log]\npath = '''C:\\logs'''\n", 8080, " Lib/../x ", "", 0,
         "C:\\logs", 3, 0},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(std::string(c.name));
        auto config = parse_app_config(c.text);
        ASSERT_TRUE(config.has_value()) << config.error();
        EXPECT_EQ(config->server.port, c.port);
        EXPECT_EQ(config->server.lib_dir, c.lib_dir);
        EXPECT_EQ(config->server.tls.has_value(), !c.cert_path.empty());
        // A failed EXPECT does not stop the test, so tls is looked at again before it is
        // dereferenced.
        if (config->server.tls) {
            EXPECT_EQ(config->server.tls->cert_path, c.cert_path);
        }
        EXPECT_EQ(config->server.ws.max_live_secs, c.max_live_secs);
        EXPECT_EQ(config->log.path, c.log_path);
        EXPECT_EQ(config->log.level, c.level);
        EXPECT_EQ(config->log.mode, c.mode);
        // No row sets max_size or compress, so both must hold their defaults throughout.
        EXPECT_EQ(config->log.max_size, 0);
        EXPECT_FALSE(config->log.compress);
    }
}

// The column counts from 1 and points at the value, not the key: `port = ` takes 7 characters, so
// the opening quote stands in column 8. The carets cover the value as written, quotes included,
// hence 6 of them.
TEST(Config, PositionBlockShowsTheLineAndMarksTheValue) {
    auto config = parse_app_config("[server]\nport = \"8080\"\n[log]\n");
    ASSERT_FALSE(config.has_value());
    EXPECT_EQ(config.error(),
              "TOML parse error at line 2, column 8\n"
              "  |\n"
              "2 | port = \"8080\"\n"
              "  |        ^^^^^^\n"
              "invalid type: string \"8080\", expected u16");
}

// The texts break TOML's own rules or hold a number the reader cannot. 18446744073709551615 would
// fit the unsigned max_live_secs but is beyond a signed 64-bit integer; 18446744073709551, in an
// accepted row above, is within it.
TEST(Config, TomlSyntaxAndUnrepresentableNumbersAreParseErrors) {
    // Numbers beyond what the reader holds are refused wherever they stand, under unknown keys too.
    constexpr std::string_view kTexts[] = {
        "[server]\n[log]\nx = 99999999999999999999\n",
        "[server.ws]\nmax_live_secs = 18446744073709551615\n[log]\n",
        "[server]\n[log]\nx = 1e999\n",
        "[server]\nport = 1\nport = 2\n[log]\n",
        "[server]\n[server]\n[log]\n",
        "[server\n",
    };
    for (const auto text : kTexts) {
        SCOPED_TRACE(std::string(text));
        auto config = parse_app_config(text);
        ASSERT_FALSE(config.has_value());
        EXPECT_TRUE(config.error().starts_with("TOML parse error at line ")) << config.error();
    }
    // An infinity written as such is valid TOML, whereas 1e999 above is a finite number too large
    // to hold.
    EXPECT_TRUE(parse_app_config("[server]\n[log]\nx = inf\n").has_value());
}

class ConfigFile : public ::testing::Test {
protected:
    // The stream is a temporary that closes at the end of its statement, so the content is written
    // out before the path is used. Binary mode keeps the bytes as given. Do not use the name
    // "absent.toml": FileFaults counts on that file not being there.
    std::string write(std::string_view name, std::string_view content) {
        const std::string path = ::testing::TempDir() + "config_test_" + std::string(name);
        std::ofstream(path, std::ios::binary) << content;
        m_paths.push_back(path);
        return path;
    }
    ~ConfigFile() override {
        for (const auto& path : m_paths) std::remove(path.c_str());
    }

private:
    std::vector<std::string> m_paths;
};

// Ties the shipped file to the defaults in the code: a default compared here has to be changed in
// both places.
TEST_F(ConfigFile, ReadsTheShippedFileAsTheDefaults) {
    auto config = read_config_file(TALV_SERVER_SOURCE_DIR "/conf/config.toml");
    ASSERT_TRUE(config.has_value()) << config.error();
    auto defaults = parse_app_config("[server]\n[log]\n");
    ASSERT_TRUE(defaults.has_value());
    EXPECT_EQ(config->server.port, defaults->server.port);
    EXPECT_EQ(config->server.lib_dir, defaults->server.lib_dir);
    EXPECT_FALSE(config->server.tls.has_value());
    EXPECT_EQ(config->log.level, defaults->log.level);
    EXPECT_EQ(config->log.mode, defaults->log.mode);
}

TEST_F(ConfigFile, FileFaults) {
    EXPECT_EQ(read_config_file(::testing::TempDir() + "config_test_absent.toml").error(), "No such file or directory");
    // In UTF-8 the byte E9 opens a sequence of three, and the quote after it cannot continue one.
    EXPECT_EQ(read_config_file(write("latin1.toml", "[server]\nlib_dir = \"\xE9\"\n[log]\n")).error(),
              "stream did not contain valid UTF-8");
    // On Linux a directory can be opened for reading and only the read fails, unlike the absent
    // file, which cannot be opened.
    EXPECT_EQ(read_config_file(::testing::TempDir()).error(), "Is a directory");
    EXPECT_TRUE(read_config_file(write("utf8.toml", "[server]\nlib_dir = \"库\"\n[log]\n")).has_value());
}

}  // namespace
