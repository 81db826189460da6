#pragma once
// The bytes that the requests not yet answered hold, counted for the whole server: what their heads
// and bodies took, and what a caller sent behind a request being handled. Past the bound a request
// is refused (503) and the others go on as they were.

#include <atomic>
#include <cstdint>
#include <memory>

namespace talv::api_server {

// A hold of this size or less is a small request's: it may use all of the room, where larger
// holds leave the small ones their share of it.
inline constexpr std::uint64_t kSmallHoldBytes = 64 * 1024;

class RequestBytes {
public:
    // `large_room` for holds of any size, and `small_room` more that only small holds may take.
    RequestBytes(std::uint64_t large_room, std::uint64_t small_room);

    std::uint64_t in_use() const { return m_in_use.load(std::memory_order_relaxed); }

private:
    friend class HeldBytes;
    // Takes `more` for a hold that will then be `total`: false, with nothing taken, past the room.
    bool take(std::uint64_t more, std::uint64_t total);
    void give_back(std::uint64_t bytes);

    const std::uint64_t m_large_room;
    const std::uint64_t m_all_room;
    std::atomic<std::uint64_t> m_in_use{0};
};

// One request's (or one connection's) share of the room, given back when it goes.
class HeldBytes {
public:
    HeldBytes() = default;
    explicit HeldBytes(std::shared_ptr<RequestBytes> room) : m_room(std::move(room)) {}
    ~HeldBytes();
    HeldBytes(HeldBytes&& other) noexcept;
    HeldBytes& operator=(HeldBytes&& other) noexcept;
    HeldBytes(const HeldBytes&) = delete;
    HeldBytes& operator=(const HeldBytes&) = delete;

    // Holds `total` bytes in all from now on, taking or giving back the difference; false, holding
    // what it held, when the room has no more. Without a room every hold is granted.
    bool hold(std::uint64_t total);
    std::uint64_t held() const { return m_held; }

private:
    void release();

    std::shared_ptr<RequestBytes> m_room;
    std::uint64_t m_held = 0;
};

}  // namespace talv::api_server
