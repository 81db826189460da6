/*
 * Keeps the token's live state: the model, the handles that lead into it, the event queue, the
 * knobs that disturb calls, and the call log. Handles form a tree by id and hold weak pointers, so
 * resolve checks on each use that the objects behind one still exist. Nothing here takes the
 * token's mutex; callers must hold it, and waits on changed see an update once it is released.
 */
#include "token.hpp"

#include <sys/mman.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <new>
#include <utility>

#include <nlohmann/json.hpp>

namespace softskf {

// An empty container passes the type test and fails on the missing key instead. The returned
// pointer is borrowed; the container keeps ownership.
tl::expected<EVP_PKEY*, ULONG> container_key(const Container& container, ULONG type, bool sign) {
    if (container.type != SKF_CONTAINER_EMPTY && container.type != type) return tl::unexpected(SAR_KEYINFOTYPEERR);
    EVP_PKEY* key = (sign ? container.sign_key : container.encrypt_key).get();
    if (!key) return tl::unexpected(SAR_KEYNOTFOUNTERR);
    return key;
}

void Knobs::set_fail(std::string_view export_name, ULONG code, std::uint64_t skip, std::int64_t count) {
    if (count == 0) {
        if (auto it = m_fail.find(export_name); it != m_fail.end()) m_fail.erase(it);
        return;
    }
    // Replaces an earlier rule for the same export together with what was left of its counts.
    m_fail.insert_or_assign(std::string(export_name), FailRule{code, skip, count});
}

// The volatile write cannot be optimized away, and abort keeps the noreturn promise should control
// ever get past it.
void fault() {
    void* page = ::mmap(nullptr, 4096, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    *static_cast<volatile int*>(page) = 1;
    std::abort();
}

void Knobs::set_crash(std::string_view export_name) { m_crash.emplace(export_name); }

void Knobs::set_slow(std::string_view export_name, std::uint32_t ms) {
    ++m_slow_generation;
    if (ms == 0) {
        if (auto it = m_slow.find(export_name); it != m_slow.end()) m_slow.erase(it);
        return;
    }
    m_slow.insert_or_assign(std::string(export_name), ms);
}

// Uses up the fail rule, so it must run once per call. With skip 2 and count 1, two calls pass,
// the third fails and removes the rule, and the fourth passes. A negative count is not decremented
// and lasts until it is replaced or cleared.
CallPlan Knobs::plan(std::string_view export_name) {
    CallPlan plan;
    if (auto it = m_slow.find(export_name); it != m_slow.end()) plan.slow_ms = it->second;
    plan.crash = m_crash.contains(export_name);
    auto it = m_fail.find(export_name);
    if (it == m_fail.end()) return plan;
    FailRule& rule = it->second;
    if (rule.skip > 0) {
        --rule.skip;
        return plan;
    }
    plan.fail = rule.code;
    if (rule.count > 0 && --rule.count == 0) m_fail.erase(it);
    return plan;
}

void Knobs::clear() {
    std::exchange(m_fail, {});
    std::exchange(m_slow, {});
    std::exchange(m_crash, {});
}

void to_json(nlohmann::json& out, const CallRecord& record) {
    out = nlohmann::json{{"ms", record.monotonic_ms}, {"started_ms", record.started_ms}, {"export", record.export_name},
                         {"handles", record.handles},  {"names", record.names},            {"lengths", record.lengths},
                         {"flags", record.flags}};
    if (record.null_output) out["null_output"] = *record.null_output;
    out["result"] = record.result;
}

void CallLog::append(CallRecord record) {
    if (m_file) {
        // Names may hold bytes that are not UTF-8, on which dump would throw by default; replace
        // writes U+FFFD for them. The line is built first because the record is moved into the
        // ring below.
        const auto line = nlohmann::json(record).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";
        std::fputs(line.c_str(), m_file.get());
        std::fflush(m_file.get());
    }
    if (m_ring.size() < kMaxCallLog) {
        m_ring.push_back(std::move(record));
        return;
    }
    // In a full ring m_next is the oldest slot, which the new record overwrites.
    m_ring[m_next] = std::move(record);
    m_next = (m_next + 1) % kMaxCallLog;
}

std::vector<CallRecord> CallLog::snapshot() const {
    std::vector<CallRecord> out;
    out.reserve(m_ring.size());
    // Until the ring is full m_next is 0 and the order is that of insertion. After 1002 records it
    // is 2, so slots 2 to 999 come first, then 0 and 1.
    for (std::size_t i = 0; i < m_ring.size(); ++i) out.push_back(m_ring[(m_next + i) % m_ring.size()]);
    return out;
}

void CallLog::clear() {
    std::exchange(m_ring, {});
    // Must go with the ring: a stale index would make snapshot start in the middle of the new
    // records.
    m_next = 0;
}

tl::expected<void, std::string> CallLog::set_file(const std::string& path) {
    // The old file is closed first, so a failed open leaves no call file at all.
    m_file.reset();
    if (path.empty()) return {};
    m_file.reset(std::fopen(path.c_str(), "ae"));
    if (!m_file) return tl::unexpected(std::string(std::strerror(errno)));
    return {};
}

Token& Token::instance() {
    // Placement new into static storage registers no destructor to run at exit, while the static
    // pointer's initialization keeps concurrent first calls from building two tokens.
    alignas(Token) static unsigned char storage[sizeof(Token)];
    static Token* token = new (storage) Token;
    return *token;
}

HANDLE Token::open(Handle handle) {
    // Ids start at 1 and are not reused, so a null handle never matches and a closed one never
    // reaches a newer object. A nonzero parent must be live, or at() throws.
    const std::uint64_t id = next_handle++;
    if (handle.parent != 0) handles.at(handle.parent).children.push_back(id);
    handles.emplace(id, std::move(handle));
    return reinterpret_cast<HANDLE>(static_cast<std::uintptr_t>(id));
}

tl::expected<Resolved, ULONG> Token::resolve(HANDLE handle, HandleKind kind) {
    auto it = handles.find(handle_id(handle));
    if (it == handles.end() || it->second.kind != kind) return tl::unexpected(SAR_INVALIDHANDLEERR);
    Resolved out{it->first, &it->second, it->second.device.lock(), nullptr, nullptr};
    if (!out.device) return tl::unexpected(SAR_INVALIDHANDLEERR);
    // Tested before the application and container, so a removal outranks their deletion. A handle
    // opened at generation 0 stays removed after the device returns with generation 1.
    if (!out.device->present || out.device->generation != it->second.generation) {
        return tl::unexpected(SAR_DEVICE_REMOVED);
    }
    if (kind != HandleKind::Device) {
        out.application = it->second.application.lock();
        if (!out.application) return tl::unexpected(SAR_INVALIDHANDLEERR);
    }
    if (kind == HandleKind::Container) {
        out.container = it->second.container.lock();
        if (!out.container) return tl::unexpected(SAR_INVALIDHANDLEERR);
    }
    return out;
}

ULONG Token::close(HANDLE handle, HandleKind kind) {
    auto it = handles.find(handle_id(handle));
    if (it == handles.end() || it->second.kind != kind) return SAR_INVALIDHANDLEERR;
    // Resolved before the erase, as the answer is read from the handle's own entry.
    auto resolved = resolve(handle, kind);
    erase_subtree(it->first);
    // A handle of a deleted container is still closed; after a removal the caller learns the device is gone.
    return !resolved && resolved.error() == SAR_DEVICE_REMOVED ? SAR_DEVICE_REMOVED : SAR_OK;
}

void Token::erase_subtree(std::uint64_t id) {
    auto it = handles.find(id);
    if (it == handles.end()) return;
    const std::vector<std::uint64_t> children = std::move(it->second.children);
    const std::uint64_t parent = it->second.parent;
    // The entry goes before its children, so their own parent lookup finds nothing; only the
    // topmost handle is taken off a surviving parent's list.
    handles.erase(it);
    for (std::uint64_t child : children) erase_subtree(child);
    if (auto p = handles.find(parent); p != handles.end()) std::erase(p->second.children, id);
}

bool Token::user_logged_in(const Resolved& resolved) const {
    if (resolved.handle->kind == HandleKind::Application) return resolved.handle->user_logged_in;
    // A container handle takes the login from the application handle it was opened under, not from
    // the application itself.
    auto parent = handles.find(resolved.handle->parent);
    return parent != handles.end() && parent->second.user_logged_in;
}

void Token::queue_event(Event event) {
    if (events.size() >= kMaxEvents) events.erase(events.begin());
    events.push_back(std::move(event));
    changed.notify_all();
}

std::shared_ptr<Device> Token::find_device(std::string_view name) const {
    for (const auto& device : model.devices) {
        if (device->name == name) return device;
    }
    return nullptr;
}

// next_handle runs on, so handles from before the change cannot match new ones. cancel_generation
// and waiters also keep their values.
void Token::replace_model(Model next) {
    model = std::move(next);
    std::exchange(handles, {});
    std::exchange(events, {});
    kept_cancel = false;
    wait_held = false;
    ignored_cancels = 0;
    changed.notify_all();
    knobs.clear();
    call_log.clear();
    std::exchange(pending_command, {});
    std::exchange(pending_answer, {});
}

void Token::shutdown() {
    replace_model({});
    (void)call_log.set_file("");
    closing = true;
    changed.notify_all();
}

}  // namespace softskf
