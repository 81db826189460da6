/*
 * Ties a folder and an environment variable to the lifetime of an object, so that leaving the
 * scope undoes both, and reads files back whole or line by line.
 */
#pragma once
// Test helpers: a temporary folder removed at the end, and an environment variable set for one
// scope and restored afterwards.

#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

namespace talv::test {

class TempDir {
public:
    // A new, private folder named after `tag`.
    explicit TempDir(const std::string& tag = "test") {
        std::string pattern = (std::filesystem::temp_directory_path() / ("talv-" + tag + "-XXXXXX")).string();
        std::vector<char> buffer(pattern.begin(), pattern.end());
        // mkdtemp writes the chosen name over the six X's in place, so it needs a writable,
        // null-terminated copy. When it fails, m_path stays empty.
        buffer.push_back('\0');
        if (const char* made = ::mkdtemp(buffer.data())) m_path = made;
    }
    ~TempDir() {
        std::error_code ec;
        // The error_code overload keeps a failed removal from throwing out of the destructor.
        std::filesystem::remove_all(m_path, ec);
    }
    // With two copies, the first one destroyed would remove the folder the other still uses.
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    const std::filesystem::path& path() const { return m_path; }
    std::filesystem::path operator/(const std::string& name) const { return m_path / name; }

private:
    std::filesystem::path m_path;
};

class ScopedEnv {
public:
    ScopedEnv(const char* name, std::optional<std::string> value) : m_name(name) {
        // The old value is copied before the variable changes. An empty m_old means it was not set
        // at all, so the destructor unsets it rather than leaving an empty string.
        if (const char* old = ::getenv(name)) m_old = old;
        if (value) {
            ::setenv(name, value->c_str(), 1);
        } else {
            ::unsetenv(name);
        }
    }
    ~ScopedEnv() {
        if (m_old) {
            ::setenv(m_name.c_str(), m_old->c_str(), 1);
        } else {
            ::unsetenv(m_name.c_str());
        }
    }

private:
    std::string m_name;
    std::optional<std::string> m_old;
};

inline std::string read_file(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

// A final newline adds no extra entry: "a\nb" and "a\nb\n" both give two lines. A file that cannot
// be opened gives none.
inline std::vector<std::string> read_lines(const std::filesystem::path& path) {
    std::vector<std::string> lines;
    std::istringstream in(read_file(path));
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

}  // namespace talv::test
