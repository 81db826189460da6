#pragma once
// The query-string reader of request records, beside the JSON reader of codec/json_record.hpp:
// the same record shapes, every value a text, every fault a data fault.

#include <string>
#include <string_view>
#include <vector>

#include <tl/expected.hpp>

#include "codec/json_record.hpp"

namespace talv::api_server {

// The rules of every request body: a fault inside a key's value names the key, an unknown key's
// value may nest 128 levels of its own (the record is level 1), an over-long positional form is
// asked for its closing bracket.
inline constexpr codec::ReadRules kRequestBodyRules{129, codec::SkippedValues::Counted, codec::KeyPrefix::Named,
                                                    codec::ExtraElements::ExpectedClose};

// Reads a query string (the text after '?'); every value is text, every fault is a data fault.
tl::expected<std::vector<codec::FieldValue>, codec::ReadFault> read_query_record(std::string_view query,
                                                                                const codec::RecordShape& shape);

// application/x-www-form-urlencoded decoding: '+' is a space, %XX a byte; a broken escape stays as it is;
// the bytes are then read as UTF-8, each invalid sequence replaced by U+FFFD.
std::string form_decode(std::string_view text);

}  // namespace talv::api_server
