/*
 * Runs the JSON commands that steer the token: they load its state, plug devices in and out, queue
 * events, arm failures, delays and crashes, and read back status and the call log. softskf_control
 * is the C entry; it calls run_control, which parses the text, takes the token's mutex and passes
 * the command to dispatch, whose table picks the handler. Handlers work on the token under that
 * mutex and return a JSON answer or an error text. Changes that a sleeping export must notice are
 * followed by a notify on token.changed.
 */
#include "control.hpp"

#include <algorithm>
#include <array>
#include <cstring>
#include <functional>
#include <mutex>

#include "softskf/control.h"
#include "state.hpp"

namespace softskf {

namespace {

// Built from the entries of exports.def, each turned into a string. The knob commands accept only
// these names.
constexpr std::array kExportNames = {
#define SOFTSKF_EXPORT(name) std::string_view(#name),
#include "exports.def"
#undef SOFTSKF_EXPORT
};

using Answer = Result<Json>;

tl::unexpected<std::string> refuse(std::string what) { return tl::unexpected(std::move(what)); }

Json ok(Json extra = Json::object()) {
    extra["ok"] = true;
    return extra;
}

// An unknown name is an error, so a misspelt export cannot leave a knob armed that no call would
// ever meet.
Result<std::string> export_name(const Fields& fields) {
    auto name = fields.text("export");
    if (!name) return name;
    if (std::find(kExportNames.begin(), kExportNames.end(), *name) == kExportNames.end()) {
        return refuse("unknown export: " + *name);
    }
    return name;
}

// A return code as a number or as text ("0x0A000024" or decimal).
Result<ULONG> code(const Fields& fields) {
    // A missing code or one that is not a string goes to u32, which produces the value or the
    // error.
    if (!fields.has("code") || !fields.at("code").is_string()) return fields.u32("code");
    const std::string text = fields.at("code").get<std::string>();
    std::size_t used = 0;
    unsigned long long value = 0;
    try {
        // Base 0 takes the base from the prefix: "0x0A000024" gives 167772196, and a leading 0
        // alone means octal.
        value = std::stoull(text, &used, 0);
    } catch (...) {
        used = 0;
    }
    // The whole text must be consumed: "12ab" stops after 2 of 4 characters and is refused. Text
    // that stoull throws on arrives here with used 0, and values beyond 32 bits fail the last
    // test.
    if (used == 0 || used != text.size() || value > 0xFFFFFFFFu) return refuse(fields.where("code") + ": not a code");
    return static_cast<ULONG>(value);
}

// Serves both insert and remove. A device already in the wanted state answers ok without a new
// event, so repeating a command does not queue a second one.
Answer flip_presence(Token& token, const Fields& fields, bool insert) {
    if (auto keys = fields.only({"cmd", "device", "device_hex"}); !keys) return tl::unexpected(keys.error());
    auto name = fields.text_or_hex("device", kMaxNameLength);
    if (!name) return tl::unexpected(name.error());
    auto device = token.find_device(*name);
    if (!device) return refuse("no such device in the state: " + *name);
    if (device->present == insert) return ok();
    device->present = insert;
    // Only a removal raises the generation; the device then differs from the one that earlier
    // handles recorded, even after it is inserted again.
    if (!insert) ++device->generation;
    token.queue_event(Event{device->name, insert ? SKF_DEV_EVENT_INSERTED : SKF_DEV_EVENT_REMOVED, std::nullopt});
    return ok();
}

// Queues an event exactly as described, without looking up the name or changing any device's
// presence. The reported length is optional and stays unset when not given.
Answer push_event(Token& token, const Fields& fields) {
    if (auto keys = fields.only({"cmd", "kind", "name", "name_hex", "length"}); !keys) {
        return tl::unexpected(keys.error());
    }
    auto kind = fields.u32("kind");
    auto name = fields.text_or_hex("name", 4096, std::string());
    if (!kind) return tl::unexpected(kind.error());
    if (!name) return tl::unexpected(name.error());
    std::optional<ULONG> length;
    if (fields.has("length")) {
        auto reported = fields.u32("length");
        if (!reported) return tl::unexpected(reported.error());
        length = *reported;
    }
    token.queue_event(Event{std::move(*name), *kind, length});
    return ok();
}

Answer fail(Token& token, const Fields& fields) {
    if (auto keys = fields.only({"cmd", "export", "code", "skip", "count"}); !keys) return tl::unexpected(keys.error());
    auto name = export_name(fields);
    if (!name) return tl::unexpected(name.error());
    auto count = fields.i64("count", 1);
    if (!count) return tl::unexpected(count.error());
    auto result = code(fields);
    // A count of 0 needs no code, so a bad or missing one is an error only for other counts.
    if (*count != 0 && !result) return tl::unexpected(result.error());
    auto skip = fields.u32("skip", 0);
    if (!skip) return tl::unexpected(skip.error());
    // Every negative count is passed on as -1.
    token.knobs.set_fail(*name, result.value_or(0), *skip, *count < 0 ? -1 : *count);
    return ok();
}

Answer slow(Token& token, const Fields& fields) {
    if (auto keys = fields.only({"cmd", "export", "ms"}); !keys) return tl::unexpected(keys.error());
    auto name = export_name(fields);
    auto ms = fields.u32("ms");
    if (!name) return tl::unexpected(name.error());
    if (!ms) return tl::unexpected(ms.error());
    token.knobs.set_slow(*name, *ms);
    // Call::run sleeps on this condition with the mutex released. The wake-up makes a sleeping
    // export compare the slow generation again, so it need not sit out its old delay.
    token.changed.notify_all();
    return ok();
}

Answer crash(Token& token, const Fields& fields) {
    if (auto keys = fields.only({"cmd", "export"}); !keys) return tl::unexpected(keys.error());
    // Without an export the fault happens at once, inside this command; with one it waits for the
    // call whose plan carries the crash.
    if (!fields.has("export")) fault();
    auto name = export_name(fields);
    if (!name) return tl::unexpected(name.error());
    token.knobs.set_crash(*name);
    return ok();
}

// Sets the flag first and then wakes the sleepers on token.changed, which read it under the mutex.
// Slow exports share that condition, so they wake too, but go back to sleep if their own test
// still fails.
Answer hold_wait(Token& token, const Fields& fields, bool hold) {
    if (auto keys = fields.only({"cmd"}); !keys) return tl::unexpected(keys.error());
    token.wait_held = hold;
    token.changed.notify_all();
    return ok();
}

Answer status(Token& token, const Fields& fields) {
    if (auto keys = fields.only({"cmd"}); !keys) return tl::unexpected(keys.error());
    return ok(Json{{"waiters", token.waiters},
                   {"queued_events", token.events.size()},
                   {"kept_cancel", token.kept_cancel},
                   {"wait_held", token.wait_held},
                   {"ignored_cancels", token.ignored_cancels},
                   {"handles", token.handles.size()}});
}

Answer call_log(Token& token, const Fields& fields) {
    if (auto keys = fields.only({"cmd", "clear"}); !keys) return tl::unexpected(keys.error());
    auto clear = fields.boolean("clear", false);
    if (!clear) return tl::unexpected(clear.error());
    Json calls = Json::array();
    // Exports append their records under the same mutex, so no call can slip in between this
    // snapshot and the clear below and be lost.
    for (const auto& record : token.call_log.snapshot()) calls.push_back(record);
    if (*clear) token.call_log.clear();
    return ok(Json{{"calls", std::move(calls)}});
}

Answer call_file(Token& token, const Fields& fields) {
    if (auto keys = fields.only({"cmd", "path"}); !keys) return tl::unexpected(keys.error());
    auto path = fields.text("path");
    if (!path) return tl::unexpected(path.error());
    if (auto opened = token.call_log.set_file(*path); !opened) return refuse(fields.where("path") + ": " + opened.error());
    return ok();
}

Answer load_state_command(Token& token, const Fields& fields) {
    if (auto keys = fields.only({"cmd", "state"}); !keys) return tl::unexpected(keys.error());
    if (!fields.has("state")) return refuse("command.state: missing");
    if (auto loaded = load_state(token, fields.at("state")); !loaded) return tl::unexpected(loaded.error());
    return ok();
}

// The caller must hold the token's mutex. Each handler checks the allowed keys itself, so a new
// command needs a table entry here and its own list of keys, "cmd" included.
Answer dispatch(Token& token, const Json& command) {
    const Fields fields(command, "command");
    auto name = fields.text("cmd");
    // Tested before the result of reading "cmd", so that a command such as [1] is told it must be
    // an object.
    if (!command.is_object()) return refuse("command: must be an object");
    if (!name) return tl::unexpected(name.error());
    using Handler = std::function<Answer(Token&, const Fields&)>;
    const std::pair<std::string_view, Handler> handlers[] = {
        {"load_state", load_state_command},
        {"insert", [](Token& t, const Fields& f) { return flip_presence(t, f, true); }},
        {"remove", [](Token& t, const Fields& f) { return flip_presence(t, f, false); }},
        {"push_event", push_event},
        {"fail", fail},
        {"slow", slow},
        {"crash", crash},
        {"hold_wait", [](Token& t, const Fields& f) { return hold_wait(t, f, true); }},
        {"release_wait", [](Token& t, const Fields& f) { return hold_wait(t, f, false); }},
        {"call_log", call_log},
        {"call_file", call_file},
        {"status", status},
    };
    for (const auto& [command_name, handler] : handlers) {
        if (command_name == *name) return handler(token, fields);
    }
    return refuse("unknown command: " + *name);
}

// Indent -1 keeps the answer on one line, which the socket's line protocol relies on. Bytes that
// are not valid UTF-8 are replaced, where the default would throw.
std::string dump(const Json& answer) { return answer.dump(-1, ' ', false, Json::error_handler_t::replace); }

}  // namespace

// The model is built completely before it replaces the old one, so a state with an error leaves
// the token as it was.
Result<void> load_state(Token& token, const Json& state) {
    auto model = model_from_state(state);
    if (!model) return tl::unexpected(model.error());
    token.replace_model(std::move(*model));
    return {};
}

// Takes the token's mutex itself, so the caller must not hold it: std::mutex is not recursive.
// Parsing comes before the lock and reports bad JSON by a discarded value instead of an exception.
std::string run_control(std::string_view command) {
    try {
        const Json parsed = Json::parse(command, nullptr, false);
        if (parsed.is_discarded()) return dump(Json{{"error", "command is not JSON"}});
        Token& token = Token::instance();
        std::lock_guard lock(token.mutex);
        if (token.closing) return dump(Json{{"error", "the library is being unloaded"}});
        auto answer = dispatch(token, parsed);
        return dump(answer ? *answer : Json{{"error", answer.error()}});
    } catch (const std::exception& error) {
        return dump(Json{{"error", std::string("internal error: ") + error.what()}});
    }
}

}  // namespace softskf

using namespace softskf;

// Hands out a kept answer if the command text matches, otherwise runs the command. For the 11
// characters of {"ok":true} the buffer must hold 12; with 11 the caller gets SHORT_BUFFER and 12
// in *out_len.
extern "C" int softskf_control(const char* json, char* out, uint32_t* out_len) {
    if (!json || !out_len) return SOFTSKF_CONTROL_BAD_ARGUMENT;
    try {
        Token& token = Token::instance();
        std::string answer;
        {
            std::lock_guard lock(token.mutex);
            // A kept answer is taken out as it is used, so the same text sent once more after a
            // successful delivery runs the command again.
            if (!token.pending_answer.empty() && token.pending_command == json) {
                answer = std::exchange(token.pending_answer, {});
                token.pending_command.clear();
            }
        }
        // The lock above has ended by now, as run_control takes the same mutex.
        if (answer.empty()) answer = run_control(json);
        if (!out || *out_len < answer.size() + 1) {
            *out_len = static_cast<uint32_t>(answer.size() + 1);
            std::lock_guard lock(token.mutex);
            // Only one answer is kept, so a newer short call replaces it. An answer just taken out
            // is stored again here if the buffer is still too small.
            if (!token.closing) {
                token.pending_command = json;
                token.pending_answer = std::move(answer);
            }
            return SOFTSKF_CONTROL_SHORT_BUFFER;
        }
        std::memcpy(out, answer.c_str(), answer.size() + 1);
        *out_len = static_cast<uint32_t>(answer.size());
        return SOFTSKF_CONTROL_OK;
    } catch (...) {
        return SOFTSKF_CONTROL_FAILED;
    }
}

static_assert(std::is_same_v<decltype(&softskf_control), PFN_softskf_control>);
