#include <gtest/gtest.h>
#include <spdlog/pattern_formatter.h>
#include <spdlog/sinks/ringbuffer_sink.h>

#include "logging/log.hpp"

namespace {

using namespace talv::logging;

TEST(LoggerRegistry, LoggersFetchedEarlyFollowEachInstalledPipelineAndItsLevels) {
    auto early = logger("vekta_server::ws_handler");
    EXPECT_EQ(early, logger("vekta_server::ws_handler"));
    early->error("before any pipeline");  // goes nowhere, and does not fail

    auto lines = std::make_shared<spdlog::sinks::ringbuffer_sink_mt>(16);
    lines->set_formatter(std::make_unique<spdlog::pattern_formatter>("%n %l %v", spdlog::pattern_time_type::local, ""));
    install_pipeline({lines}, *LevelFilter::parse("warn,vekta_server::device_thread=debug"));
    early->info("dropped below warn");
    early->warn("kept");
    logger("vekta_server::device_thread")->debug("kept by its own directive");
    reset_pipeline();
    early->error("after the reset");
    EXPECT_EQ(lines->last_formatted(), (std::vector<std::string>{"vekta_server::ws_handler warning kept",
                                                                  "vekta_server::device_thread debug kept by its own directive"}));
}

}  // namespace
