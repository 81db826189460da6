/*
 * Runs the readers of the sidecar's configuration on real files in temporary folders and checks
 * the log beside the result. For the port, a setting that is merely absent gives 8080 silently,
 * while a file that cannot be read or parsed gives 8080 with a warning. The log folder is worked
 * out from environment variables that the test overrides, then from the configuration. Parse
 * faults are checked on parse_sidecar_config directly, without a file.
 */
#include <fstream>
#include <optional>

#include <gtest/gtest.h>

#include "services/ws_client/sidecar.hpp"
#include "testing/log_capture.hpp"
#include "testing/temp_env.hpp"

namespace {

using namespace talv::services::ws_client;

// The two texts tell a failed read from a failed parse. They end at "path=" because what follows
// depends on the temporary folder.
constexpr const char* kReadWarning = "读取 vekta_server 配置失败，回退默认端口 8080: path=";
constexpr const char* kParseWarning = "解析 vekta_server 配置失败，回退默认端口 8080: path=";

TEST(ReadSidecarPort, FileContentsGivePortOrDefault) {
    struct Case {
        const char* name;
        std::string text;
        std::uint16_t port;
        const char* warning;  // null: no log line
    };
    // The port must be an integer from 0 to 65535. 65536 and -1 are not clipped but fail the
    // parse, giving 8080 and a warning, while 0 is returned as it stands. The last case has a good
    // port and a bad byte only in a comment, yet the whole file counts as unreadable.
    const Case cases[] = {
        {"empty file", "", 8080, nullptr},
        {"only log", "[log]\nlevel = 3\n", 8080, nullptr},
        {"server without port", "[server]\nlib_dir = \"./lib\"\n", 8080, nullptr},
        {"port", "[server]\nport = 9001\n", 9001, nullptr},
        {"port beside tls", "[server]\nport = 9001\n[server.tls]\ncert_path = \"c\"\nkey_path = \"k\"\n", 9001, nullptr},
        {"inline table", "server = { port = 9002 }\n", 9002, nullptr},
        {"dotted key", "server.port = 9003\n", 9003, nullptr},
        {"port 0", "[server]\nport = 0\n", 0, nullptr},
        {"port 65535", "[server]\nport = 65535\n", 65535, nullptr},
        {"port 65536", "[server]\nport = 65536\n", 8080, kParseWarning},
        {"port -1", "[server]\nport = -1\n", 8080, kParseWarning},
        {"quoted port", "[server]\nport = \"9001\"\n", 8080, kParseWarning},
        {"float port", "[server]\nport = 9001.0\n", 8080, kParseWarning},
        {"server as integer", "server = 1\n", 8080, kParseWarning},
        {"port twice", "[server]\nport = 1\nport = 2\n", 8080, kParseWarning},
        {"server twice", "[server]\nport = 1\n[server]\nlib_dir = \"x\"\n", 8080, kParseWarning},
        {"array of tables skipped", "[server]\nport = 9004\n[[server.extra]]\na = 1\n[[server.extra]]\na = 2\n", 9004, nullptr},
        {"not UTF-8", "[server]\nport = 9001\n# \xff\n", 8080, kReadWarning},
    };
    talv::test::TempDir dir("sidecar-port");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto path = dir / "config.toml";
        // The stream is a temporary, closed at the end of this statement, so the text is on disk
        // before the read; trunc removes the previous case's text.
        std::ofstream(path, std::ios::binary | std::ios::trunc) << c.text;
        // Made anew for each case, after the file is written, so that the counts cover this read
        // alone.
        talv::testing::LogCapture logs;
        EXPECT_EQ(read_sidecar_port(path), c.port);
        if (c.warning) {
            EXPECT_EQ(logs.count(c.warning), 1u);
            EXPECT_TRUE(logs.has("WARN") || logs.has("warning"));
        } else {
            EXPECT_TRUE(logs.lines().empty());
        }
    }
}

// Where the supervisor tells the user to look for the sidecar's crash report: as the sidecar
// finds its log folder, from the client's environment and the sidecar's configuration.
TEST(SidecarLogDir, TheEnvironmentThenTheConfiguredPathThenTheDataFolder) {
    struct Case {
        const char* name;
        std::optional<std::string> env;
        std::string config;  // empty: no file
        std::string expected;  // "<sidecar>/..." or "<data>/..."
    };
    // An empty value counts as unset at both stages: an empty variable gives way to the configured
    // path, and an empty path gives way to the data folder. A file that does not parse ends there
    // too.
    const Case cases[] = {
        {"environment first", "/var/logs/vekta", "[log]\npath = \"/elsewhere\"\n", "/var/logs/vekta"},
        {"empty environment skipped", "", "[log]\npath = \"/elsewhere\"\n", "/elsewhere"},
        {"relative path from the sidecar's folder", std::nullopt, "[log]\npath = \"logs\"\n", "<sidecar>/logs"},
        {"empty path", std::nullopt, "[log]\npath = \"\"\n", "<data>/com.talv.qzrclient/vekta_server"},
        {"no configuration", std::nullopt, "", "<data>/com.talv.qzrclient/vekta_server"},
        {"unreadable configuration", std::nullopt, "[log\n", "<data>/com.talv.qzrclient/vekta_server"},
    };
    talv::test::TempDir data("sidecar-data");
    // Points the data folder at a temporary one, so the expected paths do not depend on the user's
    // own settings.
    talv::test::ScopedEnv data_home("XDG_DATA_HOME", data.path().string());
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        talv::test::TempDir sidecar("sidecar-dir");
        // Without text no file is created, so "no configuration" tests a missing file and not an
        // empty one.
        if (!c.config.empty()) {
            std::filesystem::create_directories(sidecar / "conf");
            std::ofstream(sidecar / "conf" / "config.toml") << c.config;
        }
        talv::test::ScopedEnv env("VEKTA_LOG_DIR", c.env);
        std::string expected = c.expected;
        // 9 and 6 are the lengths of the two placeholders: "<sidecar>/logs" becomes the sidecar's
        // folder followed by "/logs". Absolute paths pass through unchanged.
        if (expected.starts_with("<sidecar>")) expected = sidecar.path().string() + expected.substr(9);
        if (expected.starts_with("<data>")) expected = data.path().string() + expected.substr(6);
        EXPECT_EQ(sidecar_log_dir(sidecar.path()), std::filesystem::path(expected));
    }
}

TEST(ReadSidecarPort, MissingFileWarnsWithQuotedPath) {
    talv::test::TempDir dir("sidecar-port");
    talv::testing::LogCapture logs;
    EXPECT_EQ(read_sidecar_port(dir / "absent.toml"), 8080);
    ASSERT_EQ(logs.count(kReadWarning), 1u);
    // The match begins inside the path, so it proves the closing quote and the system's own error
    // text after it.
    EXPECT_TRUE(logs.has("absent.toml\" err=No such file or directory"));
}

TEST(ParseSidecarConfig, FaultsPointAtTheLine) {
    auto fault = parse_sidecar_config("[server]\n\nport = \"9001\"\n");
    ASSERT_FALSE(fault);
    EXPECT_NE(fault.error().message.find("ServerSection"), std::string::npos);
    EXPECT_NE(fault.error().message.find("line 3"), std::string::npos);
}

}  // namespace
