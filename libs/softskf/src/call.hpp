#pragma once
// How every export runs: the token's mutex taken, its arguments noted for the call log (never PINs,
// keys or data), the control knobs applied, the body run, and no exception let out.

#include <chrono>
#include <cstring>
#include <mutex>
#include <optional>
#include <string_view>
#include <type_traits>
#include <utility>

#include <tl/expected.hpp>

#include "codec/bytes.hpp"
#include "token.hpp"

namespace softskf {

class Call {
public:
    Call(Token& token, std::unique_lock<std::mutex>& lock, std::string_view export_name)
        : m_token(token), m_lock(lock) {
        m_record.export_name = export_name;
    }

    Token& token() { return m_token; }
    std::unique_lock<std::mutex>& lock() { return m_lock; }
    CallRecord& record() { return m_record; }

    void handle(HANDLE value) { m_record.handles.push_back(handle_id(value)); }
    // Notes a name argument (at most a little past the longest valid name).
    void name(const char* value) {
        if (value) m_record.names.emplace_back(value, ::strnlen(value, kMaxNameLength + 1));
    }
    void length(std::uint64_t value) { m_record.lengths.push_back(value); }
    void flag(std::uint64_t value) { m_record.flags.push_back(value); }
    // Notes whether the output buffer of an export with a length cell was null.
    void output(const void* buffer) { m_record.null_output = buffer == nullptr; }

    // Applies the knobs (a slow export sleeps with the mutex released, until its time is up or the
    // slow knobs change), then runs the body.
    template <class Body>
    ULONG run(Body&& body) {
        if (m_token.closing) return SAR_NOTINITIALIZEERR;
        const CallPlan plan = m_token.knobs.plan(m_record.export_name);
        if (plan.crash) fault();
        if (plan.slow_ms > 0) {
            const std::uint64_t generation = m_token.knobs.slow_generation();
            m_token.changed.wait_for(m_lock, std::chrono::milliseconds(plan.slow_ms), [&] {
                return m_token.closing || m_token.knobs.slow_generation() != generation;
            });
            if (m_token.closing) return SAR_NOTINITIALIZEERR;
        }
        if (plan.fail) return *plan.fail;
        return std::forward<Body>(body)();
    }

    // Runs `body` with the live handle of the kind, or returns why the handle is not.
    template <class Body>
    ULONG with(HANDLE value, HandleKind kind, Body&& body) {
        auto resolved = m_token.resolve(value, kind);
        if (!resolved) return resolved.error();
        return std::forward<Body>(body)(*resolved);
    }

    // Runs `body` with the container of a live handle whose application is logged in as the user.
    template <class Body>
    ULONG with_login(HCONTAINER value, Body&& body) {
        return with(value, HandleKind::Container, [&](const Resolved& container) -> ULONG {
            if (!m_token.user_logged_in(container)) return SAR_USER_NOT_LOGGED_IN;
            return std::forward<Body>(body)(*container.container);
        });
    }

    // Runs `body` with the pair (of a `type` container) the flag picks, the user being logged in.
    template <class Body>
    ULONG with_key(HCONTAINER value, ULONG type, bool sign, Body&& body) {
        return with_login(value, [&](Container& container) -> ULONG {
            auto key = container_key(container, type, sign);
            if (!key) return key.error();
            return std::forward<Body>(body)(*key);
        });
    }

    // Runs `body` with the live handle and the name argument (checked by read_name).
    template <class Body>
    ULONG with_name(HANDLE value, HandleKind kind, const char* name_argument, Body&& body,
                    std::size_t limit = kMaxNameLength);

private:
    Token& m_token;
    std::unique_lock<std::mutex>& m_lock;
    CallRecord m_record;
};

// A name argument: SAR_INVALIDPARAMERR when null, SAR_NAMELENERR when empty or longer than `limit`.
tl::expected<std::string_view, ULONG> read_name(const char* value, std::size_t limit = kMaxNameLength);

template <class Body>
ULONG Call::with_name(HANDLE value, HandleKind kind, const char* name_argument, Body&& body, std::size_t limit) {
    auto name = read_name(name_argument, limit);
    if (!name) return name.error();
    return with(value, kind, [&](const Resolved& resolved) { return std::forward<Body>(body)(resolved, *name); });
}

std::int64_t monotonic_ms();

// Runs one export: `steps` notes the arguments and returns call.run(body).
template <class Steps>
ULONG run_export(std::string_view export_name, Steps&& steps) noexcept {
    try {
        Token& token = Token::instance();
        std::unique_lock lock(token.mutex);
        Call call(token, lock, export_name);
        call.record().started_ms = monotonic_ms();
        ULONG result = SAR_UNKNOWNERR;
        try {
            result = std::forward<Steps>(steps)(call);
        } catch (...) {
            result = SAR_UNKNOWNERR;
        }
        if (!lock.owns_lock()) lock.lock();
        if (!token.closing) {
            call.record().result = result;
            call.record().monotonic_ms = monotonic_ms();
            token.call_log.append(std::move(call.record()));
        }
        return result;
    } catch (...) {
        return SAR_UNKNOWNERR;
    }
}

// Writes names as a list (each ended by a NUL, the list by one more; no names: size 0). A null buffer
// gets the size, a short one SAR_BUFFER_TOO_SMALL with the size.
ULONG write_name_list(const std::vector<std::string_view>& names, char* buffer, ULONG* size);

// Writes the names of the items (objects or pointers to them) as a list.
template <class Items>
ULONG write_names_of(const Items& items, char* buffer, ULONG* size) {
    std::vector<std::string_view> names;
    for (const auto& item : items) {
        if constexpr (requires { item->name; }) {
            names.push_back(item->name);
        } else {
            names.push_back(item.name);
        }
    }
    return write_name_list(names, buffer, size);
}

// For an output of `size` bytes: the call's answer when the buffer is null (the size written, SAR_OK) or
// short (the size written, SAR_BUFFER_TOO_SMALL); nothing when the output fits.
std::optional<ULONG> size_query(std::size_t size, const void* buffer, ULONG* length);

// Writes bytes by the same size rules.
ULONG write_bytes(codec::ByteView data, BYTE* buffer, ULONG* length);

// Checks at compile time that an export has the type the interface gives it.
#define SOFTSKF_CHECK_EXPORT(name) static_assert(std::is_same_v<decltype(&name), PFN_##name>, #name)

}  // namespace softskf
