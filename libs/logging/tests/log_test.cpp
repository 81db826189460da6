/*
 * Checks the process-wide logger registry: that loggers are shared, that they follow each
 * installed pipeline, and that replacing a pipeline under load loses no line. The first test reads
 * formatted text from a ring buffer; the second counts lines while several threads log. Both work
 * on the same registry, so each ends its use of it with reset_pipeline(), which detaches its
 * sinks.
 */
#include <atomic>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <spdlog/pattern_formatter.h>
#include <spdlog/sinks/ringbuffer_sink.h>

#include "logging/log.hpp"

namespace {

using namespace talv::logging;

// Counts the lines it is given. The count is atomic because the logging threads call log() at the
// same time, with no lock around the call.
struct CountingSink final : spdlog::sinks::sink {
    void log(const spdlog::details::log_msg&) override { ++lines; }
    void flush() override {}
    void set_pattern(const std::string&) override {}
    void set_formatter(std::unique_ptr<spdlog::formatter>) override {}
    std::atomic<int> lines = 0;
};

TEST(LoggerRegistry, LoggersFetchedEarlyFollowEachInstalledPipelineAndItsLevels) {
    auto early = logger("vekta_server::ws_handler");
    // Equal pointers: the second call finds the stored logger instead of making another.
    EXPECT_EQ(early, logger("vekta_server::ws_handler"));
    early->error("before any pipeline");  // goes nowhere, and does not fail

    auto lines = std::make_shared<spdlog::sinks::ringbuffer_sink_mt>(16);
    // The empty last argument is the line ending, so the captured lines compare without a newline.
    lines->set_formatter(std::make_unique<spdlog::pattern_formatter>("%n %l %v", spdlog::pattern_time_type::local, ""));
    install_pipeline({lines}, *LevelFilter::parse("warn,vekta_server::device_thread=debug"));
    early->info("dropped below warn");
    early->warn("kept");
    logger("vekta_server::device_thread")->debug("kept by its own directive");
    reset_pipeline();
    early->error("after the reset");
    // Just two lines arrive: the info line is below warn, and the errors before the install and
    // after the reset had no output to go to.
    EXPECT_EQ(lines->last_formatted(), (std::vector<std::string>{"vekta_server::ws_handler warning kept",
                                                                  "vekta_server::device_thread debug kept by its own directive"}));
}

// Threads keep logging while the pipeline is replaced again and again, by one output and by three in
// turn: every line reaches all the outputs of exactly one installed pipeline, and nothing is read
// after it was freed.
TEST(LoggerRegistry, PipelineIsReplacedWhileThreadsLog) {
    constexpr int kThreads = 4;
    constexpr int kLinesEach = 2000;
    std::vector<std::vector<std::shared_ptr<CountingSink>>> pipelines;
    auto install_next = [&pipelines] {
        std::vector<std::shared_ptr<CountingSink>> outputs(pipelines.size() % 2 == 0 ? 1 : 3);
        std::vector<spdlog::sink_ptr> sinks;
        // The inner assignment puts the same sink into both lists, so its count can still be read
        // after the pipeline has been replaced.
        for (auto& output : outputs) sinks.push_back(output = std::make_shared<CountingSink>());
        pipelines.push_back(std::move(outputs));
        install_pipeline(std::move(sinks), LevelFilter(spdlog::level::info));
    };
    // An output must be in place before the threads start, or their first lines would go nowhere
    // and the total would fall short.
    install_next();

    std::atomic<int> running = kThreads;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&running, t] {
            auto log = logger("talv::logging::race_" + std::to_string(t));
            for (int i = 0; i < kLinesEach; ++i) log->info("line {}", i);
            --running;
        });
    }
    while (running > 0) install_next();
    // After the joins no line is still on its way, so the counts read below are final.
    for (auto& thread : threads) thread.join();
    reset_pipeline();

    int delivered = 0;
    for (const auto& outputs : pipelines) {
        // A log call loads the sink list once, so the outputs of one pipeline must have equal
        // counts. The first one stands for the pipeline in the sum; adding all three would count a
        // line three times.
        for (const auto& output : outputs) EXPECT_EQ(output->lines, outputs.front()->lines);
        delivered += outputs.front()->lines;
    }
    EXPECT_EQ(delivered, kThreads * kLinesEach);
    // One pipeline was installed before the threads, so more than two means the loop replaced it
    // at least twice.
    EXPECT_GT(pipelines.size(), 2u);
}

}  // namespace
