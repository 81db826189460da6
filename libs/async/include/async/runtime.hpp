#pragma once
// A program's one asynchronous runtime: a multi-threaded io_context with I/O and timers, plus a
// pool for blocking work (key derivation, PIN verifiers, process waits, device enumerations).
// Every asynchronous task of the program runs on it; `run_blocking` is the one road from a task
// to the pool.

#include <atomic>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <tl/expected.hpp>

namespace talv::async {

class Runtime {
public:
    // Starts `io_threads` event threads (0: one per core, at least two) and a blocking pool of
    // `blocking_threads` (0: twice the event threads, at least four). Fails with the system's text.
    static tl::expected<std::unique_ptr<Runtime>, std::string> create(unsigned io_threads = 0,
                                                                     unsigned blocking_threads = 0);
    ~Runtime();
    Runtime(const Runtime&) = delete;
    Runtime& operator=(const Runtime&) = delete;

    boost::asio::any_io_executor executor() { return m_io->get_executor(); }
    boost::asio::io_context& io_context() { return *m_io; }
    // A job posted here straight is not counted, and a shutdown waits for it: post_blocking counts.
    boost::asio::thread_pool& blocking_pool() { return *m_pool; }
    // The pool while the runtime runs; null after shutdown_now.
    boost::asio::thread_pool* blocking_pool_if_running() { return m_stopped.load() ? nullptr : m_pool.get(); }
    // Runs `job` on the pool as one of the counted blocking jobs, for code that is no coroutine (the
    // GUI's PIN verifier): a shutdown under way while it runs leaves it to the end of the process
    // instead of waiting for it. Dropped after shutdown_now. Called from the thread that shuts down.
    template <class F>
    void post_blocking(F job) {
        auto* pool = blocking_pool_if_running();
        if (pool == nullptr) return;
        // Counted from the moment it is queued, as run_blocking's jobs are, and out however it ends.
        m_blocking_jobs->fetch_add(1);
        boost::asio::post(*pool, [jobs = m_blocking_jobs, job = std::move(job)]() mutable {
            struct CountOut {
                std::atomic<int>& jobs;
                ~CountOut() { jobs.fetch_sub(1); }
            } count_out{*jobs};
            job();
        });
    }

    // Makes this runtime the current one of the calling thread until the guard goes, so code on
    // that thread (a GUI on the main thread) can reach it through current().
    class EnterGuard {
    public:
        explicit EnterGuard(Runtime* previous) : m_previous(previous) {}
        EnterGuard(const EnterGuard&) = delete;
        EnterGuard& operator=(const EnterGuard&) = delete;
        ~EnterGuard();

    private:
        Runtime* m_previous;
    };
    [[nodiscard]] EnterGuard enter();

    // The runtime entered on this thread (its own threads count as entered), or null.
    static Runtime* current();

    // Stops the event threads and drops every task still queued, without waiting for blocking
    // jobs: when one still runs, the pool and the context are left to the end of the process.
    // Idempotent; the destructor calls it.
    void shutdown_now();

    // Counts the pool's running jobs; used by shutdown_now, run_blocking and post_blocking.
    std::atomic<int>& blocking_jobs() { return *m_blocking_jobs; }
    // The same count, shared: a job still running when the runtime goes counts itself out after it.
    std::shared_ptr<std::atomic<int>> blocking_jobs_shared() { return m_blocking_jobs; }

private:
    Runtime() = default;

    std::unique_ptr<boost::asio::io_context> m_io;
    std::unique_ptr<boost::asio::thread_pool> m_pool;
    std::optional<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> m_work;
    std::vector<std::thread> m_threads;
    std::shared_ptr<std::atomic<int>> m_blocking_jobs = std::make_shared<std::atomic<int>>(0);
    std::atomic<bool> m_stopped{false};  // read by the event threads while a shutdown begins
};

namespace detail {
// The pool of the process's runtime, or a small fallback pool for code running without one.
boost::asio::thread_pool& blocking_pool_for(Runtime* runtime);
Runtime* process_runtime();
}  // namespace detail

namespace detail {

// Runs `fn` (returning a value) on the pool and resumes on the awaiting coroutine's executor.
template <class F>
boost::asio::awaitable<std::invoke_result_t<F&>> run_on_pool(F fn) {
    namespace asio = boost::asio;
    using R = std::invoke_result_t<F&>;
    Runtime* runtime = process_runtime();
    asio::thread_pool& pool = blocking_pool_for(runtime);
    std::shared_ptr<std::atomic<int>> jobs = runtime != nullptr ? runtime->blocking_jobs_shared() : nullptr;

    // The operation is named before its co_await: temporaries with destructors inside a co_await
    // expression are destroyed twice by GCC 12.
    auto initiation = [&pool, jobs = std::move(jobs), fn = std::move(fn)](auto handler) mutable {
        auto work = asio::make_work_guard(asio::get_associated_executor(handler));
        // Counted from the moment it is queued, so a shutdown never frees what a job may use.
        if (jobs) jobs->fetch_add(1);
        asio::post(pool, [jobs = std::move(jobs), fn = std::move(fn), handler = std::move(handler), work = std::move(work)]() mutable {
            std::exception_ptr error;
            std::optional<R> value;
            try {
                value.emplace(fn());
            } catch (...) {
                error = std::current_exception();
            }
            if (jobs) jobs->fetch_sub(1);
            auto ex = work.get_executor();
            asio::post(ex, [handler = std::move(handler), error, value = std::move(value)]() mutable {
                std::move(handler)(error, std::move(value));
            });
        });
    };
    auto operation = asio::async_initiate<const asio::use_awaitable_t<>&, void(std::exception_ptr, std::optional<R>)>(
        std::move(initiation), asio::use_awaitable);
    auto result = co_await std::move(operation);
    co_return std::move(*result);
}

}  // namespace detail

// Runs `fn` on the blocking pool and resumes the awaiting coroutine on its own executor with
// fn's result; an exception thrown by fn is rethrown in the coroutine.
template <class F>
boost::asio::awaitable<std::invoke_result_t<F&>> run_blocking(F fn) {
    if constexpr (std::is_void_v<std::invoke_result_t<F&>>) {
        auto wrapped = [fn = std::move(fn)]() mutable {
            fn();
            return std::monostate{};
        };
        auto operation = detail::run_on_pool(std::move(wrapped));
        co_await std::move(operation);
    } else {
        auto operation = detail::run_on_pool(std::move(fn));
        co_return co_await std::move(operation);
    }
}

}  // namespace talv::async
