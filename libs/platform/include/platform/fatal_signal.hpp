#pragma once
// A signal-level hook for the fatal signals SIGSEGV, SIGBUS, SIGILL, SIGFPE and SIGABRT: the
// Linux counterpart of an unhandled-exception filter. The hook runs inside the signal handler,
// on an alternate stack, so it may only do async-signal-safe work (open, write, close, getpid;
// no allocation, no locks, no stdio). After it returns, the signal goes on to the disposition
// that was in place before (the default action ends the process; a sanitizer's handler reports).

#include <signal.h>

#include <algorithm>
#include <array>
#include <chrono>

namespace platform {

// The signals a hook is installed for (here and by install_crash_hooks): a process that reports
// its crashes reports these, and no death by another signal leaves it the chance to.
inline constexpr std::array kFatalSignals = {SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT};

inline bool is_fatal_signal(int signal_number) {
    return std::find(kFatalSignals.begin(), kFatalSignals.end(), signal_number) != kFatalSignals.end();
}

using FatalSignalHook = void (*)(int signal_number, void* fault_address);

// Installs `hook` for the five signals, process-wide. Calling it again replaces the hook and
// keeps the dispositions seen at the first call as the ones to go on to.
void install_fatal_signal_hook(FatalSignalHook hook);

// How long a normal exit waits for a fatal signal being reported to end the process.
inline constexpr std::chrono::milliseconds kFatalSignalExitLimit{5000};

// For the last step of a normal exit (and, once a hook is installed, for exit() too): when a
// fatal signal's hook has begun on any thread, the process must end by that signal, not by its
// exit code. Waits for the signal to end the process; past `limit` (a hung hook) ends it by the
// signal's default action. Returns at once when no fatal signal has arrived.
void yield_to_fatal_signal(std::chrono::milliseconds limit = kFatalSignalExitLimit);

// Gives the calling thread an alternate signal stack unless it has one, so the hook also runs
// after a stack overflow on that thread. The stack is released when the thread ends.
void ensure_alternate_signal_stack();

// Async-signal-safe text helpers for hooks: decimal and "0x"-less upper-case hexadecimal with
// `width` digits at least. Both return the end of what they wrote into `out` (no terminator).
char* format_decimal(char* out, unsigned long long value);
char* format_hex_upper(char* out, unsigned long long value, int width);

// Writes every byte of [data, data + size) to `fd`, retrying after interruptions; false on failure.
bool write_all(int fd, const char* data, unsigned long size);

}  // namespace platform
