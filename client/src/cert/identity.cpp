/*
 * Reads and writes the JSON forms of identity records, and fills the record of a new identity.
 * Reading has two stages: one shared parse turns text into a JSON tree while a callback watches
 * for repeated keys and nesting depth, then the tree is matched to the struct fields, given either
 * as an object or as a positional array. The first failure ends a read and travels back as text in
 * the `expected` result. Writing emits keys in the same order that the positional array form uses.
 * No state is kept between calls.
 */
#include "cert/identity.hpp"

#include <array>
#include <chrono>
#include <limits>
#include <set>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "cert/uuid.hpp"

namespace talv::cert {

namespace {

using Json = nlohmann::json;

// --- RegInfo JSON ----------------------------------------------------------------------------

constexpr std::array<std::string_view, 8> kRegInfoKeys = {"uuid",    "keyName", "subject",  "identityDirName",
                                                          "csrJson", "ts",      "certType", "resolveUrl"};

// Names the JSON type that was found, so a number where a text belongs reads "invalid type:
// number, expected a string".
std::string invalid_type(const Json& value, std::string_view expected) {
    return fmt::format("invalid type: {}, expected {}", value.type_name(), expected);
}

tl::expected<std::string, std::string> json_text(const Json& value) {
    if (!value.is_string()) return tl::unexpected(invalid_type(value, "a string"));
    return value.get<std::string>();
}

// The parser stores non-negative integers as unsigned, and `is_number_integer` is true for those
// too. The unsigned test must therefore come first: otherwise 9223372036854775808 would skip the
// range check and be converted to a negative value. A fraction such as 1.5 matches neither test
// and is refused as a type error.
tl::expected<std::int64_t, std::string> json_int64(const Json& value) {
    if (value.is_number_unsigned()) {
        const auto v = value.get<std::uint64_t>();
        if (v > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
            return tl::unexpected(fmt::format("invalid value: integer `{}`, expected i64", v));
        }
        return static_cast<std::int64_t>(v);
    }
    if (value.is_number_integer()) return value.get<std::int64_t>();
    return tl::unexpected(invalid_type(value, "i64"));
}

// Both forms only set two pointers into `value`; the texts are copied after that, by one shared
// path. An absent key is thus reported before a wrongly typed one, and `name` before `value`.
// Further keys of the object form are ignored.
tl::expected<SubjectItem, std::string> subject_item_from_json(const Json& value) {
    const Json* name = nullptr;
    const Json* text = nullptr;
    if (value.is_object()) {
        if (auto it = value.find("name"); it != value.end()) name = &*it;
        if (auto it = value.find("value"); it != value.end()) text = &*it;
        if (name == nullptr) return tl::unexpected(std::string{"missing field `name`"});
        if (text == nullptr) return tl::unexpected(std::string{"missing field `value`"});
    } else if (value.is_array()) {
        if (value.size() != 2) {
            return tl::unexpected(fmt::format("invalid length {}, expected struct SubjectItem with 2 elements", value.size()));
        }
        name = &value[0];
        text = &value[1];
    } else {
        return tl::unexpected(invalid_type(value, "struct SubjectItem"));
    }
    auto n = json_text(*name);
    if (!n) return tl::unexpected(n.error());
    auto v = json_text(*text);
    if (!v) return tl::unexpected(v.error());
    return SubjectItem{std::move(*n), std::move(*v)};
}

// Every pointer in `values` must be set, in the order of `kRegInfoKeys`; `parse_reg_info` makes
// sure of that before calling. Errors surface in that order too, so a bad `uuid` hides a bad `ts`.
tl::expected<RegInfo, std::string> reg_info_from_values(const std::array<const Json*, 8>& values) {
    RegInfo info;
    // Indexed in step with `kRegInfoKeys`. The null slots, 2 and 5, are `subject` and `ts`, the
    // two values that are not plain texts. Reordering the key list without this table would put
    // texts in the wrong fields.
    std::string* texts[] = {&info.uuid, &info.key_name, nullptr, &info.identity_dir_name, &info.csr_json,
                            nullptr, &info.cert_type, &info.resolve_url};
    for (std::size_t k = 0; k < values.size(); ++k) {
        const Json& value = *values[k];
        if (texts[k] != nullptr) {
            auto text = json_text(value);
            if (!text) return tl::unexpected(text.error());
            *texts[k] = std::move(*text);
        } else if (kRegInfoKeys[k] == "ts") {
            auto ts = json_int64(value);
            if (!ts) return tl::unexpected(ts.error());
            info.ts = *ts;
        } else {
            // Only `subject` gets here. An empty array is accepted and leaves the list empty.
            if (!value.is_array()) return tl::unexpected(invalid_type(value, "a sequence"));
            for (const Json& item : value) {
                auto parsed = subject_item_from_json(item);
                if (!parsed) return tl::unexpected(parsed.error());
                info.subject.push_back(std::move(*parsed));
            }
        }
    }
    return info;
}

// Thrown by the watch to end a parse at the first array or object nested too deeply.
struct TooDeep {};

// The JSON reader keeps the last of repeated keys; a record must refuse them instead. This
// watches the parse for a known key given twice in the record or in one of its subject items,
// and, with a depth limit, stops it at the first container beyond that many levels.
class DuplicateKeyWatch {
public:
    // `subject_list`: the document is a subject array alone, not a record holding one.
    explicit DuplicateKeyWatch(bool subject_list = false, std::optional<std::size_t> max_depth = std::nullopt)
        : m_subject_list(subject_list), m_max_depth(max_depth) {}

    // Message for the first repeated key only; later repeats do not replace it. Finding one does
    // not stop the parse.
    std::optional<std::string> duplicate;

    // Runs on each parse event and keeps its own stack of open containers, which is why the
    // parser's depth argument goes unused. Returning true tells the parser to keep the element, so
    // the tree is built unchanged.
    bool operator()(int /*depth*/, Json::parse_event_t event, Json& parsed) {
        const bool opens = event == Json::parse_event_t::object_start || event == Json::parse_event_t::array_start;
        // Checked before the push: with a limit of 64, the 64th nested container still opens and
        // the 65th throws.
        if (opens && m_max_depth && m_frames.size() >= *m_max_depth) throw TooDeep{};
        switch (event) {
            case Json::parse_event_t::object_start: m_frames.push_back(Frame{true, context_key(), {}, {}}); break;
            case Json::parse_event_t::array_start: m_frames.push_back(Frame{false, context_key(), {}, {}}); break;
            case Json::parse_event_t::object_end:
            case Json::parse_event_t::array_end:
                if (!m_frames.empty()) m_frames.pop_back();
                break;
            case Json::parse_event_t::key: {
                Frame& top = m_frames.back();
                top.last_key = parsed.get<std::string>();
                // `insert` yields false when this object already had the key. The watched test
                // runs first, so unknown keys are neither stored nor refused when repeated.
                if (is_watched(top.last_key) && !top.seen.insert(top.last_key).second && !duplicate) {
                    duplicate = fmt::format("duplicate field `{}`", top.last_key);
                }
                break;
            }
            case Json::parse_event_t::value: break;
        }
        return true;
    }

private:
    struct Frame {
        bool object;
        std::string parent_key;  // the record key this value sits under
        // Belongs to one object, so two subject items may each have a `name`.
        std::set<std::string> seen;
        std::string last_key;
    };

    // Must run before the new frame is pushed, since it reads the enclosing one. An array passes
    // on the key it sits under, so in `{"subject":[{...}]}` both the array and the item object
    // carry "subject". The root gets an empty key.
    std::string context_key() const {
        if (m_frames.empty()) return {};
        return m_frames.back().object ? m_frames.back().last_key : m_frames.back().parent_key;
    }

    // Decides by position whether a repeat matters. In a lone subject list, items sit at depth 2:
    // the list, then the object. In a record, depth 1 holds the eight known keys and depth 3 the
    // item keys. A record in array form has no key to compare, so an object inside any nested
    // array counts as an item there.
    bool is_watched(const std::string& key) const {
        if (m_subject_list) {
            return m_frames.size() == 2 && !m_frames[0].object && (key == "name" || key == "value");
        }
        if (m_frames.size() == 1) {
            for (auto known : kRegInfoKeys) {
                if (known == key) return true;
            }
            return false;
        }
        // An item of the subject array: record object (or array) -> subject array -> item object.
        const bool in_subject = m_frames.size() == 3 && !m_frames[1].object &&
                                (m_frames[0].object ? m_frames[1].parent_key == "subject" : true);
        return in_subject && (key == "name" || key == "value");
    }

    bool m_subject_list = false;
    // Empty means no depth limit, as when reading a record.
    std::optional<std::size_t> m_max_depth;
    // Open containers, outermost first; its size is the current depth.
    std::vector<Frame> m_frames;
};

tl::expected<Json, std::string> parse_refusing_duplicates(std::string_view text, bool subject_list,
                                                          std::optional<std::size_t> max_depth = std::nullopt) {
    DuplicateKeyWatch watch(subject_list, max_depth);
    Json doc;
    try {
        // Passed by reference because the parser stores its callback by value: a copy would
        // collect `duplicate`, and the `watch` read below would stay empty.
        doc = Json::parse(text.begin(), text.end(), std::ref(watch));
    } catch (const Json::exception& e) {
        return tl::unexpected(std::string{e.what()});
    } catch (const TooDeep&) {
        return tl::unexpected(std::string{"recursion limit exceeded"});
    }
    // Reached only when the whole text parsed, so a syntax error after a repeated key is what gets
    // reported, not the repeat.
    if (watch.duplicate) return tl::unexpected(*watch.duplicate);
    return doc;
}

}  // namespace

std::int64_t unix_now_secs() {
    using namespace std::chrono;
    return duration_cast<seconds>(system_clock::now().time_since_epoch()).count();
}

tl::expected<Identity, std::string> new_soft_identity(std::string name, std::string cert_type, std::string public_key,
                                                      std::string sealed_private_key) {
    auto id = uuid_v7();
    if (!id) return tl::unexpected(std::string{"生成身份 ID 失败"});
    Identity identity;
    identity.id = std::move(*id);
    identity.name = std::move(name);
    identity.cert_type = std::move(cert_type);
    identity.public_key = std::move(public_key);
    identity.private_key = std::move(sealed_private_key);
    identity.created_at = unix_now_secs();
    // Copied instead of reading the clock again, so both stamps are equal even when a second
    // boundary passes in between.
    identity.updated_at = identity.created_at;
    return identity;
}

// Filled by position, so the order must follow the fields of `IdentityListItem`. Several
// neighbours share a type, and swapping `name` and `cn` here would still compile. Keys,
// certificate texts and registration data are left out.
IdentityListItem identity_to_list_item(const Identity& identity) {
    return IdentityListItem{identity.id,         identity.name,       identity.cn,
                            identity.cert_type,  identity.is_registered, identity.status,
                            identity.sort_order, identity.created_at, identity.updated_at};
}

tl::expected<RegInfo, std::string> parse_reg_info(std::string_view text) {
    auto parsed = parse_refusing_duplicates(text, false);
    if (!parsed) return tl::unexpected(parsed.error());
    const Json& doc = *parsed;

    // Points into `doc`, which outlives the call below; that call copies the texts out.
    std::array<const Json*, 8> values{};
    if (doc.is_object()) {
        for (std::size_t k = 0; k < kRegInfoKeys.size(); ++k) {
            auto it = doc.find(std::string{kRegInfoKeys[k]});
            // Absence is judged here, type later: `{}` gives "missing field `uuid`", while a null
            // `uuid` passes this loop and then fails as "invalid type: null, expected a string".
            if (it == doc.end()) return tl::unexpected(fmt::format("missing field `{}`", kRegInfoKeys[k]));
            values[k] = &*it;
        }
    } else if (doc.is_array()) {
        if (doc.size() != kRegInfoKeys.size()) {
            return tl::unexpected(fmt::format("invalid length {}, expected struct RegInfo with 8 elements", doc.size()));
        }
        for (std::size_t k = 0; k < kRegInfoKeys.size(); ++k) values[k] = &doc[k];
    } else {
        return tl::unexpected(invalid_type(doc, "struct RegInfo"));
    }
    return reg_info_from_values(values);
}

tl::expected<std::vector<SubjectItem>, std::string> parse_subject_items(std::string_view text) {
    // Outside input: bounded before and while it is read, so one request cannot take the memory
    // and time a huge or deeply nested text would.
    if (text.size() > kMaxSubjectBytes) {
        // Exactly 65536 bytes is still read; 65537 is refused without parsing.
        return tl::unexpected(fmt::format("text of {} bytes exceeds the limit of {} bytes", text.size(), kMaxSubjectBytes));
    }
    // The list and its item use two of the 64 levels, so an ignored key inside an item may nest 62
    // more.
    auto parsed = parse_refusing_duplicates(text, true, kMaxSubjectDepth);
    if (!parsed) return tl::unexpected(parsed.error());
    const Json& doc = *parsed;
    if (!doc.is_array()) return tl::unexpected(invalid_type(doc, "a sequence"));
    std::vector<SubjectItem> items;
    for (const auto& value : doc) {
        auto item = subject_item_from_json(value);
        if (!item) return tl::unexpected(item.error());
        items.push_back(std::move(*item));
    }
    return items;
}

tl::expected<std::string, std::string> reg_info_to_json(const RegInfo& info) {
    try {
        // Ordered JSON keeps insertion order, where the plain type sorts keys by name. Starting
        // from an explicit array makes an empty subject come out as `[]` and not `null`, which
        // `parse_reg_info` would refuse.
        nlohmann::ordered_json subject = nlohmann::ordered_json::array();
        for (const auto& item : info.subject) {
            subject.push_back(nlohmann::ordered_json{{"name", item.name}, {"value", item.value}});
        }
        nlohmann::ordered_json doc = nlohmann::ordered_json::object();
        doc["uuid"] = info.uuid;
        doc["keyName"] = info.key_name;
        doc["subject"] = std::move(subject);
        doc["identityDirName"] = info.identity_dir_name;
        doc["csrJson"] = info.csr_json;
        doc["ts"] = info.ts;
        doc["certType"] = info.cert_type;
        doc["resolveUrl"] = info.resolve_url;
        return doc.dump();
    } catch (const nlohmann::ordered_json::exception& e) {
        // Texts that are not UTF-8 cannot be written as JSON.
        return tl::unexpected(std::string{e.what()});
    }
}

}  // namespace talv::cert
