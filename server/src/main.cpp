// vekta_server: the sidecar that owns the USB keys.

#include <csignal>
#include <cstdio>
#include <exception>
#include <string>
#include <vector>

#include <async/runtime.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <platform/process.hpp>
#include <platform/standard_streams.hpp>

#include "logger/logger.hpp"
#include "server/startup.hpp"

int main(int argc, char** argv) {
    // A core of this process would hold PINs and session keys: none is ever written. Its own crash
    // report stays.
    (void)platform::make_undumpable();
    // Before the runtime's descriptors or the log file can take the place of the console.
    platform::fill_closed_standard_streams();
    // A console that can no longer be written (a pipe whose reader has gone) costs only its lines.
    std::signal(SIGPIPE, SIG_IGN);
    auto runtime = talv::async::Runtime::create();
    if (!runtime) {
        std::fprintf(stderr, "Failed building the Runtime: %s\n", runtime.error().c_str());
        return 1;
    }
    std::vector<std::string> args(argv, argv + argc);
    auto done = boost::asio::co_spawn((*runtime)->executor(), talv::server::run_server_main(std::move(args)),
                                      boost::asio::use_future);
    done.get();
    // Threads that nobody joins (connections still open, later the device threads) must never
    // meet static destructors: the process ends here, after the log lines are written out.
    talv::server::logger::end_process(0);
}
