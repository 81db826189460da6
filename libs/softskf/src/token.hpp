#pragma once
// The token of one loaded copy of the library: its devices, applications, containers and files, the
// handles given out, the device-event queue, the control knobs and the call log, all behind one mutex.

#include <array>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <nlohmann/json_fwd.hpp>
#include <tl/expected.hpp>

#include "codec/bytes.hpp"
#include "keys.hpp"
#include "vekta/skf_abi.h"

namespace softskf {

inline constexpr std::size_t kMaxNameLength = 64;
inline constexpr std::size_t kMaxFileNameLength = 32;
inline constexpr std::size_t kMaxObjectSize = 1024 * 1024;  // files, certificates, CipherLen
inline constexpr std::size_t kMaxEvents = 64;
inline constexpr std::size_t kMaxCallLog = 1000;
inline constexpr std::size_t kMaxContainers = 64;

struct Pin {
    codec::SecureBytes value;
    ULONG max_retries = 10;
    ULONG remaining = 10;
    ULONG default_flag = 0;  // written as is by SKF_GetPINInfo
};

struct Container {
    std::string name;
    ULONG type = SKF_CONTAINER_EMPTY;
    PkeyPtr sign_key;
    PkeyPtr encrypt_key;
    std::optional<codec::Bytes> sign_certificate;
    std::optional<codec::Bytes> encrypt_certificate;
};

// The container's pair chosen by the flag for work of `type` (SKF_CONTAINER_ECC or SKF_CONTAINER_RSA):
// SAR_KEYINFOTYPEERR in a container of the other algorithm, SAR_KEYNOTFOUNTERR when there is no such pair.
tl::expected<EVP_PKEY*, ULONG> container_key(const Container& container, ULONG type, bool sign);

struct File {
    std::string name;
    codec::Bytes data;
    ULONG read_rights = 0xFF;
    ULONG write_rights = 0xFF;
};

struct Application {
    std::string name;
    Pin admin;
    Pin user;
    std::vector<std::shared_ptr<Container>> containers;
    std::vector<File> files;
};

struct Device {
    std::string name;
    bool present = true;
    std::array<std::uint8_t, sizeof(DEVINFO)> info{};
    std::vector<std::shared_ptr<Application>> applications;
    // Raised by every removal: handles opened before it report the device as removed.
    std::uint64_t generation = 0;
};

struct Model {
    std::vector<std::shared_ptr<Device>> devices;
};

enum class HandleKind { Device, Application, Container };

inline std::uint64_t handle_id(HANDLE handle) {
    return static_cast<std::uint64_t>(reinterpret_cast<std::uintptr_t>(handle));
}

struct Handle {
    HandleKind kind = HandleKind::Device;
    std::uint64_t parent = 0;
    std::vector<std::uint64_t> children;
    std::weak_ptr<Device> device;
    std::uint64_t generation = 0;
    std::weak_ptr<Application> application;
    std::weak_ptr<Container> container;
    bool user_logged_in = false;  // application handles only
};

// What a live handle reaches; valid while the token's mutex is held.
struct Resolved {
    std::uint64_t id = 0;
    Handle* handle = nullptr;
    std::shared_ptr<Device> device;
    std::shared_ptr<Application> application;
    std::shared_ptr<Container> container;
};

struct Event {
    std::string name;
    ULONG kind = 0;
    std::optional<ULONG> reported_length;  // what the wait reports instead of the name's length
};

struct CallRecord {
    std::int64_t started_ms = 0;    // when the export was entered
    std::int64_t monotonic_ms = 0;  // when it returned
    std::string_view export_name;
    std::vector<std::uint64_t> handles;
    std::vector<std::string> names;
    std::vector<std::uint64_t> lengths;
    std::vector<std::uint64_t> flags;
    // Exports whose output has a length cell: whether the output buffer was null (a size query).
    std::optional<bool> null_output;
    ULONG result = 0;
};

// The call log's form of a record: ms, started_ms, export, handles, names, lengths, flags,
// null_output (where the export has one) and result.
void to_json(nlohmann::json& out, const CallRecord& record);

// What the knobs decide for one call of an export.
struct CallPlan {
    std::optional<ULONG> fail;
    std::uint32_t slow_ms = 0;
    bool crash = false;
};

// Ends the process as a faulty library would: a write to a page that allows no access (SIGSEGV).
[[noreturn]] void fault();

class Knobs {
public:
    // count < 0: every call; count 0 clears the rule; otherwise that many calls after `skip` calls.
    void set_fail(std::string_view export_name, ULONG code, std::uint64_t skip, std::int64_t count);
    void set_slow(std::string_view export_name, std::uint32_t ms);  // 0 clears
    void set_crash(std::string_view export_name);                   // its next call faults
    CallPlan plan(std::string_view export_name);
    void clear();
    // Raised by every set_slow: a sleep under way ends when it changes.
    std::uint64_t slow_generation() const { return m_slow_generation; }

private:
    struct FailRule {
        ULONG code = 0;
        std::uint64_t skip = 0;
        std::int64_t count = 0;
    };
    std::map<std::string, FailRule, std::less<>> m_fail;
    std::map<std::string, std::uint32_t, std::less<>> m_slow;
    std::set<std::string, std::less<>> m_crash;
    std::uint64_t m_slow_generation = 0;
};

class CallLog {
public:
    // Kept in the ring, and written to the call file as one JSON line when there is one.
    void append(CallRecord record);
    std::vector<CallRecord> snapshot() const;  // oldest first
    // Empties the ring; the call file stays.
    void clear();
    // Appends every later call to the file at `path` (created when missing) as one JSON line, flushed
    // before the export returns, so the calls of a process that ends at once are there; the empty path
    // stops. The system's text when the file cannot be opened.
    tl::expected<void, std::string> set_file(const std::string& path);

private:
    std::vector<CallRecord> m_ring;
    std::size_t m_next = 0;
    std::unique_ptr<std::FILE, int (*)(std::FILE*)> m_file{nullptr, &std::fclose};
};

class Token {
public:
    // The one token of this copy. Never destroyed: threads may still call in while the copy is
    // unloaded or the process exits, so shutdown() empties it and the mutex stays valid.
    static Token& instance();

    std::mutex mutex;
    std::condition_variable changed;  // events queued, cancels, hold released, shutdown
    bool closing = false;

    Model model;
    std::unordered_map<std::uint64_t, Handle> handles;
    std::uint64_t next_handle = 1;

    std::vector<Event> events;  // oldest first
    std::uint64_t cancel_generation = 0;
    bool kept_cancel = false;
    bool wait_held = false;
    int waiters = 0;
    std::uint64_t ignored_cancels = 0;  // cancels a held wait has seen and outlasted

    Knobs knobs;
    CallLog call_log;

    // An answer of softskf_control that did not fit, kept for the same command's retry.
    std::string pending_command;
    std::string pending_answer;

    // A fresh id for a new handle under `parent` (0 for a device handle).
    HANDLE open(Handle handle);
    // The live handle of the kind: SAR_INVALIDHANDLEERR for unknown, closed or stale handles and
    // deleted objects, SAR_DEVICE_REMOVED once its device was removed.
    tl::expected<Resolved, ULONG> resolve(HANDLE handle, HandleKind kind);
    // Closes the handle and its children (SAR_DEVICE_REMOVED after a removal, the handle still closed).
    ULONG close(HANDLE handle, HandleKind kind);
    bool user_logged_in(const Resolved& resolved) const;

    // Drops the oldest event when the queue is full and wakes the waits.
    void queue_event(Event event);
    std::shared_ptr<Device> find_device(std::string_view name) const;
    // Replaces the model; events, knobs, call log, handles and a kept cancel are cleared.
    void replace_model(Model next);
    // Empties everything the token holds and makes every later call fail at once.
    void shutdown();

private:
    void erase_subtree(std::uint64_t id);
};

}  // namespace softskf
