#pragma once
// Strict readers of JSON records: one JSON document, an object read against a table of keys (or
// its positional form, an array of the values in table order). Faults carry the class that decides
// how a caller answers, and a description that ends " at line L column C".
//
// Values of keys outside the table are checked and skipped without recursion, so no input makes
// the reader's stack grow; free values (FieldKind::Json) are built as nlohmann JSON, where a key
// repeated inside one object keeps its last value.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>
#include <tl/expected.hpp>

namespace codec {

// The order of the first four is relied on by tables that derive a kind from a member's index.
enum class FieldKind {
    Text,             // a JSON string
    OptionalText,     // a JSON string, or null (not given)
    Boolean,          // true or false
    OptionalInteger,  // a signed 64-bit integer, or null (not given)
    Json,             // any JSON value, null included
    OptionalRecord,   // a nested record (object or positional form) read by its own table, or null (not given)
};

// Defaulted keys may also be left out at the end of the positional form.
enum class Presence { Required, Optional, Defaulted };

struct RecordShape;

struct FieldShape {
    std::string_view key;
    FieldKind kind;
    Presence presence;
    const RecordShape* record = nullptr;  // the table of an OptionalRecord field
};

// Whether the values of keys outside the table count against the nesting limit.
enum class SkippedValues { Counted, Uncounted };
// Whether a fault inside a key's value begins with the key ("name: invalid type: ...").
enum class KeyPrefix { Named, None };
// The fault of a positional form with more elements than the table has keys.
enum class ExtraElements {
    ExpectedClose,       // "expected `]` after 3 elements"
    TrailingCharacters,  // "trailing characters"
};

// How a record is read beyond its keys. One top-level shape's rules apply to its nested records too.
struct ReadRules {
    // Arrays and objects nested in one another, the record itself being the first level.
    std::size_t max_depth = 127;
    SkippedValues skipped = SkippedValues::Counted;
    KeyPrefix key_prefix = KeyPrefix::None;
    ExtraElements extra_elements = ExtraElements::TrailingCharacters;
};

struct RecordShape {
    std::string_view expected;    // "struct GenKeyRequest"
    std::string_view positional;  // "struct GenKeyRequest with 3 elements"
    std::span<const FieldShape> fields;
    ReadRules rules{};
};

struct RecordValues;

// Not given (left out, or null for an optional kind), or the value read.
using FieldValue =
    std::variant<std::monostate, std::string, bool, std::int64_t, nlohmann::json, std::shared_ptr<RecordValues>>;

// The values of a nested record, in its table's order.
struct RecordValues {
    std::vector<FieldValue> values;
};

enum class FaultClass {
    Syntax,  // the JSON text itself is malformed (or nested too deeply)
    Data,    // well-formed, but the keys or values do not fit the record
};

struct ReadFault {
    FaultClass fault_class;
    std::string description;
};

// Reads a complete text as one record; the values come in the shape's field order.
tl::expected<std::vector<FieldValue>, ReadFault> read_json_record(std::string_view text, const RecordShape& shape);

// Reads a complete text as one JSON value of any kind, with at most `max_depth` arrays and objects
// nested in one another; a key repeated inside an object keeps its last value.
tl::expected<nlohmann::json, ReadFault> read_json_value(std::string_view text, std::size_t max_depth = 127);

}  // namespace codec
