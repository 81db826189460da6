#pragma once
// The first steps of a child a test forks before it runs a program: it dies with the test process,
// however that ends, and writes to a log file of its own, with nothing on its standard input.

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <unistd.h>

namespace talv::test {

// In the child, between fork and exec (only calls safe there): false when `parent` has already
// gone, and the child must end at once.
inline bool settle_forked_child(pid_t parent, const char* log) {
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (::getppid() != parent) return false;
    const int out = ::open(log, O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (out >= 0) {
        ::dup2(out, 1);
        ::dup2(out, 2);
    }
    const int null = ::open("/dev/null", O_RDONLY);
    if (null >= 0) ::dup2(null, 0);
    return true;
}

}  // namespace talv::test
