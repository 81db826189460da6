#include "platform/fatal_signal.hpp"

#include <errno.h>
#include <signal.h>
#include <sys/mman.h>
#include <time.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdlib>

namespace platform {
namespace {

constexpr std::size_t kAlternateStackSize = 64 * 1024;

std::atomic<FatalSignalHook> g_hook{nullptr};
std::atomic<bool> g_in_hook{false};
std::atomic<bool> g_installed{false};
// The first fatal signal that reached the handler: from then on the process ends by it.
std::atomic<int> g_fatal_signal{0};
static_assert(std::atomic<int>::is_always_lock_free);
struct sigaction g_previous[kFatalSignals.size()];

// The alternate stack of one thread, given back when the thread ends.
class AlternateStack {
public:
    AlternateStack() {
        stack_t current{};
        if (::sigaltstack(nullptr, &current) == 0 && (current.ss_flags & SS_DISABLE) == 0) return;  // one is there
        void* memory = ::mmap(nullptr, kAlternateStackSize, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (memory == MAP_FAILED) return;
        stack_t stack{};
        stack.ss_sp = memory;
        stack.ss_size = kAlternateStackSize;
        if (::sigaltstack(&stack, nullptr) != 0) {
            ::munmap(memory, kAlternateStackSize);
            return;
        }
        m_memory = memory;
    }
    ~AlternateStack() {
        if (m_memory == nullptr) return;
        stack_t off{};
        off.ss_flags = SS_DISABLE;
        ::sigaltstack(&off, nullptr);
        ::munmap(m_memory, kAlternateStackSize);
    }
    AlternateStack(const AlternateStack&) = delete;
    AlternateStack& operator=(const AlternateStack&) = delete;

private:
    void* m_memory = nullptr;
};

void on_fatal_signal(int signal_number, siginfo_t* info, void*) {
    const int saved_errno = errno;
    // First of all, so that an exit that looks after this point waits for the report.
    int none = 0;
    g_fatal_signal.compare_exchange_strong(none, signal_number);
    // A fault inside the hook itself goes straight on.
    if (!g_in_hook.exchange(true)) {
        if (FatalSignalHook hook = g_hook.load()) hook(signal_number, info != nullptr ? info->si_addr : nullptr);
        g_in_hook.store(false);
    }
    for (std::size_t i = 0; i < kFatalSignals.size(); ++i) {
        if (kFatalSignals[i] == signal_number) ::sigaction(signal_number, &g_previous[i], nullptr);
    }
    errno = saved_errno;
    // A fault repeats itself when the handler returns and meets the previous disposition; a signal
    // that was sent (raise, kill, abort) has to be sent again. It stays blocked until we return.
    if (info == nullptr || info->si_code <= 0 || signal_number == SIGABRT) ::raise(signal_number);
}

void yield_at_exit() { yield_to_fatal_signal(); }

}  // namespace

void install_fatal_signal_hook(FatalSignalHook hook) {
    g_hook.store(hook);
    ensure_alternate_signal_stack();
    if (g_installed.exchange(true)) return;
    // A return from main or exit() on another thread must not cut a report short either.
    std::atexit(yield_at_exit);
    for (std::size_t i = 0; i < kFatalSignals.size(); ++i) {
        struct sigaction action {};
        action.sa_sigaction = on_fatal_signal;
        sigemptyset(&action.sa_mask);
        action.sa_flags = SA_SIGINFO | SA_ONSTACK;
        ::sigaction(kFatalSignals[i], &action, &g_previous[i]);
    }
}

void yield_to_fatal_signal(std::chrono::milliseconds limit) {
    const int signal_number = g_fatal_signal.load();
    if (signal_number == 0) return;
    timespec now{};
    ::clock_gettime(CLOCK_MONOTONIC, &now);
    const long long deadline_ms = now.tv_sec * 1000LL + now.tv_nsec / 1'000'000 + limit.count();
    const timespec step{0, 10'000'000};
    do {
        // The handler's own ending (its re-raise, or the fault repeating) ends the process meanwhile.
        ::nanosleep(&step, nullptr);
        ::clock_gettime(CLOCK_MONOTONIC, &now);
    } while (now.tv_sec * 1000LL + now.tv_nsec / 1'000'000 < deadline_ms);
    struct sigaction fallback {};
    fallback.sa_handler = SIG_DFL;
    sigemptyset(&fallback.sa_mask);
    ::sigaction(signal_number, &fallback, nullptr);
    sigset_t only{};
    sigemptyset(&only);
    sigaddset(&only, signal_number);
    ::pthread_sigmask(SIG_UNBLOCK, &only, nullptr);
    ::raise(signal_number);
    std::_Exit(128 + signal_number);
}

void ensure_alternate_signal_stack() { thread_local AlternateStack stack; }

char* format_decimal(char* out, unsigned long long value) {
    char digits[20];
    int count = 0;
    do {
        digits[count++] = static_cast<char>('0' + value % 10);
        value /= 10;
    } while (value != 0);
    while (count > 0) *out++ = digits[--count];
    return out;
}

char* format_hex_upper(char* out, unsigned long long value, int width) {
    char digits[16];
    int count = 0;
    do {
        digits[count++] = "0123456789ABCDEF"[value & 0xF];
        value >>= 4;
    } while (value != 0);
    for (int pad = count; pad < width; ++pad) *out++ = '0';
    while (count > 0) *out++ = digits[--count];
    return out;
}

bool write_all(int fd, const char* data, unsigned long size) {
    while (size > 0) {
        const ssize_t written = ::write(fd, data, size);
        if (written < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        data += written;
        size -= static_cast<unsigned long>(written);
    }
    return true;
}

}  // namespace platform
