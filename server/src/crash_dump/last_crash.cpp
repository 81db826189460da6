/*
 * Sorts out at start-up what the previous run left in the log directory. `keep_last_crash` lists
 * the artefacts and looks for a native report among them: without one it clears the kept folder,
 * with one it moves them all there and reads each moved dump for the library it names. Those
 * libraries are merged with the list saved by the start before, and the result is both returned
 * and saved for the next start. The parsing relies on the line layout that
 * `write_native_crash_report` produces, so the two must change together.
 */
#include "crash_dump/last_crash.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <fstream>
#include <optional>
#include <sstream>
#include <string_view>
#include <system_error>

#include <platform/fatal_signal.hpp>

#include "crash_dump/crash_dump.hpp"
#include "logger/logger.hpp"

namespace talv::server::crash_dump {
namespace {

namespace fs = std::filesystem;

bool is_regular(const fs::path& path) {
    // symlink_status looks at the link itself, so a link to a file does not pass; neither does a
    // path that is missing or cannot be examined, since the error only yields another type.
    std::error_code ec;
    return fs::symlink_status(path, ec).type() == fs::file_type::regular;
}

bool is_real_dir(const fs::path& path) {
    std::error_code ec;
    return fs::symlink_status(path, ec).type() == fs::file_type::directory;
}

// "panic.log" does not match, so a run that left only a panic report counts as one without a
// native crash.
bool is_native_report(std::string_view name) { return name == "crash.log" || (name.ends_with(".dmp") && logger::is_log_artefact(name)); }

// The top-level regular files of `dir` whose names pass `wanted`.
template <typename Wanted>
std::vector<fs::path> files_of(const fs::path& dir, Wanted wanted) {
    // Collected first and acted on later, so callers can move or delete the files without
    // disturbing the iteration. An error ends the listing with what was found so far; a missing
    // directory gives an empty list.
    std::vector<fs::path> found;
    std::error_code ec;
    for (fs::directory_iterator it(dir, ec); !ec && it != fs::directory_iterator(); it.increment(ec)) {
        if (is_regular(it->path()) && wanted(it->path().filename().string())) found.push_back(it->path());
    }
    return found;
}

std::vector<std::string> lines_of(const fs::path& file) {
    std::vector<std::string> lines;
    if (!is_regular(file)) return lines;
    std::ifstream in(file, std::ios::binary);
    for (std::string line; std::getline(in, line);) lines.push_back(std::move(line));
    return lines;
}

// "skf.so(SKF_EnumDev+0x1d)": the innermost backtrace line inside `library` that names an export
// (a vendor's own functions are rarely visible), else the innermost one, without its address.
std::optional<std::string> frame_in(const std::vector<std::string>& lines, const std::string& library) {
    std::optional<std::string> innermost;
    bool in_backtrace = false;
    for (const auto& line : lines) {
        if (line == "backtrace:") in_backtrace = true;
        if (!in_backtrace || !line.starts_with(library + "(")) continue;
        std::string frame = fs::path(library).filename().string() + line.substr(library.size());
        // Cuts after the parenthesis: "/opt/v/skf.so(SKF_EnumDev+0x1d)[0x7f12]" has become
        // "skf.so(SKF_EnumDev+0x1d)[0x7f12]" and ends as "skf.so(SKF_EnumDev+0x1d)".
        if (const auto address = frame.find(")["); address != std::string::npos) frame.resize(address + 1);
        // A frame without a symbol reads "skf.so(+0x1d)", with the plus right after the
        // parenthesis. The size test keeps the index inside the line.
        const bool named = line.size() > library.size() + 1 && line[library.size() + 1] != '+';
        if (named) return frame;
        if (!innermost) innermost = std::move(frame);
    }
    return innermost;
}

// The library a dump names, with the crash as the dump tells it.
std::optional<CrashedLibrary> library_of_dump(const fs::path& dump) {
    const auto lines = lines_of(dump);
    std::string code, signal, library;
    for (const auto& line : lines) {
        if (line == "backtrace:") break;
        if (line.starts_with("exception_code=")) code = line;
        if (line.starts_with("signal=")) signal = line;
        if (line.starts_with(kLibraryField)) library = line.substr(std::string_view(kLibraryField).size());
    }
    // A crash outside any vendor library has no such line, and its dump leaves nothing out.
    if (library.empty()) return std::nullopt;
    std::string crash = code + " " + signal;
    if (auto frame = frame_in(lines, library)) crash += " " + *frame;
    return CrashedLibrary{library, std::move(crash)};
}

std::vector<CrashedLibrary> read_left_out(const fs::path& file) {
    std::vector<CrashedLibrary> left_out;
    for (const auto& line : lines_of(file)) {
        // The first tab divides the line, so the crash text must not contain one, while the path
        // may. Lines without a tab or without a path are skipped.
        const auto tab = line.find('\t');
        if (tab == std::string::npos || tab + 1 == line.size()) continue;
        left_out.push_back(CrashedLibrary{line.substr(tab + 1), line.substr(0, tab)});
    }
    return left_out;
}

// Deletes what a kept report consists of, then the folder itself once it is empty.
void clear_kept(const fs::path& kept) {
    if (!is_real_dir(kept)) return;
    std::error_code ec;
    for (const auto& file : files_of(kept, [](std::string_view name) { return logger::is_log_artefact(name) || name == kLeftOutFile; })) {
        fs::remove(file, ec);
    }
    // Fails on a folder that still holds a file of another name; the error is ignored and the
    // folder stays.
    fs::remove(kept, ec);
}

}  // namespace

std::vector<CrashedLibrary> keep_last_crash(const fs::path& dir) {
    if (!is_real_dir(dir)) return {};
    const fs::path kept = dir / kLastCrashFolder;
    std::error_code ec;
    // Either nothing has that name or it is a real directory. A dangling link counts as existing,
    // so it is refused too.
    const bool kept_is_ours = !fs::exists(fs::symlink_status(kept, ec)) || is_real_dir(kept);
    if (!kept_is_ours) return {};
    const auto artefacts = files_of(dir, [](std::string_view name) { return logger::is_log_artefact(name); });
    if (std::none_of(artefacts.begin(), artefacts.end(), [](const fs::path& file) { return is_native_report(file.filename().string()); })) {
        clear_kept(kept);
        return {};
    }

    // The run that crashed left out what its own start was told to: those stay out too.
    const auto earlier = read_left_out(kept / kLeftOutFile);
    // Has to follow the reading of `earlier`, because it deletes the list that came from.
    clear_kept(kept);
    // A file of another name that someone put there keeps the folder: the report still goes in.
    if (::mkdir(kept.c_str(), 0700) != 0 && !(errno == EEXIST && is_real_dir(kept))) return {};
    std::vector<CrashedLibrary> left_out;
    for (const auto& file : artefacts) {
        const auto moved = kept / file.filename();
        fs::rename(file, moved, ec);
        // A file that could not be moved stays where it was and is not read. Other artefacts are
        // only moved; dumps alone can name a library.
        if (ec || moved.extension() != ".dmp") continue;
        if (auto crashed = library_of_dump(moved)) left_out.push_back(std::move(*crashed));
    }
    for (const auto& library : earlier) {
        // Compared by path alone, so the newer crash text wins. If the dump names B and the
        // earlier list holds A and B, the result is B with its new crash, then A.
        const bool named = std::any_of(left_out.begin(), left_out.end(), [&](const auto& l) { return l.library == library.library; });
        if (!named) left_out.push_back(library);
    }
    std::ostringstream text;
    for (const auto& library : left_out) text << library.crash << '\t' << library.library.string() << '\n';
    const int fd = ::open((kept / kLeftOutFile).c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
    // If the list cannot be saved, this start still leaves the libraries out, but the next one
    // will not learn of them from here.
    if (fd >= 0) {
        const std::string bytes = text.str();
        (void)platform::write_all(fd, bytes.data(), bytes.size());
        ::close(fd);
    }
    return left_out;
}

}  // namespace talv::server::crash_dump
