// What happens when a copy of the library is loaded and unloaded: the copy learns its vendor name
// (its directory's name), takes softskf.json beside it as its initial state, runs the control
// commands of softskf.commands beside it, and serves the control socket when SOFTSKF_CONTROL_DIR is set.

#include <dlfcn.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>

#include "control.hpp"
#include "control_socket.hpp"
#include "softskf/control.h"

namespace softskf {

namespace {

constexpr std::uintmax_t kMaxStateFile = 256 * 1024 * 1024;

std::filesystem::path library_path() {
    Dl_info info{};
    if (::dladdr(reinterpret_cast<void*>(&softskf_control), &info) == 0 || !info.dli_fname) return {};
    return info.dli_fname;
}

// Control commands to run as the copy loads, one JSON line each (a copy that misbehaves from its
// very first call, or as it loads).
void run_initial_commands(const std::filesystem::path& file) {
    std::error_code error;
    if (!std::filesystem::is_regular_file(file, error)) return;
    std::ifstream in(file, std::ios::binary);
    for (std::string line; std::getline(in, line);) {
        if (line.empty()) continue;
        const std::string answer = run_control(line);
        if (answer.find("\"error\"") != std::string::npos) std::fprintf(stderr, "softskf: %s: %s\n", file.c_str(), answer.c_str());
    }
}

void load_initial_state(const std::filesystem::path& file) {
    std::error_code error;
    if (!std::filesystem::is_regular_file(file, error)) return;
    if (std::filesystem::file_size(file, error) > kMaxStateFile) {
        std::fprintf(stderr, "softskf: %s: larger than 256 MiB, ignored\n", file.c_str());
        return;
    }
    std::ifstream in(file, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    const Json state = Json::parse(text.str(), nullptr, false);
    Token& token = Token::instance();
    std::lock_guard lock(token.mutex);
    auto loaded = state.is_discarded() ? Result<void>(tl::unexpected(std::string("not JSON"))) : load_state(token, state);
    if (!loaded) std::fprintf(stderr, "softskf: %s: %s\n", file.c_str(), loaded.error().c_str());
}

class Library {
public:
    Library() {
        try {
            start();
        } catch (const std::exception& error) {
            std::fprintf(stderr, "softskf: start-up incomplete: %s\n", error.what());
        }
    }

    ~Library() {
        m_socket.reset();
        Token& token = Token::instance();
        std::lock_guard lock(token.mutex);
        token.shutdown();
    }

private:
    void start() {
        const std::filesystem::path path = library_path();
        const std::filesystem::path directory = path.parent_path();
        load_initial_state(directory / "softskf.json");
        run_initial_commands(directory / "softskf.commands");
        const char* control_dir = std::getenv("SOFTSKF_CONTROL_DIR");
        if (!control_dir || !*control_dir) return;
        std::string vendor = std::filesystem::absolute(directory).filename().string();
        if (vendor.empty()) vendor = "softskf";
        auto socket = ControlSocket::start(std::filesystem::path(control_dir) / (vendor + ".sock"));
        if (!socket) {
            std::fprintf(stderr, "softskf: control socket not served: %s\n", socket.error().c_str());
            return;
        }
        m_socket = std::move(*socket);
    }

    std::unique_ptr<ControlSocket> m_socket;
};

Library g_library;

}  // namespace

}  // namespace softskf
