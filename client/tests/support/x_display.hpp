#pragma once
// A private Xvfb for tests that put real windows on a display. The server picks its own free
// display number (-displayfd), so tests running side by side never race for one; it writes to a
// log file rather than the test's output (ctest waits for that pipe to close), and it dies with
// the test process even when the test is killed or aborts. Like a desktop's server, which always
// has a window manager connected, it does not reset when its last client leaves (a resetting
// server refuses the connections that come meanwhile), unless the test asks for that.

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "testing/forked_child.hpp"

namespace talv::test {

inline bool have_program(const std::string& name) {
    return std::system(("command -v " + name + " >/dev/null 2>&1").c_str()) == 0;
}

class XDisplay {
public:
    enum class Reset { Never, WhenLastClientLeaves };

    // Starts the server; `display()` is empty when it did not come up within `wait_ms`.
    explicit XDisplay(const std::filesystem::path& log, Reset reset = Reset::Never, int wait_ms = 20000) {
        int fds[2];
        if (::pipe2(fds, O_CLOEXEC) != 0) return;
        const pid_t parent = ::getpid();
        const pid_t pid = ::fork();
        if (pid == 0) {
            if (!settle_forked_child(parent, log.c_str())) ::_exit(127);
            ::dup2(fds[1], 3);  // dup2 clears close-on-exec on the copy
            const char* no_reset = reset == Reset::Never ? "-noreset" : static_cast<const char*>(nullptr);
            ::execlp("Xvfb", "Xvfb", "-displayfd", "3", "-screen", "0", "1280x800x24", "-nolisten", "tcp", no_reset,
                     static_cast<char*>(nullptr));
            ::_exit(127);
        }
        ::close(fds[1]);
        if (pid < 0) {
            ::close(fds[0]);
            return;
        }
        m_pid = pid;
        std::string number;
        pollfd p{fds[0], POLLIN, 0};
        while (::poll(&p, 1, wait_ms) == 1) {
            char c;
            if (::read(fds[0], &c, 1) != 1 || c == '\n') break;
            number += c;
        }
        ::close(fds[0]);
        if (number.empty() || number.find_first_not_of("0123456789") != std::string::npos) {
            stop();
            return;
        }
        m_display = ":" + number;
    }
    ~XDisplay() { stop(); }
    XDisplay(const XDisplay&) = delete;
    XDisplay& operator=(const XDisplay&) = delete;

    const std::string& display() const { return m_display; }

    void stop() {
        if (m_pid <= 0) return;
        ::kill(m_pid, SIGTERM);
        ::waitpid(m_pid, nullptr, 0);
        m_pid = -1;
    }

private:
    pid_t m_pid = -1;
    std::string m_display;
};

// A shell command for an X program on `display`, bounded in time: xdotool's "--sync" waits for a
// window, and a window that never gets there must fail the test rather than hang it.
inline std::string x_command(const std::string& display, const std::string& program_and_args) {
    return "DISPLAY=" + display + " timeout 20 " + program_and_args;
}

inline std::string xdotool_command(const std::string& display, const std::string& args) {
    return x_command(display, "xdotool " + args);
}

}  // namespace talv::test
