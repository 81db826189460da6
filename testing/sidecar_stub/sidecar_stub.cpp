// A stand-in for the sidecar in the supervisor's tests. What it does comes from its first
// argument or, when started without one (as the supervisor starts it), from TALV_STUB_MODE:
//   exit:N    ends at once with status N;
//   signal:N  ends at once by signal N (its default action, no core file);
//   silent    listens on 127.0.0.1:TALV_STUB_PORT, takes connections and never answers;
//   shutdown  serves WebSocket there and ends after answering a `shutdown` request;
//   answer    the same, and answers every other request with `ok` and empty data.

#include <sys/resource.h>

#include <csignal>
#include <cstdlib>
#include <string>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <nlohmann/json.hpp>

#include "asio_beast/websocket.hpp"

namespace asio = boost::asio;

namespace {

asio::awaitable<void> answer_shutdown(asio::ip::tcp::socket socket, bool answer_all) {
    auto accepting = talv::asio_beast::accept_plain(std::move(socket), [](const auto&) { return talv::asio_beast::UpgradeAnswer{}; });
    auto accepted = co_await std::move(accepting);
    if (!accepted.socket) co_return;
    while (true) {
        auto reading = accepted.socket->read();
        auto frame = co_await std::move(reading);
        if (frame.kind != talv::asio_beast::FrameKind::Text) co_return;
        auto request = nlohmann::json::parse(frame.data, nullptr, false);
        if (!request.is_object()) continue;
        if (request.value("op", "") != "shutdown") {
            if (!answer_all) continue;
            nlohmann::json reply = {{"id", request["id"]}, {"op", request["op"]}, {"ok", true}, {"data", nlohmann::json::object()}};
            auto sending = accepted.socket->send_text(reply.dump());
            co_await std::move(sending);
            continue;
        }
        nlohmann::json reply = {{"id", request["id"]}, {"op", "shutdown"}, {"ok", true}, {"data", {{"shutting_down", true}}}};
        auto sending = accepted.socket->send_text(reply.dump());
        co_await std::move(sending);
        std::_Exit(0);
    }
}

asio::awaitable<void> serve(asio::ip::tcp::acceptor& acceptor, asio::io_context& context, const std::string& mode,
                            std::vector<asio::ip::tcp::socket>& held) {
    while (true) {
        auto accepting = acceptor.async_accept(asio::use_awaitable);
        auto socket = co_await std::move(accepting);
        if (mode != "silent") {
            asio::co_spawn(context, answer_shutdown(std::move(socket), mode == "answer"), asio::detached);
        } else {
            held.push_back(std::move(socket));
        }
    }
}

}  // namespace

int main(int argc, char** argv) {
    std::string mode = argc > 1 ? argv[1] : "";
    if (mode.empty()) {
        if (const char* from_env = std::getenv("TALV_STUB_MODE")) mode = from_env;
    }
    if (mode.rfind("exit:", 0) == 0) return std::atoi(mode.c_str() + 5);
    if (mode.rfind("signal:", 0) == 0) {
        const int signal_number = std::atoi(mode.c_str() + 7);
        const rlimit no_core{0, 0};
        ::setrlimit(RLIMIT_CORE, &no_core);
        std::signal(signal_number, SIG_DFL);
        std::raise(signal_number);
        return 65;
    }
    const char* port_text = std::getenv("TALV_STUB_PORT");
    if (port_text == nullptr || (mode != "silent" && mode != "shutdown" && mode != "answer")) return 64;
    asio::io_context context;
    asio::ip::tcp::acceptor acceptor(context);
    const asio::ip::tcp::endpoint endpoint(asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(std::atoi(port_text)));
    acceptor.open(endpoint.protocol());
    acceptor.set_option(asio::socket_base::reuse_address(true));
    acceptor.bind(endpoint);
    acceptor.listen();
    std::vector<asio::ip::tcp::socket> held;
    asio::co_spawn(context, serve(acceptor, context, mode, held), asio::detached);
    context.run();
    return 0;
}
