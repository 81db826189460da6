#pragma once
// Panics: a failed internal check (`PANIC(msg)`) or an exception escaping a thread or task root.
// A panic is reported (an error line and an entry in "panic.log") and ends only the thread or
// task it happened in; the process goes on.

#include <exception>
#include <source_location>
#include <string>
#include <utility>

namespace talv::server::crash_dump {

// What a panic report holds: "panicked at file:line:col:\nmsg" and the backtrace of the thread.
struct PanicInfo {
    std::string description;
    std::string backtrace;
};

// Thrown by PANIC. Deliberately no std::exception: code that handles ordinary failures by
// catching std::exception does not swallow a failed internal check.
class Panic {
public:
    Panic(std::string_view message, std::source_location where);
    const PanicInfo& info() const { return m_info; }

private:
    PanicInfo m_info;
};

// Raises a panic with the caller's place; the backtrace is captured here.
[[noreturn]] void panic(std::string_view message, std::source_location where = std::source_location::current());

#define PANIC(msg) ::talv::server::crash_dump::panic((msg))

// The report of an exception that escaped a root at `where`: a Panic's own, else one built from
// the exception's type and text.
PanicInfo describe_escaped(std::exception_ptr escaped, std::source_location where);

// Reports what escaped a task root; for a detached task's completion: `co_spawn(ex, task, report_task_end)`.
void report_task_end(std::exception_ptr escaped);

void write_panic_report(const PanicInfo& info);

// Runs a thread's or task's body; a panic or exception escaping it is reported and ends only this
// root. Every thread body of the sidecar runs under it.
template <typename Body>
void guard_root(Body&& body, std::source_location where = std::source_location::current()) noexcept {
    try {
        std::forward<Body>(body)();
    } catch (...) {
        write_panic_report(describe_escaped(std::current_exception(), where));
    }
}

}  // namespace talv::server::crash_dump
