#pragma once
// Strict readers of request records: a JSON body (object or positional form) or a query string,
// read against a table of keys. Faults carry the class that decides the answer's status.

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <tl/expected.hpp>

namespace talv::api_server {

enum class FieldKind { Text, OptionalText, Boolean, OptionalInteger };

// Defaulted keys may also be left out at the end of the positional form.
enum class Presence { Required, Optional, Defaulted };

struct FieldShape {
    std::string_view key;
    FieldKind kind;
    Presence presence;
};

struct RecordShape {
    std::string_view expected;    // "struct GenKeyRequest"
    std::string_view positional;  // "struct GenKeyRequest with 3 elements"
    std::span<const FieldShape> fields;
};

// Not given (left out, or null for an optional kind), or the value read.
using FieldValue = std::variant<std::monostate, std::string, bool, std::int64_t>;

enum class FaultClass {
    Syntax,  // the JSON text itself is malformed
    Data,    // well-formed, but the keys or values do not fit the record
};

struct ReadFault {
    FaultClass fault_class;
    std::string description;
};

// Reads a complete body; the values come in the shape's field order.
tl::expected<std::vector<FieldValue>, ReadFault> read_json_record(std::string_view body, const RecordShape& shape);

// Reads a query string (the text after '?'); every value is text, every fault is a data fault.
tl::expected<std::vector<FieldValue>, ReadFault> read_query_record(std::string_view query, const RecordShape& shape);

// application/x-www-form-urlencoded decoding: '+' is a space, %XX a byte; a broken escape stays as it is;
// the bytes are then read as UTF-8, each invalid sequence replaced by U+FFFD.
std::string form_decode(std::string_view text);

}  // namespace talv::api_server
