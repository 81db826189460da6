#pragma once
// Crash reports in the log directory: panics go to "panic.log"; a fatal signal adds a line to
// "crash.log" and writes "vekta_server-{pid}.dmp", a dump of our own (signal, fault address,
// backtrace). The signal then goes on to the disposition in place before (the default action ends
// the process). The signals carry the exception codes the reports have always used:
// 0xC0000005 (SIGSEGV, SIGBUS), 0xC000001D (SIGILL), 0xC0000094 (SIGFPE), 0xC0000409 (SIGABRT).

#include <cstdint>
#include <filesystem>

#include "crash_dump/panic.hpp"

namespace talv::server::crash_dump {

inline constexpr std::uint32_t kAccessViolation = 0xC0000005;
inline constexpr std::uint32_t kIllegalInstruction = 0xC000001D;
inline constexpr std::uint32_t kIntegerDivideByZero = 0xC0000094;
inline constexpr std::uint32_t kStackBufferOverrun = 0xC0000409;
inline constexpr int kExceptionContinueSearch = 0;

// The exit code of a process ended by std::terminate (an exception nobody caught).
inline constexpr int kTerminateExitCode = 70;

// What the native report is told about a fatal signal.
struct NativeCrashInfo {
    std::uint32_t exception_code = 0;
    int signal_number = 0;
    const void* fault_address = nullptr;
};

// The exception code of a fatal signal; 0 for any other.
std::uint32_t exception_code_of(int signal_number);

// Installs the panic report with its own copy of `dir`, sets the crash directory if it is unset
// (the first setting wins; "." until then), the signal hook and the terminate handler (which
// reports, then ends the process through end_process).
void install_crash_handlers(const std::filesystem::path& dir);

// The dump's line naming the vendor library the crash happened in, when it happened in one.
inline constexpr const char* kLibraryField = "library=";

// Appends "native crash: exception_code=0x{:08X} pid={}" to "crash.log" and writes the dump anew
// (signal, fault address, pid, the library the crash happened in if any, backtrace).
// Async-signal-safe; `info` may be null (code 0). Failures are ignored. Returns kExceptionContinueSearch.
int write_native_crash_report(const NativeCrashInfo* info);

}  // namespace talv::server::crash_dump
