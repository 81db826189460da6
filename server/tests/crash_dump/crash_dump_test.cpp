/*
 * Checks crash reporting by letting real processes crash. Most tests fork a child that installs
 * the handlers on a temporary directory and then panics, faults, aborts or throws; the parent
 * waits for it and compares how it ended with the files it left: panic.log, crash.log and a dump
 * named after the child's pid. Results pass only through the exit status and files, as the parent
 * does not see the child's memory. The test of the next start needs no child: it writes such files
 * itself and calls keep_last_crash on them.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <thread>

#include <fmt/format.h>
#include <platform/fatal_signal.hpp>
#include <testing/temp_env.hpp>

#include "crash_dump/crash_dump.hpp"
#include "crash_dump/last_crash.hpp"
#include "logger/logger.hpp"

namespace {

namespace fs = std::filesystem;
namespace crash = talv::server::crash_dump;
using talv::test::TempDir;
using talv::test::read_file;

struct ChildEnd {
    pid_t pid = -1;
    bool exited = false;  // else killed by `signal`
    int code = -1;
    int signal = 0;
};

// Runs `body` in a forked child whose standard error goes to `dir`/stderr (the sanitizer's report
// of a deliberate crash stays out of the test's output); its end is waited for at most 30 s.
template <typename Body>
ChildEnd run_in_child(const TempDir& dir, Body body) {
    ChildEnd end;
    end.pid = ::fork();
    if (end.pid == 0) {
        const int err = ::open((dir / "stderr").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        if (err >= 0) ::dup2(err, STDERR_FILENO);
        body();
        // _Exit runs no exit handlers or static destructors, so the child does not repeat the
        // clean-up of the test process it was copied from. Code 0 means that `body` came to its
        // end.
        std::_Exit(0);
    }
    // waitpid has no time limit, but a pidfd becomes readable when its process ends, so poll can
    // wait with one. Any result but 1 kills the child, so that the waitpid below returns; a child
    // that hung shows as signal SIGKILL, not as exited.
    const int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, end.pid, 0));
    pollfd ready{pidfd, POLLIN, 0};
    if (::poll(&ready, 1, 30'000) != 1) ::kill(end.pid, SIGKILL);
    ::close(pidfd);
    int status = 0;
    ::waitpid(end.pid, &status, 0);
    end.exited = WIFEXITED(status);
    end.code = end.exited ? WEXITSTATUS(status) : -1;
    end.signal = WIFSIGNALED(status) ? WTERMSIG(status) : 0;
    return end;
}

TEST(CrashDump, PanicsInWorkerThreadsAreReportedAndTheProcessGoesOn) {
    TempDir dir{"server-panic"};
    int panic_line = 0;
    const auto end = run_in_child(dir, [&] {
        talv::server::logger::Logger logger;
        // Code 2 marks a failed setup, apart from the 3 passed to end_process below.
        if (!talv::server::logger::init_logging(logger, dir.path().string(), 3, 0)) std::_Exit(2);
        crash::install_crash_handlers(dir.path());
        for (const char* message : {"first", "second"}) {
            std::thread worker([message, &panic_line] {
                crash::guard_root([&] {
                    panic_line = __LINE__ + 1;
                    PANIC(message);
                });
            });
            // Joining before the next worker starts fixes the order of the two reports, which the
            // parent checks.
            worker.join();
        }
        // Written after both panics, so the file exists only if the process outlived them. The
        // stream is closed at once, which leaves nothing unwritten when end_process ends the
        // child.
        std::ofstream(dir / "alive") << "yes";
        talv::server::logger::end_process(3);
    });
    ASSERT_TRUE(end.exited);
    EXPECT_EQ(end.code, 3);
    EXPECT_TRUE(fs::exists(dir / "alive"));

    const std::string report = read_file(dir / "panic.log");
    const auto first = report.find("panic: panicked at ");
    const auto second = report.find("panic: panicked at ", first + 1);
    ASSERT_EQ(first, 0u) << report;
    ASSERT_NE(second, std::string::npos) << report;
    EXPECT_EQ(report.find("panic: panicked at ", second + 1), std::string::npos);
    EXPECT_NE(report.find(":\nfirst\nbacktrace:\n"), std::string::npos);
    EXPECT_GT(report.find(":\nsecond\nbacktrace:\n"), report.find(":\nfirst\nbacktrace:\n"));
    EXPECT_NE(report.find("crash_dump_test.cpp:"), std::string::npos);
    EXPECT_TRUE(report.ends_with("\n"));

    // The error lines were written out by end_process before the process ended.
    std::string log;
    // Joins the text of the log files, so both error lines are found even if they went to
    // different files. crash.log must be absent: a panic is not a native crash.
    for (const auto& entry : fs::directory_iterator(dir.path())) {
        if (entry.path().filename().string().starts_with("log.")) log += read_file(entry.path());
        EXPECT_NE(entry.path().filename(), "crash.log");
    }
    const auto error_line = log.find(" ERROR panic: panicked at ");
    ASSERT_NE(error_line, std::string::npos) << log;
    EXPECT_NE(log.find(" ERROR panic: panicked at ", error_line + 1), std::string::npos);
}

TEST(CrashDump, AccessViolationWritesTheLineAndTheDump) {
    TempDir dir{"server-segv"};
    const auto end = run_in_child(dir, [&] {
        crash::install_crash_handlers(dir.path());
        // Any access to a PROT_NONE page faults, so the fault address is known in advance. It goes
        // to a file because the parent cannot see the child's variable, in the 16 hex digits the
        // dump uses, and the stream closes before the write below faults. volatile keeps the
        // compiler from dropping that write.
        void* page = ::mmap(nullptr, 4096, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        std::ofstream(dir / "address") << fmt::format("{:016X}", reinterpret_cast<std::uintptr_t>(page));
        *static_cast<volatile int*>(page) = 1;
    });
    // The signal then went on to the previous disposition: the default action, or the sanitizer's report.
    EXPECT_FALSE(end.exited && end.code == 0);
    EXPECT_EQ(read_file(dir / "crash.log"), fmt::format("native crash: exception_code=0xC0000005 pid={}\n", end.pid));
    const std::string dump = read_file(dir / fmt::format("vekta_server-{}.dmp", end.pid));
    EXPECT_NE(dump.find("exception_code=0xC0000005\nsignal=11\n"), std::string::npos) << dump;
    EXPECT_NE(dump.find("fault_address=0x" + read_file(dir / "address") + "\n"), std::string::npos) << dump;
    EXPECT_NE(dump.find("backtrace:\n"), std::string::npos);
}

TEST(CrashDump, SecondNativeReportReplacesTheDumpAndAddsALine) {
    TempDir dir{"server-native"};
    const auto end = run_in_child(dir, [&] {
        crash::install_crash_handlers(dir.path());
        const crash::NativeCrashInfo synthetic{0xE06D7363, SIGILL, nullptr};
        // Calls the report directly, without a signal. Both calls run under one pid and so share
        // the dump's name: the second overwrites the first, and no E06D7363 may remain, while
        // crash.log gains a line for each. Null info is allowed and gives the code 0.
        if (crash::write_native_crash_report(&synthetic) != crash::kExceptionContinueSearch) std::_Exit(2);
        if (crash::write_native_crash_report(nullptr) != crash::kExceptionContinueSearch) std::_Exit(2);
    });
    ASSERT_TRUE(end.exited);
    ASSERT_EQ(end.code, 0);
    EXPECT_EQ(read_file(dir / "crash.log"), fmt::format("native crash: exception_code=0xE06D7363 pid={0}\n"
                                                        "native crash: exception_code=0x00000000 pid={0}\n",
                                                        end.pid));
    const std::string dump = read_file(dir / fmt::format("vekta_server-{}.dmp", end.pid));
    EXPECT_NE(dump.find("exception_code=0x00000000\n"), std::string::npos);
    EXPECT_EQ(dump.find("E06D7363"), std::string::npos);
}

TEST(CrashDump, UnwritableDirectoryLeavesBothHandlersReturning) {
    TempDir dir{"server-unwritable"};
    // A plain file as a parent directory makes the path impossible to create whoever runs the
    // test; permission bits alone would not stop root.
    std::ofstream(dir / "plain") << "x";
    const auto end = run_in_child(dir, [&] {
        crash::install_crash_handlers(dir / "plain" / "sub");
        crash::guard_root([] { PANIC("nowhere to go"); });
        crash::guard_root([] { throw std::runtime_error("nor this"); });
        if (crash::write_native_crash_report(nullptr) != crash::kExceptionContinueSearch) std::_Exit(2);
    });
    ASSERT_TRUE(end.exited);
    EXPECT_EQ(end.code, 0);
    EXPECT_EQ(read_file(dir / "plain"), "x");
}

TEST(CrashDump, ExceptionNobodyCatchesIsReportedThenEndsTheProcess) {
    TempDir dir{"server-terminate"};
    const auto end = run_in_child(dir, [&] {
        crash::install_crash_handlers(dir.path());
        // Without guard_root around it, an exception that leaves a thread function calls
        // std::terminate. The installed handler has to write the report and then exit with its own
        // code; the default, abort, would end the child by SIGABRT and fail the exited check.
        std::thread([] { throw std::runtime_error("escaped"); }).join();
    });
    ASSERT_TRUE(end.exited);
    EXPECT_EQ(end.code, crash::kTerminateExitCode);
    const std::string report = read_file(dir / "panic.log");
    EXPECT_TRUE(report.starts_with("panic: panicked at ")) << report;
    EXPECT_NE(report.find(":\nuncaught exception: escaped\nbacktrace:\n"), std::string::npos) << report;
}

// Set by the slowed hook as it begins: the report is under way.
std::atomic<bool> g_report_begun{false};
// Set in the child after the fork, as is the flag above, so the parent's copies keep their first
// values and each run starts fresh. Atomic because the hook reads it on the crashing thread, not
// on the main one.
std::atomic<long> g_report_delay_ms{0};

// The installed report, begun late: the normal exit is certain to come while it runs.
void slowed_report(int signal_number, void* fault_address) {
    g_report_begun.store(true);
    const long delay_ms = g_report_delay_ms.load();
    // tv_nsec must stay below one second, hence the split: 400 ms gives 0 s and 400,000,000 ns.
    const timespec pause{delay_ms / 1000, (delay_ms % 1000) * 1'000'000};
    ::nanosleep(&pause, nullptr);
    const crash::NativeCrashInfo info{crash::exception_code_of(signal_number), signal_number, fault_address};
    crash::write_native_crash_report(&info);
}

TEST(CrashDump, NormalExitWhileACrashIsReportedEndsByTheSignal) {
    struct Case {
        const char* name;
        void (*crash)();
        int signal;
        std::uint32_t code;
        long delay_ms;  // 0: the report as installed
        void (*end)();
    };
    const auto end_process = [] { talv::server::logger::end_process(0); };
    const auto call_exit = [] { std::exit(0); };
    const Case cases[] = {
        {"fault", [] { __builtin_trap(); }, SIGILL, crash::kIllegalInstruction, 0, end_process},
        {"abort", [] { std::abort(); }, SIGABRT, crash::kStackBufferOverrun, 0, end_process},
        {"fault, slow report", [] { __builtin_trap(); }, SIGILL, crash::kIllegalInstruction, 50, end_process},
        {"abort, slow report", [] { std::abort(); }, SIGABRT, crash::kStackBufferOverrun, 50, end_process},
        // Slower: exit() takes its time on its own (a sanitizer's leak check runs in it).
        {"fault, slow report, exit()", [] { __builtin_trap(); }, SIGILL, crash::kIllegalInstruction, 400, call_exit},
    };
    for (const auto& c : cases) {
        // Unslowed, the exit beat the report about every second time before exits waited for it.
        for (int run = 0; run < (c.delay_ms > 0 ? 1 : 4); ++run) {
            SCOPED_TRACE(fmt::format("{}, run {}", c.name, run));
            // New for each run: the unslowed child waits for crash.log to appear, so none may be
            // there at the start.
            TempDir dir{"server-crash-exit"};
            const auto end = run_in_child(dir, [&] {
                const rlimit no_core{0, 0};
                ::setrlimit(RLIMIT_CORE, &no_core);
                talv::server::logger::Logger logger;
                if (!talv::server::logger::init_logging(logger, dir.path().string(), 3, 0)) std::_Exit(2);
                crash::install_crash_handlers(dir.path());
                if (c.delay_ms > 0) {
                    g_report_delay_ms.store(c.delay_ms);
                    // Comes after install_crash_handlers, so that this hook is the one in place
                    // when the thread crashes.
                    platform::install_fatal_signal_hook(slowed_report);
                }
                // Detached, because joining would keep the main thread from its exit. If no report
                // ever begins, the loops below spin until the parent's 30 s are over, and the
                // signal is then SIGKILL instead of the expected one.
                std::thread(c.crash).detach();
                // The main body ends as soon as the crash is being reported.
                if (c.delay_ms > 0) {
                    while (!g_report_begun.load()) std::this_thread::yield();
                } else {
                    while (!fs::exists(dir / "crash.log")) std::this_thread::yield();
                }
                c.end();
            });
            ASSERT_FALSE(end.exited) << "exit code " << end.code;
            EXPECT_EQ(end.signal, c.signal);
            EXPECT_EQ(read_file(dir / "crash.log"), fmt::format("native crash: exception_code=0x{:08X} pid={}\n", c.code, end.pid));
            const std::string dump = read_file(dir / fmt::format("vekta_server-{}.dmp", end.pid));
            // The pid line and the heading stand right before the frames. More text after them
            // shows that frames were written, and the final newline that the last line is whole,
            // so the exit did not cut the report short.
            const std::string tail = fmt::format("pid={}\nbacktrace:\n", end.pid);
            const auto frames = dump.find(tail);
            ASSERT_NE(frames, std::string::npos) << dump;
            EXPECT_GT(dump.size(), frames + tail.size()) << dump;
            EXPECT_TRUE(dump.ends_with("\n")) << dump;
        }
    }
}

// What a start finds in the log directory, and what it keeps aside of it and leaves out.
TEST(CrashDump, TheLastCrashIsKeptAsideByTheNextStartAndClearedByTheOneAfter) {
    namespace last = talv::server::crash_dump;
    TempDir dir{"server-last-crash"};
    const auto kept = dir / "last_crash";
    const auto write = [](const fs::path& file, const std::string& text) { std::ofstream(file, std::ios::binary) << text; };
    // The dump of a crash in `library` or, when that is empty, one with no library line. Two
    // frames lie in the library, at +0x1d and +0x99, after one of the program's own; the expected
    // reason names the first library frame.
    const auto dump_of = [](const std::string& library) {
        return "vekta_server crash dump\nexception_code=0xC0000005\nsignal=11\nfault_address=0x0000000000000010\npid=7\n" +
               (library.empty() ? std::string() : "library=" + library + "\n") + "backtrace:\n/usr/bin/vekta_server(+0x10)[0x5]\n" +
               library + "(SKF_EnumDev+0x1d)[0x7f00]\n" + library + "(SKF_EnumDev+0x99)[0x7f01]\n";
    };
    const auto crashed_run = [&](const std::string& dump) {
        write(dir / "log.2025-03-04-09", "the crashed run's log\n");
        write(dir / "panic.log", "panic\n");
        write(dir / "crash.log", "native crash: exception_code=0xC0000005 pid=7\n");
        write(dir / "vekta_server-7.dmp", dump);
    };

    // A crash in a vendor's library: its report goes aside, the library is left out.
    crashed_run(dump_of("/lib/a/skf.so"));
    // The reason is put together from the dump: code, signal, then the library's file name and its
    // first frame, without the directory and the address in brackets.
    const last::CrashedLibrary a{"/lib/a/skf.so", "exception_code=0xC0000005 signal=11 skf.so(SKF_EnumDev+0x1d)"};
    EXPECT_EQ(last::keep_last_crash(dir.path()), std::vector<last::CrashedLibrary>{a});
    for (const char* name : {"log.2025-03-04-09", "panic.log", "crash.log", "vekta_server-7.dmp"}) {
        EXPECT_FALSE(fs::exists(dir / name)) << name;
        EXPECT_TRUE(fs::exists(kept / name)) << name;
    }
    EXPECT_EQ(read_file(kept / "log.2025-03-04-09"), "the crashed run's log\n");

    // The run that left a out crashes in b: both stay out, and only the newer report is kept.
    write(dir / "log.2025-03-04-10", "the second run's log\n");
    write(dir / "crash.log", "native crash: exception_code=0xC0000005 pid=8\n");
    write(dir / "vekta_server-8.dmp", dump_of("/lib/b/skf.so"));
    const last::CrashedLibrary b{"/lib/b/skf.so", "exception_code=0xC0000005 signal=11 skf.so(SKF_EnumDev+0x1d)"};
    // The newest comes first. a has to be carried over from the earlier start, as the crash files
    // of this run name only b.
    EXPECT_EQ(last::keep_last_crash(dir.path()), (std::vector<last::CrashedLibrary>{b, a}));
    EXPECT_FALSE(fs::exists(kept / "vekta_server-7.dmp"));
    EXPECT_FALSE(fs::exists(kept / "log.2025-03-04-09"));
    EXPECT_EQ(read_file(kept / "log.2025-03-04-10"), "the second run's log\n");

    // A run that ended without a crash: the next start clears what was kept, and leaves nothing out.
    write(dir / "log.2025-03-04-11", "a run without a crash\n");
    // With a new log but no new crash file, the run counts as ended well: the folder goes, and
    // neither a nor b is listed any more.
    EXPECT_EQ(last::keep_last_crash(dir.path()), std::vector<last::CrashedLibrary>{});
    EXPECT_FALSE(fs::exists(kept));
    EXPECT_TRUE(fs::exists(dir / "log.2025-03-04-11"));

    // A crash outside every vendor's library is kept and leaves nothing out.
    crashed_run(dump_of(""));
    EXPECT_EQ(last::keep_last_crash(dir.path()), std::vector<last::CrashedLibrary>{});
    EXPECT_TRUE(fs::exists(kept / "vekta_server-7.dmp"));

    // A file someone put beside a kept report stays, and the next crash's report still goes in.
    write(kept / "notes.txt", "what the user wrote down\n");
    write(dir / "log.2025-03-04-12", "a run without a crash\n");
    // Clearing removes the kept report but not a file it did not put there, so the folder survives
    // here, unlike after the earlier clean run.
    EXPECT_EQ(last::keep_last_crash(dir.path()), std::vector<last::CrashedLibrary>{});
    EXPECT_FALSE(fs::exists(kept / "vekta_server-7.dmp"));
    crashed_run(dump_of("/lib/a/skf.so"));
    EXPECT_EQ(last::keep_last_crash(dir.path()), std::vector<last::CrashedLibrary>{a});
    EXPECT_TRUE(fs::exists(kept / "vekta_server-7.dmp"));
    EXPECT_FALSE(fs::exists(dir / "crash.log"));
    EXPECT_EQ(read_file(kept / "notes.txt"), "what the user wrote down\n");

    // "last_crash" that is not a folder of ours is left alone, and nothing moves into it.
    fs::remove_all(kept);
    TempDir elsewhere{"server-last-crash-elsewhere"};
    // Following the link would change files in a directory outside the logs. The call must leave
    // everything as it is: crash.log stays where it was, and even a, which the dump names, is not
    // returned.
    fs::create_directory_symlink(elsewhere.path(), kept);
    crashed_run(dump_of("/lib/a/skf.so"));
    EXPECT_EQ(last::keep_last_crash(dir.path()), std::vector<last::CrashedLibrary>{});
    EXPECT_TRUE(fs::is_symlink(kept));
    EXPECT_TRUE(fs::is_empty(elsewhere.path()));
    EXPECT_TRUE(fs::exists(dir / "crash.log"));
}

TEST(CrashDump, ExceptionCodes) {
    // SIGSEGV and SIGBUS share one code. SIGTERM, which is no crash, gets 0, the code a report
    // without info also carries.
    EXPECT_EQ(crash::exception_code_of(SIGSEGV), 0xC0000005u);
    EXPECT_EQ(crash::exception_code_of(SIGBUS), 0xC0000005u);
    EXPECT_EQ(crash::exception_code_of(SIGILL), 0xC000001Du);
    EXPECT_EQ(crash::exception_code_of(SIGFPE), 0xC0000094u);
    EXPECT_EQ(crash::exception_code_of(SIGABRT), 0xC0000409u);
    EXPECT_EQ(crash::exception_code_of(SIGTERM), 0u);
}

}  // namespace
