/*
 * Keeps one atomic byte count that many holders share, and refuses growth past a bound. A hold
 * states its new total; the difference goes to the shared count as a take, which may fail, or as a
 * return, which cannot. Destroying or overwriting a holder returns what it still held.
 */
#include "api_server/request_bytes.hpp"

#include <algorithm>
#include <utility>

#include <platform/heap.hpp>

namespace talv::api_server {
namespace {

// A hold this large that is given back leaves enough free in the heap to be worth returning.
constexpr std::uint64_t kGiveBackHeapAfter = 1024 * 1024;

}  // namespace

RequestBytes::RequestBytes(std::uint64_t large_room, std::uint64_t small_room)
    : m_large_room(large_room), m_all_room(large_room + small_room) {}

bool RequestBytes::take(std::uint64_t more, std::uint64_t total) {
    const std::uint64_t room = total <= kSmallHoldBytes ? m_all_room : m_large_room;
    auto in_use = m_in_use.load(std::memory_order_relaxed);
    do {
        // The first test keeps the subtraction from wrapping: with a large room of 100 and a small
        // room of 20, small holds may bring the count to 110, and 100 - 110 would come out huge.
        if (in_use > room || more > room - in_use) return false;
    } while (!m_in_use.compare_exchange_weak(in_use, in_use + more, std::memory_order_relaxed));
    return true;
}

void RequestBytes::give_back(std::uint64_t bytes) { m_in_use.fetch_sub(bytes, std::memory_order_relaxed); }

HeldBytes::~HeldBytes() { release(); }

HeldBytes::HeldBytes(HeldBytes&& other) noexcept
    : m_room(std::move(other.m_room)), m_held(std::exchange(other.m_held, 0)) {}

HeldBytes& HeldBytes::operator=(HeldBytes&& other) noexcept {
    if (this != &other) {
        release();
        m_room = std::move(other.m_room);
        m_held = std::exchange(other.m_held, 0);
    }
    return *this;
}

bool HeldBytes::hold(std::uint64_t total) {
    if (!m_room) {
        m_held = total;
        return true;
    }
    if (total > m_held) {
        if (!m_room->take(total - m_held, total)) return false;
    } else {
        m_room->give_back(m_held - total);
    }
    // Worked out before m_held is overwritten; the min makes a growing hold give 0 instead of
    // wrapping.
    const bool large_given_back = m_held - std::min(m_held, total) >= kGiveBackHeapAfter;
    m_held = total;
    if (large_given_back) platform::give_back_free_heap();
    return true;
}

void HeldBytes::release() {
    if (!m_room || m_held == 0) return;
    m_room->give_back(m_held);
    if (m_held >= kGiveBackHeapAfter) platform::give_back_free_heap();
    m_held = 0;
}

}  // namespace talv::api_server
