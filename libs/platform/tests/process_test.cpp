#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <thread>

#include <gtest/gtest.h>

#include "platform/listener_notice.hpp"
#include "platform/process.hpp"
#include "testing/temp_env.hpp"

namespace {

namespace fs = std::filesystem;

struct ScriptDir {
    ScriptDir() {
        char pattern[] = "/tmp/talv-process-XXXXXX";
        path = ::mkdtemp(pattern);
    }
    ~ScriptDir() { fs::remove_all(path); }
    fs::path script(const std::string& name, const std::string& body) const {
        const auto file = path / name;
        std::ofstream(file) << "#!/bin/sh\n" << body << "\n";
        fs::permissions(file, fs::perms::owner_all);
        return file;
    }
    fs::path path;
};

bool ends_within(const platform::ChildProcess& child, std::chrono::milliseconds limit) {
    return platform::pidfd_ends_within(child.pidfd(), limit);
}

TEST(Process, ChildRunsInItsFolderAndReportsItsExit) {
    ScriptDir dir;
    fs::create_directory(dir.path / "work");
    auto child = platform::spawn_child(dir.script("child", "pwd > where; exit 3"), dir.path / "work");
    ASSERT_TRUE(child) << child.error().message();
    ASSERT_TRUE(ends_within(*child, std::chrono::seconds(10)));
    EXPECT_EQ(child->reap().value(), "exit status: 3");
    EXPECT_EQ(child->reap().value(), "exit status: 3");
    std::ifstream where(dir.path / "work" / "where");
    std::string line;
    std::getline(where, line);
    EXPECT_EQ(fs::path(line), fs::canonical(dir.path / "work"));
}

// The wait on a pidfd ends with the process, or at its limit while the process runs.
TEST(Process, AWaitOnThePidfdEndsWithTheProcessOrAtItsLimit) {
    using Clock = std::chrono::steady_clock;
    ScriptDir dir;
    auto child = platform::spawn_child(dir.script("sleeper", "exec sleep 30"), dir.path);
    ASSERT_TRUE(child);
    auto started = Clock::now();
    EXPECT_FALSE(platform::pidfd_ends_within(child->pidfd(), std::chrono::milliseconds(50)));
    EXPECT_GE(Clock::now() - started, std::chrono::milliseconds(50));
    ASSERT_TRUE(platform::pidfd_signal(child->pidfd(), SIGKILL));
    started = Clock::now();
    EXPECT_TRUE(platform::pidfd_ends_within(child->pidfd(), std::chrono::seconds(30)));
    EXPECT_LT(Clock::now() - started, std::chrono::seconds(10));
    // Ended, it is seen at once, also with no time to wait.
    EXPECT_TRUE(platform::pidfd_ends_within(child->pidfd(), std::chrono::milliseconds(0)));
    EXPECT_TRUE(platform::pidfd_exited(child->pidfd()));
}

TEST(Process, SignalsAndDropKill) {
    ScriptDir dir;
    const auto sleeper = dir.script("sleeper", "exec sleep 30");
    auto child = platform::spawn_child(sleeper, dir.path);
    ASSERT_TRUE(child);
    EXPECT_FALSE(platform::pidfd_exited(child->pidfd()));
    ASSERT_TRUE(platform::pidfd_signal(child->pidfd(), SIGTERM));
    ASSERT_TRUE(ends_within(*child, std::chrono::seconds(10)));
    EXPECT_EQ(child->reap().value(), "signal: 15 (SIGTERM)");

    std::uint32_t pid = 0;
    {
        auto dropped = platform::spawn_child(sleeper, dir.path);
        ASSERT_TRUE(dropped);
        pid = dropped->pid();
        EXPECT_EQ(platform::process_user(pid).value(), ::getuid());
    }
    // Killed and reaped with its handle: the id names no process any more.
    EXPECT_FALSE(platform::open_pidfd(pid));
}

// A descriptor opened without close-on-exec (as Asio opens its sockets) stays with the parent: once
// the parent lets go of a pipe's write end, its reader sees the end although the child still runs.
TEST(Process, ChildGetsOnlyTheStandardStreams) {
    ScriptDir dir;
    int ends[2];
    ASSERT_EQ(::pipe(ends), 0);
    auto child = platform::spawn_child(dir.script("sleeper", "exec sleep 30"), dir.path);
    ::close(ends[1]);
    ASSERT_TRUE(child);
    pollfd reader{ends[0], POLLIN, 0};
    EXPECT_EQ(::poll(&reader, 1, 10000), 1);
    char byte = 0;
    EXPECT_EQ(::read(ends[0], &byte, 1), 0);
    EXPECT_FALSE(platform::pidfd_exited(child->pidfd()));
    ::close(ends[0]);
}

// A child that says so in the file "got" when SIGTERM reaches it, then ends; "ready" says it listens.
fs::path term_reporter(const ScriptDir& dir) {
    return dir.script("reporter", "trap 'echo term > got; kill $!; exit 0' TERM\necho ready > ready\nsleep 30 &\nwait $!");
}

bool file_says(const fs::path& file, const std::string& text, std::chrono::milliseconds limit) {
    const auto until = std::chrono::steady_clock::now() + limit;
    while (true) {
        std::string line;
        std::getline(std::ifstream(file) >> std::ws, line);
        if (line == text) return true;
        if (std::chrono::steady_clock::now() > until) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

// The parent-death signal follows the thread that forked: a child asked for by a thread that has
// ended since runs on, and it is told to end (SIGTERM) when the whole process dies, even by SIGKILL.
TEST(Process, ChildEndsWithTheProcessNotWithTheThreadThatAskedForIt) {
    ScriptDir dir;
    const auto reporter = term_reporter(dir);
    std::optional<platform::ChildProcess> child;
    std::thread([&] {
        auto started = platform::spawn_child(reporter, dir.path);
        if (started) child.emplace(std::move(*started));
    }).join();
    ASSERT_TRUE(child);
    ASSERT_TRUE(file_says(dir.path / "ready", "ready", std::chrono::seconds(10)));
    // Ready to tell a SIGTERM, which must not come, it is given half a second to show one.
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    EXPECT_FALSE(platform::pidfd_exited(child->pidfd()));
    EXPECT_FALSE(fs::exists(dir.path / "got"));
    // Ended as it asks, so nothing of it stays behind.
    ASSERT_TRUE(platform::pidfd_signal(child->pidfd(), SIGTERM));
    EXPECT_TRUE(ends_within(*child, std::chrono::seconds(10)));
    child.reset();
    for (const auto* file : {"ready", "got"}) fs::remove(dir.path / file);

    // A copy of this process asks for the child and is killed.
    int report[2];
    ASSERT_EQ(::pipe2(report, O_CLOEXEC), 0);
    const pid_t parent = ::fork();
    ASSERT_NE(parent, -1);
    if (parent == 0) {
        auto grandchild = platform::spawn_child(reporter, dir.path);
        const std::uint32_t pid = grandchild ? grandchild->pid() : 0;
        (void)!::write(report[1], &pid, sizeof pid);
        ::pause();
        ::_exit(0);
    }
    ::close(report[1]);
    std::uint32_t grandchild = 0;
    const bool reported = ::read(report[0], &grandchild, sizeof grandchild) == static_cast<ssize_t>(sizeof grandchild);
    ::close(report[0]);
    auto watched = platform::open_pidfd(grandchild);
    EXPECT_TRUE(file_says(dir.path / "ready", "ready", std::chrono::seconds(10)));
    ::kill(parent, SIGKILL);
    ::waitpid(parent, nullptr, 0);
    ASSERT_TRUE(reported && grandchild != 0);
    ASSERT_TRUE(watched);
    EXPECT_TRUE(file_says(dir.path / "got", "term", std::chrono::seconds(10)));
    pollfd ended{watched->get(), POLLIN, 0};
    EXPECT_EQ(::poll(&ended, 1, 10000), 1);
    (void)platform::pidfd_signal(*watched, SIGKILL);
}

// A child asked to lead a session of its own does (so no terminal's signal for this process's group
// reaches it); by default it stays in this process's session and group.
TEST(Process, AChildLeadsASessionOfItsOwnOnlyWhenAskedTo) {
    ScriptDir dir;
    const auto reporter = term_reporter(dir);
    for (const auto session : {platform::ChildSession::Shared, platform::ChildSession::Own}) {
        SCOPED_TRACE(session == platform::ChildSession::Own ? "own session" : "shared session");
        auto child = platform::spawn_child(reporter, dir.path, std::nullopt, session);
        ASSERT_TRUE(child) << child.error().message();
        ASSERT_TRUE(file_says(dir.path / "ready", "ready", std::chrono::seconds(10)));
        const auto pid = static_cast<pid_t>(child->pid());
        if (session == platform::ChildSession::Own) {
            EXPECT_EQ(::getsid(pid), pid);
            EXPECT_EQ(::getpgid(pid), pid);
        } else {
            EXPECT_EQ(::getsid(pid), ::getsid(0));
            EXPECT_EQ(::getpgid(pid), ::getpgrp());
        }
        ASSERT_TRUE(platform::pidfd_signal(child->pidfd(), SIGTERM));
        EXPECT_TRUE(ends_within(*child, std::chrono::seconds(10)));
        fs::remove(dir.path / "ready");
    }
}

// The handed descriptor reaches the child as descriptor 3, named in its environment (any value the
// parent had there given up).
TEST(Process, HandedDescriptorArrivesAsThreeAndIsNamed) {
    ScriptDir dir;
    int ends[2];
    ASSERT_EQ(::pipe2(ends, O_CLOEXEC), 0);
    std::optional<talv::test::ScopedEnv> inherited;
    inherited.emplace("TALV_TEST_HANDED_FD", "9");
    auto child = platform::spawn_child(dir.script("child", "echo \"fd=$TALV_TEST_HANDED_FD\" >&3"),
                                       dir.path, platform::HandedDescriptor{ends[1], "TALV_TEST_HANDED_FD"});
    inherited.reset();
    ::close(ends[1]);
    ASSERT_TRUE(child) << child.error().message();
    std::string said;
    char chunk[256];
    for (ssize_t got; (got = ::read(ends[0], chunk, sizeof chunk)) > 0;) said.append(chunk, static_cast<std::size_t>(got));
    ::close(ends[0]);
    EXPECT_EQ(said, "fd=3\n");
    ASSERT_TRUE(ends_within(*child, std::chrono::seconds(10)));
    EXPECT_EQ(child->reap().value(), "exit status: 0");
}

// Where the asking process's descriptors lie does not matter: a handed pipe that already is
// descriptor 3 (close-on-exec, as pipes are made) still reaches the child, and with a standard
// stream closed and 3 free the exec error of a missing program still comes back as the error.
TEST(Process, HandedDescriptorAndExecErrorsWhereverTheDescriptorsLie) {
    ScriptDir dir;
    const auto writer = dir.script("writer", "echo \"fd=$TALV_TEST_HANDED_FD\" >&3");
    enum class Layout { HandedIsThree, StreamClosedThreeFree };
    struct Outcome {
        int status = -1;       // how the writer ended: 0 when it wrote to its descriptor 3
        int missing = 0;       // the error of a program that is not there
    };
    for (const auto layout : {Layout::HandedIsThree, Layout::StreamClosedThreeFree}) {
        SCOPED_TRACE(layout == Layout::HandedIsThree ? "handed pipe at 3" : "standard error closed, 3 free");
        int notice[2];
        int result[2];
        ASSERT_EQ(::pipe2(notice, O_CLOEXEC), 0);
        ASSERT_EQ(::pipe2(result, O_CLOEXEC), 0);
        // A copy of this process lays its descriptors out so and asks for the children.
        const pid_t copy = ::fork();
        ASSERT_NE(copy, -1);
        if (copy == 0) {
            const int report = ::fcntl(result[1], F_DUPFD_CLOEXEC, 70);
            int handed = ::fcntl(notice[1], F_DUPFD_CLOEXEC, 71);
            for (const int fd : {notice[0], notice[1], result[0], result[1]}) ::close(fd);
            if (layout == Layout::HandedIsThree) {
                ::dup3(handed, 3, O_CLOEXEC);
                ::close(handed);
                handed = 3;
            } else {
                ::close(3);
                ::close(STDERR_FILENO);
            }
            Outcome outcome;
            const platform::HandedDescriptor given{handed, "TALV_TEST_HANDED_FD"};
            if (auto child = platform::spawn_child(writer, dir.path, given)) {
                const auto ended = child->reap();
                outcome.status = ended && *ended == "exit status: 0" ? 0 : 1;
            }
            auto missing = platform::spawn_child(dir.path / "absent", dir.path, given);
            outcome.missing = missing ? 0 : missing.error().value();
            (void)!::write(report, &outcome, sizeof outcome);
            ::_exit(0);
        }
        ::close(notice[1]);
        ::close(result[1]);
        std::string said;
        char chunk[256];
        for (ssize_t got; (got = ::read(notice[0], chunk, sizeof chunk)) > 0;) said.append(chunk, static_cast<std::size_t>(got));
        Outcome outcome;
        const bool reported = ::read(result[0], &outcome, sizeof outcome) == static_cast<ssize_t>(sizeof outcome);
        ::close(notice[0]);
        ::close(result[0]);
        int status = 0;
        ::waitpid(copy, &status, 0);
        ASSERT_TRUE(reported);
        EXPECT_EQ(said, "fd=3\n");
        EXPECT_EQ(outcome.status, 0);
        EXPECT_EQ(outcome.missing, ENOENT);
    }
}

TEST(ListenerNotice, OnlyACompleteLineWithAnInodeIsRead) {
    struct Case {
        const char* line;
        std::optional<std::uint64_t> inode;
    };
    const Case cases[] = {
        {"listening 123456\n", 123456},
        {"listening 18446744073709551615\n", 18446744073709551615ull},
        {"listening 123456", std::nullopt},
        {"listening 0\n", std::nullopt},
        {"listening \n", std::nullopt},
        {"listening 12x\n", std::nullopt},
        {"listening -1\n", std::nullopt},
        {"listening 18446744073709551616\n", std::nullopt},
        {"bound 12\n", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(platform::parse_listener_notice(c.line), c.inode) << c.line;
}

TEST(Process, NameAndUserOfAProcessAsAnyoneReadsThem) {
    const auto self = static_cast<std::uint32_t>(::getpid());
    EXPECT_EQ(platform::process_name(self).value(), fs::canonical("/proc/self/exe").filename().string().substr(0, platform::kProcessNameLimit));
    EXPECT_EQ(platform::process_user(self).value(), ::getuid());
    EXPECT_FALSE(platform::process_name(0));
}

TEST(Process, FailuresAreErrors) {
    ScriptDir dir;
    auto missing = platform::spawn_child(dir.path / "absent", dir.path);
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().value(), ENOENT);
    auto no_folder = platform::spawn_child(dir.script("child", "exit 0"), dir.path / "absent");
    EXPECT_FALSE(no_folder);
    EXPECT_FALSE(platform::open_pidfd(0));
    EXPECT_EQ(platform::process_executable(static_cast<std::uint32_t>(::getpid())).value(), fs::canonical("/proc/self/exe"));
    EXPECT_EQ(platform::describe_wait_status(0), "exit status: 0");
    EXPECT_EQ(platform::describe_wait_status(SIGKILL), "signal: 9 (SIGKILL)");
}

}  // namespace
