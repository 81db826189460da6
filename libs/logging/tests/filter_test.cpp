/*
 * Checks how directive strings are read and applied. One table pairs a string and a target with
 * the level that level_for() must give, and a list holds strings that parse() must refuse.
 */
#include <gtest/gtest.h>

#include "logging/filter.hpp"

namespace {

using talv::logging::LevelFilter;
namespace level = spdlog::level;

TEST(LevelFilter, DirectivesGiveDefaultAndPerTargetPrefixLevels) {
    struct Case {
        const char* directives;
        const char* target;
        level::level_enum expected;
    };
    const Case cases[] = {
        {"", "talv_client", level::info},
        {"debug", "talv_client::gui::app", level::debug},
        {"WARN", "talv_client", level::warn},
        {"warn,talv_client::tray=trace", "talv_client::tray::windows_backend", level::trace},
        {"warn,talv_client::tray=trace", "talv_client::tray", level::trace},
        {"warn,talv_client::tray=trace", "talv_client::trayx", level::warn},  // prefix by whole path segments
        {"warn,talv_client::tray=trace", "talv_client", level::warn},
        {"talv_client=error, talv_client::logging=debug", "talv_client::logging", level::debug},
        {"talv_client=error, talv_client::logging=debug", "talv_client::deep_link", level::err},
        {"talv_client=off", "talv_client::x", level::off},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.directives) + " / " + c.target);
        auto filter = LevelFilter::parse(c.directives);
        // Stops the test here on a failed parse, since the next line dereferences the result.
        ASSERT_TRUE(filter);
        EXPECT_EQ(filter->level_for(c.target), c.expected);
    }
    // A filter can also be built from a level alone, which then holds for a target that no
    // directive names.
    EXPECT_EQ(LevelFilter(level::warn).level_for("vekta_server::server"), level::warn);
}

TEST(LevelFilter, InvalidDirectivesDoNotParse) {
    // Each string fails in its own way: unknown default level, unknown level for a target, empty
    // target, space inside a target, single colon, leading "::". The last one starts with a good
    // directive, so it also shows that one bad part rejects the whole.
    for (const char* bad : {"verbose", "talv_client=loud", "=debug", "talv client=debug", "a:b=debug", "info,::x=debug"}) {
        SCOPED_TRACE(bad);
        EXPECT_FALSE(LevelFilter::parse(bad));
    }
}

}  // namespace
