#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <thread>

#include <gtest/gtest.h>

#include "platform/fatal_signal.hpp"

namespace {

using namespace std::chrono_literals;

std::atomic<bool> g_hook_begun{false};

// A hook that never finishes.
void hung_hook(int, void*) {
    g_hook_begun.store(true);
    const timespec pause{1, 0};
    while (true) ::nanosleep(&pause, nullptr);
}

// The status of a forked child that runs `body` and then exits with 7; killed after 30 s.
template <typename Body>
int status_of_child(Body body) {
    const pid_t pid = ::fork();
    if (pid == 0) {
        const rlimit no_core{0, 0};
        ::setrlimit(RLIMIT_CORE, &no_core);
        body();
        std::_Exit(7);
    }
    const int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
    pollfd ready{pidfd, POLLIN, 0};
    if (::poll(&ready, 1, 30'000) != 1) ::kill(pid, SIGKILL);
    ::close(pidfd);
    int status = 0;
    ::waitpid(pid, &status, 0);
    return status;
}

TEST(FatalSignal, ExitYieldsToAFatalSignalEvenWhenItsHookHangs) {
    const int hung = status_of_child([] {
        platform::install_fatal_signal_hook(hung_hook);
        std::thread([] { __builtin_trap(); }).detach();
        while (!g_hook_begun.load()) std::this_thread::yield();
        platform::yield_to_fatal_signal(200ms);
    });
    EXPECT_TRUE(WIFSIGNALED(hung) && WTERMSIG(hung) == SIGILL) << hung;

    // Without a fatal signal the exit goes on at once with its own code.
    const int calm = status_of_child([] {
        platform::install_fatal_signal_hook(hung_hook);
        platform::yield_to_fatal_signal(30s);
    });
    EXPECT_TRUE(WIFEXITED(calm) && WEXITSTATUS(calm) == 7) << calm;
}

}  // namespace
