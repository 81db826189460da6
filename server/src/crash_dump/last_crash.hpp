#pragma once
// The report of the last crash, kept through the restart that follows it. The start after a run
// that left a native crash report ("crash.log" or a dump) moves that run's artefacts (its hourly
// logs, "panic.log", "crash.log", the dump) into "last_crash" under the log directory, replacing
// the report kept there before; a start after a run that did not crash clears "last_crash". The
// vendor libraries a kept report names are left out of the start that keeps it, and of every
// start that follows a crash after that, until a run ends without one (a new start of the client
// stops the sidecar first, so it tries them again).

#include <filesystem>
#include <string>
#include <vector>

namespace talv::server::crash_dump {

inline constexpr const char* kLastCrashFolder = "last_crash";
// In "last_crash": the libraries the kept run's own start left out, one "crash<TAB>library" a line.
inline constexpr const char* kLeftOutFile = "left_out";

// A vendor library that brought a run down.
struct CrashedLibrary {
    std::filesystem::path library;  // as the loader opened it, under its vendor's folder
    std::string crash;              // "exception_code=0xC0000005 signal=11 skf.so(SKF_EnumDev+0x1d)"
    friend bool operator==(const CrashedLibrary&, const CrashedLibrary&) = default;
};

// Runs before the log directory is emptied, and logs nothing (logging is not up yet). Keeps or
// clears the last crash's report as above and returns the libraries to leave out: those the
// moved dump names, then those its run left out. A "last_crash" that is not a directory of ours
// (a link, a file) is left alone, and nothing is kept then. Failures only keep less.
std::vector<CrashedLibrary> keep_last_crash(const std::filesystem::path& dir);

}  // namespace talv::server::crash_dump
