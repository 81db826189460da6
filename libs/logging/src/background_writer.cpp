/*
 * Carries log lines from the threads that log to one output, through a bounded queue and a single
 * writer thread. Callers push under the mutex; run() swaps the whole queue out, writes it with the
 * mutex released and then wakes drain() if nothing new has come. Destruction refuses further
 * lines, but the queued ones are still written before the join.
 */
#include "logging/background_writer.hpp"

namespace talv::logging {

// The thread enters run() at once, so the members run() uses must be declared before m_thread in
// the class.
BackgroundWriter::BackgroundWriter(std::unique_ptr<LineOutput> output, std::size_t capacity)
    : m_output(std::move(output)), m_capacity(capacity), m_thread([this] { run(); }) {}

BackgroundWriter::~BackgroundWriter() {
    {
        std::lock_guard lock(m_mutex);
        m_stopping = true;
    }
    m_wake.notify_all();
    m_thread.join();
}

bool BackgroundWriter::try_push(LogLine line) {
    {
        std::lock_guard lock(m_mutex);
        if (m_stopping || m_queue.size() >= m_capacity) return false;
        m_queue.push_back(std::move(line));
    }
    m_wake.notify_one();
    return true;
}

bool BackgroundWriter::drain(std::chrono::milliseconds limit) {
    std::unique_lock lock(m_mutex);
    return m_drained.wait_for(lock, limit, [this] { return m_queue.empty() && m_in_flight == 0; });
}

void BackgroundWriter::run() {
    std::unique_lock lock(m_mutex);
    while (true) {
        m_wake.wait(lock, [this] { return m_stopping || !m_queue.empty(); });
        if (m_queue.empty() && m_stopping) break;
        // Take the whole batch so loggers only ever wait for a swap, never for the disk.
        std::deque<LogLine> batch;
        batch.swap(m_queue);
        // The batch has left m_queue, so this count is what tells drain() that lines are still
        // being written.
        m_in_flight = batch.size();
        lock.unlock();
        for (const auto& line : batch) m_output->write(line);
        m_output->flush();
        lock.lock();
        m_in_flight = 0;
        if (m_queue.empty()) m_drained.notify_all();
    }
}

}  // namespace talv::logging
