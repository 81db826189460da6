/*
 * Lists a vendor's present tokens at fixed times and sends each complete list to the device
 * manager as a SnapshotMessage. The coroutine waits on a timer, runs the enumeration on the
 * blocking pool so the vendor call does not hold up its own executor, and then continues with the
 * result. A round that throws or returns an error is logged and sends nothing; the loop moves on
 * to the next tick.
 */
#include "device_watcher/poller.hpp"

#include <exception>
#include <optional>
#include <unordered_set>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "async/runtime.hpp"
#include "device_thread/token.hpp"
#include "logger/log.hpp"

namespace talv::server::device_watcher {
namespace {

namespace asio = boost::asio;
using Listed = vekta::UkeyResult<std::vector<std::string>>;

spdlog::logger& poller_log() {
    static const auto kLog = log::target("vekta_server::device_watcher::poller");
    return *kLog;
}

// An exception_ptr cannot be read directly; rethrowing it here gives access to its text.
std::string describe(std::exception_ptr failure) {
    try {
        std::rethrow_exception(failure);
    } catch (const std::exception& error) {
        return error.what();
    } catch (...) {
        return "unknown failure";
    }
}

}  // namespace

asio::awaitable<void> run_device_poller(device_manager::ManagerSender inbox, std::string vendor,
                                        std::shared_ptr<vekta::Drive> drive, PollerOptions options) {
    Enumeration enumerate = options.enumerate ? std::move(options.enumerate) : Enumeration([](const vekta::Drive& d) {
        return device_thread::token::enum_devices(d, true);
    });
    asio::steady_timer timer(co_await asio::this_coro::executor);
    const auto start = std::chrono::steady_clock::now();
    for (std::uint64_t tick = 0;; ++tick) {
        // Counted from the start, not from the last round, so delays do not add up. Tick 0 fires
        // at once. With a 5 s period, a round that runs from 5 s to 17 s leaves ticks 10 and 15
        // overdue; both fire without waiting, and the next one waits for 20 s.
        timer.expires_at(start + tick * options.period);
        auto waiting = timer.async_wait(asio::use_awaitable);
        co_await std::move(waiting);

        std::exception_ptr failure;
        // Stays empty when the job threw; otherwise it holds either the list or the library's
        // error, which are told apart below.
        std::optional<Listed> listed;
        try {
            // The job holds its own Drive and enumeration: it may outlive this task at shutdown.
            auto job = async::run_blocking([drive, enumerate] { return enumerate(*drive); });
            listed.emplace(co_await std::move(job));
        } catch (...) {
            failure = std::current_exception();
        }
        if (failure) {
            log::warn(poller_log(), "[{}] EnumDev run_blocking 失败: {}", vendor, describe(failure));
            continue;
        }
        if (!*listed) {
            log::warn(poller_log(), "[{}] EnumDev 轮询失败: {}", vendor, listed->error().display());
            // No Snapshot goes out, since an empty one would say that all tokens are gone.
            continue;
        }
        // The set drops order and duplicates. A successful listing without tokens is still sent,
        // as an empty set.
        std::unordered_set<std::string> devices((*listed)->begin(), (*listed)->end());
        if (!inbox.send(device_manager::SnapshotMessage{vendor, std::move(devices)})) {
            log::warn(poller_log(), "[{}] 慢通道发送 Snapshot 失败: {}", vendor,
                      async::SendError<device_manager::ManagerMessage>::text);
        }
    }
}

}  // namespace talv::server::device_watcher
