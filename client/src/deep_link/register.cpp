#include "deep_link/register.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <sstream>
#include <system_error>
#include <vector>

#include <platform/folders.hpp>

#include "logging/log.hpp"

namespace talv::deep_link {
namespace {

constexpr std::string_view kDefaultSection = "[Default Applications]";

std::string_view trim(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) s.remove_suffix(1);
    return s;
}

tl::expected<void, RegisterError> make_folder(const std::filesystem::path& dir) {
    // Owner-only whatever the umask: another user must not plant an entry or a list there.
    if (auto made = platform::create_private_dir(dir); !made) return tl::unexpected(RegisterError{made.error().value(), made.error().message()});
    return {};
}

// The file a write of `path` goes to: `path` itself or, when it is a symbolic link of this user
// (a dotfile manager's), the regular file of this user at the end of its links (made there if the
// last link dangles), so the links stay. A link of anyone else, or one that ends elsewhere, is
// replaced as before.
std::filesystem::path write_target(const std::filesystem::path& path) {
    constexpr int kMostLinks = 40;
    std::filesystem::path current = path;
    for (int links = 0; links <= kMostLinks; ++links) {
        struct stat st {};
        if (::lstat(current.c_str(), &st) != 0) return errno == ENOENT && links > 0 ? current : path;
        if (!S_ISLNK(st.st_mode)) return S_ISREG(st.st_mode) && st.st_uid == ::geteuid() ? current : path;
        if (st.st_uid != ::geteuid()) return path;
        std::error_code ec;
        const auto next = std::filesystem::read_symlink(current, ec);
        if (ec) return path;
        current = next.is_absolute() ? next : current.parent_path() / next;
    }
    return path;
}

// Writes `content` to a temporary file beside `path` and renames it over `path`, so readers see
// the old file or the new one, never half of one. The file keeps its mode, without write access for
// group and others; a new one is 0644.
tl::expected<void, RegisterError> replace_file(const std::filesystem::path& path, const std::string& content) {
    mode_t mode = 0644;
    if (struct stat st {}; ::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode)) mode = st.st_mode & 0755;
    std::string tmp_name = ".";
    tmp_name += path.filename().string();
    tmp_name += ".XXXXXX";
    const std::string tmp_template = (path.parent_path() / tmp_name).string();
    std::vector<char> tmp(tmp_template.begin(), tmp_template.end());
    tmp.push_back('\0');
    const int fd = ::mkstemp(tmp.data());
    if (fd < 0) return tl::unexpected(RegisterError{errno, std::strerror(errno)});
    const char* data = content.data();
    std::size_t left = content.size();
    while (left > 0) {
        const ssize_t n = ::write(fd, data, left);
        if (n < 0) {
            if (errno == EINTR) continue;
            const int error = errno;
            ::close(fd);
            ::unlink(tmp.data());
            return tl::unexpected(RegisterError{error, std::strerror(error)});
        }
        data += n;
        left -= static_cast<std::size_t>(n);
    }
    ::fchmod(fd, mode);
    if (::close(fd) != 0 || ::rename(tmp.data(), path.c_str()) != 0) {
        const int error = errno;
        ::unlink(tmp.data());
        return tl::unexpected(RegisterError{error, std::strerror(error)});
    }
    return {};
}

}  // namespace

std::string exec_line(std::string_view executable) {
    // Quoting rule first: inside double quotes, ", `, $ and \ take a backslash.
    std::string quoted = "\"";
    for (char c : executable) {
        if (c == '"' || c == '`' || c == '$' || c == '\\') quoted += '\\';
        // A literal percent sign is written twice, so it is never read as a field code.
        if (c == '%') quoted += '%';
        quoted += c;
    }
    quoted += '"';
    // Then the string-value escapes, which readers undo before unquoting.
    std::string value;
    for (char c : quoted) {
        switch (c) {
            case '\\': value += "\\\\"; break;
            case '\n': value += "\\n"; break;
            case '\t': value += "\\t"; break;
            case '\r': value += "\\r"; break;
            default: value += c;
        }
    }
    return value + " %u";
}

std::string desktop_entry(std::string_view executable) {
    std::string out;
    out += "[Desktop Entry]\n";
    out += "Type=Application\n";
    out += "Name=TALV 客户端\n";
    out += "Exec=" + exec_line(executable) + "\n";
    out += "Terminal=false\n";
    out += "NoDisplay=true\n";
    out += "MimeType=" + std::string(kSchemeMimeType) + ";\n";
    return out;
}

std::string with_scheme_default(std::string_view existing) {
    const std::string entry = std::string(kSchemeMimeType) + "=" + std::string(kDesktopFileName);
    std::vector<std::string> lines;
    std::istringstream in{std::string(existing)};
    for (std::string line; std::getline(in, line);) lines.push_back(line);

    bool in_default = false, placed = false;
    std::ptrdiff_t section_end = -1;  // index after the last line of [Default Applications]
    for (std::size_t i = 0; i < lines.size(); ++i) {
        auto t = trim(lines[i]);
        if (!t.empty() && t.front() == '[') {
            in_default = t == kDefaultSection;
            if (in_default) section_end = static_cast<std::ptrdiff_t>(i) + 1;
            continue;
        }
        if (!in_default) continue;
        if (!t.empty()) section_end = static_cast<std::ptrdiff_t>(i) + 1;
        auto eq = t.find('=');
        if (eq != std::string_view::npos && trim(t.substr(0, eq)) == kSchemeMimeType) {
            if (!placed) {
                lines[i] = entry;
                placed = true;
            } else {
                lines[i].clear();  // a duplicate key would shadow ours in some readers
            }
        }
    }
    if (!placed) {
        if (section_end < 0) {
            if (!lines.empty() && !trim(lines.back()).empty()) lines.emplace_back();
            lines.emplace_back(kDefaultSection);
            lines.push_back(entry);
        } else {
            lines.insert(lines.begin() + section_end, entry);
        }
    }
    std::string out;
    for (const auto& line : lines) out += line + "\n";
    return out;
}

tl::expected<void, RegisterError> write_registration(const std::filesystem::path& data_home,
                                                     const std::filesystem::path& config_home,
                                                     std::string_view executable) {
    if (auto made = make_folder(data_home / "applications"); !made) return made;
    if (auto entry = replace_file(write_target(data_home / "applications" / kDesktopFileName), desktop_entry(executable)); !entry) {
        return entry;
    }
    if (auto made = make_folder(config_home); !made) return made;
    const auto list_path = write_target(config_home / "mimeapps.list");
    // Never read through a link that is not followed: what it points at is not the user's list.
    std::string existing;
    if (const int fd = ::open(list_path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC); fd >= 0) {
        char chunk[4096];
        for (ssize_t got; (got = ::read(fd, chunk, sizeof chunk)) > 0;) existing.append(chunk, static_cast<std::size_t>(got));
        ::close(fd);
    }
    return replace_file(list_path, with_scheme_default(existing));
}

void register_url_scheme() {
    auto log = logging::logger("talv_client::deep_link");
    auto data_home = platform::local_data_dir();
    auto config_home = platform::config_dir();
    if (!data_home || !config_home) {
        log->warn("注册 deep-link 注册表失败，错误码: {}", ENOENT);
        return;
    }
    // Without our own path the entry quotes an empty one, as the command would be unusable anyway.
    auto executable = platform::executable_path();
    const std::string path = executable ? executable->string() : std::string();
    if (auto written = write_registration(*data_home, *config_home, path); !written) {
        log->warn("注册 deep-link 注册表失败，错误码: {}", written.error().code);
        return;
    }
    log->info("deep-link 注册表已写入: talv://");
}

}  // namespace talv::deep_link
