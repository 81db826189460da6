#include "async/runtime.hpp"

#include <algorithm>
#include <mutex>
#include <system_error>

namespace talv::async {
namespace {

thread_local Runtime* t_current = nullptr;
std::atomic<Runtime*> g_process_runtime{nullptr};

}  // namespace

tl::expected<std::unique_ptr<Runtime>, std::string> Runtime::create(unsigned io_threads, unsigned blocking_threads) {
    const unsigned cores = std::max(1u, std::thread::hardware_concurrency());
    if (io_threads == 0) io_threads = std::max(2u, cores);
    if (blocking_threads == 0) blocking_threads = std::max(4u, 2 * io_threads);

    std::unique_ptr<Runtime> runtime(new Runtime());
    try {
        runtime->m_io = std::make_unique<boost::asio::io_context>(static_cast<int>(io_threads));
        runtime->m_pool = std::make_unique<boost::asio::thread_pool>(blocking_threads);
        runtime->m_work.emplace(runtime->m_io->get_executor());
        Runtime* self = runtime.get();
        for (unsigned i = 0; i < io_threads; ++i) {
            runtime->m_threads.emplace_back([self] {
                t_current = self;
                self->m_io->run();
            });
        }
    } catch (const std::system_error& e) {
        runtime->shutdown_now();
        return tl::unexpected(std::string(e.what()));
    } catch (const std::exception& e) {
        runtime->shutdown_now();
        return tl::unexpected(std::string(e.what()));
    }
    g_process_runtime.store(runtime.get());
    return runtime;
}

Runtime::~Runtime() {
    shutdown_now();
    Runtime* self = this;
    g_process_runtime.compare_exchange_strong(self, nullptr);
}

Runtime::EnterGuard Runtime::enter() {
    Runtime* previous = t_current;
    t_current = this;
    return EnterGuard(previous);
}

Runtime::EnterGuard::~EnterGuard() { t_current = m_previous; }

Runtime* Runtime::current() { return t_current; }

void Runtime::shutdown_now() {
    if (m_stopped.exchange(true)) return;
    m_work.reset();
    if (m_io) m_io->stop();
    for (auto& thread : m_threads) {
        if (thread.joinable()) thread.join();
    }
    m_threads.clear();
    if (!m_pool) return;
    m_pool->stop();
    if (m_blocking_jobs->load() > 0) {
        // A blocking job still runs (a verifier waiting on the sidecar, say) and will post back into
        // the context when it ends: keep both alive and let the process end take them.
        static std::mutex parked_mutex;
        static auto* parked = new std::vector<std::pair<boost::asio::thread_pool*, boost::asio::io_context*>>();
        std::lock_guard lock(parked_mutex);
        parked->emplace_back(m_pool.release(), m_io.release());
        return;
    }
    m_pool->join();
    // The pool first: jobs it drops hold work on the context. The context itself stays until the
    // runtime goes: a lock released after the shutdown still posts its waiter into it.
    m_pool.reset();
}

namespace detail {

Runtime* process_runtime() {
    if (Runtime* entered = Runtime::current()) return entered;
    return g_process_runtime.load();
}

boost::asio::thread_pool& blocking_pool_for(Runtime* runtime) {
    if (runtime != nullptr) {
        if (auto* pool = runtime->blocking_pool_if_running()) return *pool;
    }
    static auto* const fallback = new boost::asio::thread_pool(2);
    return *fallback;
}

}  // namespace detail
}  // namespace talv::async
