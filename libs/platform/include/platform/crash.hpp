#pragma once
// Last words of a dying process: a hook that runs when std::terminate is called or a fatal signal
// (SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT) arrives, with a description and a backtrace of the
// failing thread. On Windows the same hook belongs behind the unhandled-exception filter
// (SetUnhandledExceptionFilter) and std::set_terminate, the backtrace from CaptureStackBackTrace.

#include <string>

namespace platform {

struct CrashReport {
    std::string description;  // what happened, for people
    std::string backtrace;    // one frame per line, innermost first
};

using CrashHook = void (*)(const CrashReport& report);

// Installs `hook` for the whole process, keeping the handlers in place before it: after the hook
// returns, the previous terminate handler (the standard report on standard error) or the
// previous signal disposition runs. Only the first crash of the process reaches the hook.
void install_crash_hooks(CrashHook hook);

// A backtrace of the calling thread, `skip` innermost frames left out.
std::string capture_backtrace(int skip = 0);

}  // namespace platform
