/*
 * Turns a std::terminate or a fatal signal into one text report with a backtrace, gives it to the
 * installed hook, then passes the crash on to whatever handled it before. install_crash_hooks
 * saves the earlier handlers and puts on_terminate and on_signal in their place; both go through
 * report, which lets a single crash through.
 */
#include "platform/crash.hpp"

#include <execinfo.h>
#include <signal.h>
#include <string.h>

#include <array>
#include <atomic>
#include <cstdlib>
#include <cxxabi.h>
#include <exception>
#include <memory>
#include <typeinfo>

#include "platform/fatal_signal.hpp"

namespace platform {
namespace {

std::atomic<CrashHook> g_hook{nullptr};
std::atomic<bool> g_reported{false};
std::terminate_handler g_previous_terminate = nullptr;
// Entry i belongs to kFatalSignals[i].
struct sigaction g_previous_actions[kFatalSignals.size()];

// The first crash wins: std::terminate ends in abort(), whose SIGABRT must not report again.
void report(const std::string& description, int skip) {
    if (g_reported.exchange(true)) return;
    CrashHook hook = g_hook.load();
    if (hook == nullptr) return;
    // Each level skips its own frame: on_terminate passes 1, this passes 2, and capture_backtrace
    // starts at frame 3, past itself, report and on_terminate (if none is inlined).
    hook(CrashReport{description, capture_backtrace(skip + 1)});
}

std::string demangle(const char* name) {
    int status = 0;
    std::unique_ptr<char, decltype(&std::free)> out(abi::__cxa_demangle(name, nullptr, nullptr, &status), &std::free);
    return status == 0 && out ? std::string(out.get()) : std::string(name);
}

std::string describe_terminate() {
    std::exception_ptr current = std::current_exception();
    if (!current) return "std::terminate called without an active exception";
    const std::type_info* type = abi::__cxa_current_exception_type();
    std::string type_name = type != nullptr ? demangle(type->name()) : "unknown";
    try {
        // Rethrowing is how what() is reached from an exception_ptr; types outside std::exception
        // give only their name.
        std::rethrow_exception(current);
    } catch (const std::exception& e) {
        return "uncaught exception of type " + type_name + ": " + e.what();
    } catch (...) {
        return "uncaught exception of type " + type_name;
    }
}

void on_terminate() {
    report(describe_terminate(), 1);
    if (g_previous_terminate != nullptr) g_previous_terminate();
    std::abort();
}

// The signal stays blocked while its handler runs, so the raise below is delivered only after the
// return, to the restored disposition.
void on_signal(int signal_number) {
    report(std::string("fatal signal ") + std::to_string(signal_number) + " (" + ::strsignal(signal_number) + ")", 1);
    // Hand the signal to whoever had it before (the default action ends the process).
    for (std::size_t i = 0; i < kFatalSignals.size(); ++i) {
        if (kFatalSignals[i] == signal_number) ::sigaction(signal_number, &g_previous_actions[i], nullptr);
    }
    ::raise(signal_number);
}

}  // namespace

void install_crash_hooks(CrashHook hook) {
    // Stored before the handlers go in, so a crash during the rest of the set-up already finds the
    // hook.
    g_hook.store(hook);
    // Resolve backtrace()'s lazy loading now: doing it first inside a signal handler can deadlock.
    void* warm[1];
    ::backtrace(warm, 1);
    std::terminate_handler previous = std::set_terminate(on_terminate);
    // On a repeated install the previous handler is on_terminate itself; saving it would make it
    // call itself without end.
    if (previous != on_terminate) g_previous_terminate = previous;

    // An alternate stack lets the hook run after a stack overflow.
    static std::array<char, 64 * 1024> alternate_stack;
    stack_t stack{};
    stack.ss_sp = alternate_stack.data();
    stack.ss_size = alternate_stack.size();
    ::sigaltstack(&stack, nullptr);

    for (std::size_t i = 0; i < kFatalSignals.size(); ++i) {
        struct sigaction action {};
        action.sa_handler = on_signal;
        sigemptyset(&action.sa_mask);
        action.sa_flags = SA_ONSTACK | SA_RESETHAND;
        struct sigaction previous_action {};
        ::sigaction(kFatalSignals[i], &action, &previous_action);
        if (previous_action.sa_handler != on_signal) g_previous_actions[i] = previous_action;
    }
}

std::string capture_backtrace(int skip) {
    std::array<void*, 64> frames{};
    const int count = ::backtrace(frames.data(), static_cast<int>(frames.size()));
    // One malloc'd block holds the pointers and their strings, so a single free releases both;
    // null when allocation fails, and frames then print as "?".
    std::unique_ptr<char*, decltype(&std::free)> symbols(::backtrace_symbols(frames.data(), count), &std::free);
    std::string out;
    for (int i = skip + 1; i < count; ++i) {
        out += std::to_string(i - skip - 1);
        out += ": ";
        out += symbols ? symbols.get()[i] : "?";
        out += '\n';
    }
    if (!out.empty()) out.pop_back();
    return out;
}

}  // namespace platform
