#pragma once
// What a sandbox or a service manager takes away from a process, applied by a test to a child it
// forks (before it runs a server, or between fork and exec of a real program). Only system calls:
// safe in a child forked from a process with other threads.

#include <fcntl.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <net/if.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstring>
#include <functional>
#include <string>
#include <string_view>
#include <thread>

#if defined(__x86_64__)
#define TALV_TEST_AUDIT_ARCH 0xC000003Eu  // AUDIT_ARCH_X86_64
#elif defined(__aarch64__)
#define TALV_TEST_AUDIT_ARCH 0xC00000B7u  // AUDIT_ARCH_AARCH64
#endif

namespace talv::test {

inline constexpr std::string_view kCannotHideTables = "needs root to mount a /proc without /proc/net";
inline constexpr std::string_view kCannotMakeNetwork = "needs root to give a process a network of its own";

#ifdef TALV_TEST_AUDIT_ARCH
namespace confinement_detail {
// Installs a seccomp filter whose `rules` (each road through them ending in a return) see a call
// of this machine's architecture with its number loaded; a call of another architecture passes.
// It holds for the process and everything it executes from then on. Only system calls.
template <std::size_t N>
bool install_call_filter(const sock_filter (&rules)[N]) {
    sock_filter filter[4 + N] = {
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, static_cast<unsigned>(offsetof(seccomp_data, arch))),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, TALV_TEST_AUDIT_ARCH, 1, 0),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, static_cast<unsigned>(offsetof(seccomp_data, nr))),
    };
    for (std::size_t i = 0; i < N; ++i) filter[4 + i] = rules[i];
    const sock_fprog program{static_cast<unsigned short>(4 + N), filter};
    return ::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0 && ::prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program) == 0;
}
}  // namespace confinement_detail
#endif

// A seccomp filter under which socket(AF_NETLINK, ...) fails with EAFNOSUPPORT, as it does under
// systemd's RestrictAddressFamilies=; every other call is let through. False when the filter
// could not be installed.
inline bool refuse_netlink_sockets() {
#ifdef TALV_TEST_AUDIT_ARCH
    // The low half of the first argument (the family) on a little-endian machine.
    constexpr auto kFamily = static_cast<unsigned>(offsetof(seccomp_data, args));
    const sock_filter rules[] = {
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_socket, 1, 0),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, kFamily),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, AF_NETLINK, 0, 1),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | (EAFNOSUPPORT & SECCOMP_RET_DATA)),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
    };
    return confinement_detail::install_call_filter(rules);
#else
    return false;
#endif
}

// A seccomp filter under which setting a resource limit (setrlimit, or prlimit64 with a new
// limit) fails with EPERM, as some sandboxes have it; reading limits and every other call go
// through. False when the filter could not be installed.
inline bool refuse_setting_limits() {
#ifdef TALV_TEST_AUDIT_ARCH
    // The low half of the third argument (prlimit64's new limit) on a little-endian machine.
    constexpr auto kNewLimit = static_cast<unsigned>(offsetof(seccomp_data, args) + 2 * sizeof(__u64));
    const sock_filter rules[] = {
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_setrlimit, 4, 0),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_prlimit64, 0, 2),
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, kNewLimit),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, 0, 0, 1),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | (EPERM & SECCOMP_RET_DATA)),
    };
    return confinement_detail::install_call_filter(rules);
#else
    return false;
#endif
}

inline bool can_hide_tcp_tables() { return ::geteuid() == 0; }

// Gives the process a /proc of its own that shows only the processes (subset=pid, as a hardened
// system mounts it): /proc/net/tcp and tcp6 are not there. Needs root; false when it failed.
inline bool hide_tcp_tables() {
    return ::unshare(CLONE_NEWNS) == 0 && ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0 &&
           ::mount("proc", "/proc", "proc", MS_NOSUID | MS_NODEV | MS_NOEXEC, "subset=pid") == 0;
}

inline bool can_make_network() { return ::geteuid() == 0; }

// Moves the process into a network namespace of its own with its loopback up: as far as ports
// go, another machine. Needs root; false when it failed.
inline bool enter_own_network() {
    if (::unshare(CLONE_NEWNET) != 0) return false;
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    ifreq request{};
    std::memcpy(request.ifr_name, "lo", 3);
    const bool up = ::ioctl(fd, SIOCGIFFLAGS, &request) == 0 && ((request.ifr_flags |= IFF_UP), true) &&
                    ::ioctl(fd, SIOCSIFFLAGS, &request) == 0;
    ::close(fd);
    return up;
}

// Moves the process into the network namespace at `ns_path` (/proc/<pid>/ns/net). Needs root;
// false when it failed.
inline bool join_network(const char* ns_path) {
    const int fd = ::open(ns_path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    const bool joined = ::setns(fd, CLONE_NEWNET) == 0;
    ::close(fd);
    return joined;
}

// Runs `body` in a forked child after `confine`: what the body returned, or why it did not run.
// The body runs on a thread of its own, which holds nothing the process had opened per thread
// before the confinement (such as a socket of the diagnostics).
inline std::string in_confined_child(const std::function<bool()>& confine, const std::function<std::string()>& body) {
    int out[2];
    if (::pipe2(out, O_CLOEXEC) != 0) return "pipe failed";
    const pid_t child = ::fork();
    if (child == 0) {
        ::close(out[0]);
        std::string said = "confinement failed";
        if (confine()) std::thread([&] { said = body(); }).join();
        (void)!::write(out[1], said.data(), said.size());
        ::_exit(0);
    }
    ::close(out[1]);
    std::string said;
    char chunk[4096];
    for (ssize_t n; (n = ::read(out[0], chunk, sizeof chunk)) > 0;) said.append(chunk, static_cast<std::size_t>(n));
    ::close(out[0]);
    ::waitpid(child, nullptr, 0);
    return said;
}

}  // namespace talv::test
