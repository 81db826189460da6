#pragma once
// The control commands served as JSON lines on a Unix socket, by one thread of the library.

#include <filesystem>
#include <memory>
#include <string>
#include <thread>

#include <tl/expected.hpp>

namespace softskf {

class ControlSocket {
public:
    // Binds `path` (mode 0600; a stale socket there is replaced, any other file refused) and starts
    // serving it.
    static tl::expected<std::unique_ptr<ControlSocket>, std::string> start(const std::filesystem::path& path);

    // Stops and joins the thread, closes every connection and removes the socket file.
    ~ControlSocket();
    ControlSocket(const ControlSocket&) = delete;
    ControlSocket& operator=(const ControlSocket&) = delete;

private:
    ControlSocket(std::filesystem::path path, int listener, int wake);
    void serve();

    std::filesystem::path m_path;
    int m_listener;
    int m_wake;  // an eventfd written to stop the thread
    std::thread m_thread;
};

}  // namespace softskf
