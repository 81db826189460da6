/*
 * Turns a broken run into files, by two separate paths. An exception travels as a `PanicInfo`:
 * `describe_escaped` makes one from whatever escaped a task or reached std::terminate, and
 * `write_panic_report` logs it and appends it to "panic.log", free to allocate and lock. A fatal
 * signal goes through `on_fatal_signal` to `write_native_crash_report`, which keeps to fixed
 * buffers and raw file calls because the interrupted thread may hold the heap's lock.
 * `install_crash_handlers` feeds both, so the directory is stored twice: as a path under a mutex
 * for panics, and as a plain character array behind an atomic flag for the signal handler.
 */
#include "crash_dump/crash_dump.hpp"

#include <execinfo.h>
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cstring>
#include <exception>
#include <mutex>
#include <optional>
#include <string>

#include <fmt/format.h>
#include <platform/crash.hpp>
#include <platform/dynamic_library.hpp>
#include <platform/fatal_signal.hpp>

#include "logger/log.hpp"
#include "logger/logger.hpp"

namespace talv::server::crash_dump {
namespace {

constexpr std::size_t kPathCapacity = 4096;

// The panic report's directory, set by install_crash_handlers.
struct PanicTarget {
    std::mutex mutex;
    std::optional<std::filesystem::path> dir;
};

PanicTarget& panic_target() {
    static auto* const instance = new PanicTarget();  // never destroyed: detached threads may panic late
    return *instance;
}

// The crash directory as a C string, for the signal handler; set once.
std::array<char, kPathCapacity> g_crash_dir{};
// Set only after the array holds the whole path, so a handler that sees true reads a complete
// string. The handler never takes the mutex below, which only keeps two installers apart; a lock
// taken there could hang on the very thread that was interrupted.
std::atomic<bool> g_crash_dir_set{false};
std::mutex g_crash_dir_mutex;

// Appends `text` (with its terminator left out) at `out`, bounded by `end`.
char* append(char* out, const char* end, const char* text) {
    while (*text != '\0' && out < end) *out++ = *text++;
    // The new end is returned so that calls can be chained. No terminator is written: a caller
    // that needs a C string adds it and must have kept a byte for it.
    return out;
}

// "dir/name" into `buffer`; false when it does not fit.
bool join_path(std::array<char, kPathCapacity + 64>& buffer, const char* dir, const char* name, const char* suffix) {
    // Holds back the last byte for the terminator.
    char* const end = buffer.data() + buffer.size() - 1;
    char* out = append(buffer.data(), end, dir);
    out = append(out, end, "/");
    out = append(out, end, name);
    out = append(out, end, suffix);
    // Text that reaches `end` may have been cut short, so even an exact fill counts as not
    // fitting. With 4160 bytes the longest accepted path has 4158 characters; a directory of 4095
    // plus "/" and a dump name of at most 37 stays below that.
    if (out >= end) return false;
    *out = '\0';
    return true;
}

// The vendor library the crash happened in: the innermost frame inside one, else the one this
// thread is loading (its start-up code ran into the fault before its mapping was known).
bool crashed_library(void* const* frames, int count, char* out, std::size_t capacity) {
    // Frames run from the innermost outwards, so the first hit is the library nearest to the
    // fault.
    for (int i = 0; i < count; ++i) {
        if (platform::library_path_at(frames[i], out, capacity)) return true;
    }
    return platform::library_being_opened(out, capacity);
}

void on_fatal_signal(int signal_number, void* fault_address) {
    const NativeCrashInfo info{exception_code_of(signal_number), signal_number, fault_address};
    write_native_crash_report(&info);
}

void on_terminate() {
    // With no exception in flight the pointer is null, which `describe_escaped` handles. The
    // location given here is this handler's own and appears only for exceptions other than
    // `Panic`, which bring theirs along.
    write_panic_report(describe_escaped(std::current_exception(), std::source_location::current()));
    logger::end_process(kTerminateExitCode);
}

void append_to_file(const std::filesystem::path& path, const std::string& text) {
    // A link in the file's place makes the open fail, and the entry is then dropped without a
    // message.
    const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) return;
    // One write per entry, so entries of panics on several threads do not interleave.
    (void)platform::write_all(fd, text.data(), text.size());
    ::close(fd);
}

}  // namespace

// Text and backtrace are both taken while the object is built, before the throw unwinds the stack,
// so they still show the place of the panic when it is reported much later.
Panic::Panic(std::string_view message, std::source_location where)
    : m_info{fmt::format("panicked at {}:{}:{}:\n{}", where.file_name(), where.line(), where.column(), message),
             platform::capture_backtrace(2)} {}

void panic(std::string_view message, std::source_location where) { throw Panic(message, where); }

PanicInfo describe_escaped(std::exception_ptr escaped, std::source_location where) {
    std::string message = "std::terminate called without an active exception";
    if (escaped) {
        // Rethrowing is the way to learn the type behind an exception_ptr. A `Panic` is returned
        // with its own description and backtrace; for anything else the throwing stack is gone, so
        // the report shows `where` and the backtrace of this call.
        try {
            std::rethrow_exception(escaped);
        } catch (const Panic& panic) {
            return panic.info();
        } catch (const std::exception& error) {
            message = fmt::format("uncaught exception: {}", error.what());
        } catch (...) {
            message = "uncaught exception of an unknown type";
        }
    }
    return PanicInfo{fmt::format("panicked at {}:{}:{}:\n{}", where.file_name(), where.line(), where.column(), message),
                     platform::capture_backtrace(1)};
}

void report_task_end(std::exception_ptr escaped) {
    // Null means the task ended normally, and nothing is written.
    if (escaped) write_panic_report(describe_escaped(escaped, std::source_location::current()));
}

void write_panic_report(const PanicInfo& info) {
    static const auto kLog = log::target("vekta_server::crash_dump");
    const std::string text = fmt::format("panic: {}\nbacktrace:\n{}", info.description, info.backtrace);
    log::error(*kLog, "{}", text);
    std::optional<std::filesystem::path> dir;
    {
        auto& target = panic_target();
        // Held just long enough to copy the path, so slow file output never blocks another
        // thread's panic or the installer.
        std::lock_guard lock(target.mutex);
        dir = target.dir;
    }
    if (!dir) {
        // Not installed yet: the report goes where a dying program's last words go.
        (void)platform::write_all(STDERR_FILENO, (text + "\n").data(), text.size() + 1);
        return;
    }
    append_to_file(*dir / "panic.log", text + "\n");
}

std::uint32_t exception_code_of(int signal_number) {
    switch (signal_number) {
        case SIGSEGV:
        case SIGBUS: return kAccessViolation;
        case SIGILL: return kIllegalInstruction;
        case SIGFPE: return kIntegerDivideByZero;
        case SIGABRT: return kStackBufferOverrun;
        default: return 0;
    }
}

void install_crash_handlers(const std::filesystem::path& dir) {
    {
        // Both directories are stored before the hooks go in, so a fault right after installation
        // already finds its place. A repeated call replaces this one, while the signal handler's
        // copy keeps its first value.
        auto& target = panic_target();
        std::lock_guard lock(target.mutex);
        target.dir = dir;
    }
    {
        std::lock_guard lock(g_crash_dir_mutex);
        const std::string text = dir.string();
        // The strict comparison leaves room for the terminator copied below: 4095 characters fit.
        // A longer path leaves the flag false, and native reports then go to the working
        // directory.
        if (!g_crash_dir_set.load() && text.size() < kPathCapacity) {
            std::memcpy(g_crash_dir.data(), text.c_str(), text.size() + 1);
            g_crash_dir_set.store(true);
        }
    }
    // Loads the unwinder now: its first use must not happen inside a signal handler.
    (void)platform::capture_backtrace();
    platform::install_fatal_signal_hook(on_fatal_signal);
    std::set_terminate(on_terminate);
}

int write_native_crash_report(const NativeCrashInfo* info) {
    const char* dir = g_crash_dir_set.load() ? g_crash_dir.data() : ".";
    std::array<void*, 64> frames{};
    // At most 64 frames are kept, counted from this function outwards.
    const int count = ::backtrace(frames.data(), static_cast<int>(frames.size()));
    const auto pid = static_cast<unsigned long long>(::getpid());
    const std::uint32_t code = info != nullptr ? info->exception_code : 0;

    // Room for the 20 digits of the largest 64-bit number and a terminator.
    char pid_text[24];
    *platform::format_decimal(pid_text, pid) = '\0';
    char code_text[16];
    *platform::format_hex_upper(code_text, code, 8) = '\0';

    std::array<char, kPathCapacity + 64> path{};
    if (join_path(path, dir, "crash.log", "")) {
        const int fd = ::open(path.data(), O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (fd >= 0) {
            // The longest line takes 65 bytes: 31 of lead text, 8 hex digits, 5 for " pid=", 20
            // digits and the newline. It is written by length, so it needs no terminator.
            std::array<char, 96> line{};
            char* const end = line.data() + line.size();
            char* out = append(line.data(), end, "native crash: exception_code=0x");
            out = append(out, end, code_text);
            out = append(out, end, " pid=");
            out = append(out, end, pid_text);
            out = append(out, end, "\n");
            (void)platform::write_all(fd, line.data(), static_cast<unsigned long>(out - line.data()));
            ::close(fd);
        }
    }
    std::array<char, 64> dump_name{};
    {
        char* const end = dump_name.data() + dump_name.size() - 1;
        char* out = append(dump_name.data(), end, "vekta_server-");
        out = append(out, end, pid_text);
        out = append(out, end, ".dmp");
        *out = '\0';
    }
    if (join_path(path, dir, dump_name.data(), "")) {
        // Made anew, never through a link or into another name for a file (a hard link) of the user.
        ::unlink(path.data());
        // O_EXCL makes this fail if something took the name again after the unlink; the dump is
        // then skipped.
        const int fd = ::open(path.data(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (fd >= 0) {
            char number[24];
            // Each piece goes straight to the file, so the fields already written survive if a
            // later step, such as the library lookup, faults itself.
            const auto put = [fd](const char* text) { (void)platform::write_all(fd, text, std::strlen(text)); };
            put("vekta_server crash dump\nexception_code=0x");
            put(code_text);
            put("\nsignal=");
            *platform::format_decimal(number, info != nullptr ? static_cast<unsigned long long>(info->signal_number) : 0) = '\0';
            put(number);
            put("\nfault_address=0x");
            *platform::format_hex_upper(number, reinterpret_cast<std::uintptr_t>(info != nullptr ? info->fault_address : nullptr), 16) = '\0';
            put(number);
            put("\npid=");
            put(pid_text);
            // The next start leaves the vendor of this library out (see last_crash.hpp).
            static std::array<char, kPathCapacity> library{};
            // This field has to stay ahead of the "backtrace:" line, because `library_of_dump`
            // stops reading there. The path runs to the end of its line.
            if (crashed_library(frames.data(), count, library.data(), library.size())) {
                put("\n");
                put(kLibraryField);
                put(library.data());
            }
            put("\nbacktrace:\n");
            ::backtrace_symbols_fd(frames.data(), count, fd);
            ::close(fd);
        }
    }
    return kExceptionContinueSearch;
}

}  // namespace talv::server::crash_dump
