/*
 * Reads JSON text into the fields a RecordShape describes, or into a generic JSON value, and
 * reports faults with line and column. JsonCursor does the lexing and moves a single position
 * forward through the text; RecordParser drives that cursor and picks a reader from each field's
 * kind. Values come back in the order of the shape's fields, whether the record was written as an
 * object or as a list. Faults carry a byte offset while they travel up, and only the two public
 * functions turn it into a position. The first fault ends the read.
 */
#include "codec/json_record.hpp"

#include <algorithm>
#include <charconv>
#include <optional>

#include <fmt/format.h>

#include "codec/utf8.hpp"

namespace codec {
namespace {

// Completes the "expected ..." part of type faults. A nested record uses its own shape's wording,
// with a general phrase when the field has no shape attached.
std::string kind_text(const FieldShape& field) {
    switch (field.kind) {
        case FieldKind::Text:
        case FieldKind::OptionalText: return "a string";
        case FieldKind::Boolean: return "a boolean";
        case FieldKind::OptionalInteger: return "a signed 64-bit integer";
        case FieldKind::Json: return "any value";
        case FieldKind::OptionalRecord: return field.record ? std::string(field.record->expected) : "a record";
    }
    return "a value";
}

// A fault inside the parser, with a byte offset counted from the start of the text. Data marks a
// value that does not fit the shape, such as a wrong type or a missing field; Syntax covers
// malformed text and limits such as nesting depth. Reading stops at a Data fault, so the text
// after it has not been checked.
struct Fault {
    FaultClass fault_class;
    std::string what;
    std::size_t offset;
};

template <typename T>
using Read = tl::expected<T, Fault>;

// A scalar or container as found, for the "invalid type" descriptions.
struct Found {
    std::string text;
};

// A forward-only reader over text it does not own; the text must outlive the cursor and the number
// views taken from it. m_pos never passes the end of the text, which the substr calls depend on,
// since substr throws for a start beyond the size.
class JsonCursor {
public:
    explicit JsonCursor(std::string_view text) : m_text(text) {}

    std::size_t offset() const { return m_pos; }
    bool at_end() const { return m_pos >= m_text.size(); }
    // The end reads as '\0', which matches none of the characters the parser looks for. Callers
    // can therefore compare first and let eof_or tell the end of input from a wrong character.
    char peek() const { return at_end() ? '\0' : m_text[m_pos]; }
    // Callers must have seen a character at the cursor first, since this does not test for the
    // end.
    void advance() { ++m_pos; }

    void skip_space() {
        while (!at_end()) {
            const char c = m_text[m_pos];
            if (c != ' ' && c != '\t' && c != '\r' && c != '\n') break;
            ++m_pos;
        }
    }

    tl::unexpected<Fault> syntax(std::string what) const { return syntax_at(std::move(what), m_pos); }
    static tl::unexpected<Fault> syntax_at(std::string what, std::size_t offset) {
        return tl::unexpected(Fault{FaultClass::Syntax, std::move(what), offset});
    }
    static tl::unexpected<Fault> data_at(std::string what, std::size_t offset) {
        return tl::unexpected(Fault{FaultClass::Data, std::move(what), offset});
    }

    // Chooses the message when an expected character was not found: the end of the text gives "EOF
    // while parsing ...", anything else gives `what`. Both point at the cursor.
    tl::unexpected<Fault> eof_or(std::string_view context, std::string what) const {
        if (at_end()) return syntax(fmt::format("EOF while parsing {}", context));
        return syntax(std::move(what));
    }

    // Returns the decoded content without the quotes and leaves the cursor after the closing
    // quote. Each turn of the loop handles the closing quote, one escape, one run of plain ASCII
    // or one multi-byte character. Control characters must be written as escapes, so a bare
    // newline in a string is refused.
    Read<std::string> read_string() {
        if (peek() != '"') return eof_or("a string", "expected a string");
        advance();
        std::string out;
        while (true) {
            if (at_end()) return syntax("EOF while parsing a string");
            const auto c = static_cast<unsigned char>(m_text[m_pos]);
            if (c == '"') {
                advance();
                return out;
            }
            if (c < 0x20) return syntax("control character in a string");
            if (c == '\\') {
                advance();
                if (auto escaped = read_escape(out); !escaped) return tl::unexpected(escaped.error());
                continue;
            }
            if (c < 0x80) {
                // Plain ASCII runs are copied at once: texts may hold megabytes of Base64.
                const auto run_start = m_pos;
                while (!at_end()) {
                    const auto b = static_cast<unsigned char>(m_text[m_pos]);
                    if (b >= 0x80 || b < 0x20 || b == '"' || b == '\\') break;
                    ++m_pos;
                }
                out.append(m_text.substr(run_start, m_pos - run_start));
                continue;
            }
            // Bytes from 0x80 up are copied unchanged once decode_utf8 accepts the sequence; a
            // rejected one ends the read.
            const auto step = decode_utf8(m_text, m_pos);
            if (!step.valid) return syntax("invalid UTF-8 in a string");
            out.append(m_text.substr(m_pos, step.length));
            m_pos += step.length;
        }
    }

    struct Number {
        std::string_view text;
        // False as soon as a fraction or exponent is written, even for whole values such as 1.0 or
        // 1e3.
        bool integral;
    };

    // Checks the JSON number grammar and returns a view of the characters without converting them.
    // After a leading 0 no more integer digits are taken, so 01 yields 0 and leaves the 1 for the
    // caller to refuse.
    Read<Number> read_number() {
        const auto start = m_pos;
        if (peek() == '-') advance();
        if (peek() == '0') {
            advance();
        } else if (peek() >= '1' && peek() <= '9') {
            while (is_digit(peek())) advance();
        } else {
            return eof_or("a number", "invalid number");
        }
        bool integral = true;
        if (peek() == '.') {
            integral = false;
            advance();
            if (!is_digit(peek())) return eof_or("a number", "invalid number");
            while (is_digit(peek())) advance();
        }
        if (peek() == 'e' || peek() == 'E') {
            integral = false;
            advance();
            if (peek() == '+' || peek() == '-') advance();
            if (!is_digit(peek())) return eof_or("a number", "invalid number");
            while (is_digit(peek())) advance();
        }
        return Number{m_text.substr(start, m_pos - start), integral};
    }

    // true, false or null; anything else is no value.
    Read<std::string_view> read_literal() {
        // Only the prefix is compared: nullx reads as null, and the x then fails where the caller
        // expects a comma, a closing bracket or the end.
        for (std::string_view word : {"true", "false", "null"}) {
            if (m_text.substr(m_pos, word.size()) == word) {
                m_pos += word.size();
                return word;
            }
        }
        return eof_or("a value", "expected value");
    }

    // Reads one value, built into `out` or (null) only checked, without recursion. `enclosing`
    // counts the arrays and objects around the value; with a `limit` (0: none) no container may
    // stand deeper than that level.
    Read<void> scan_value(std::size_t enclosing, std::size_t limit, nlohmann::json* out) {
        // These vectors stand in for the call stack, so deep nesting costs heap memory and not
        // stack frames. When a value is built, open and nodes must grow and shrink together.
        std::vector<bool> open;              // per open container: is it an object
        std::vector<nlohmann::json*> nodes;  // when building: the open containers
        std::string key;                     // when building: the key of the member being read
        // Stores a value in the innermost open container, or in *out for the outermost value, and
        // returns where it now lives. The pointers kept in nodes stay valid because a container
        // gains another element only after its open child has been closed and popped.
        const auto place = [&](nlohmann::json value) -> nlohmann::json* {
            if (nodes.empty()) {
                *out = std::move(value);
                return out;
            }
            nlohmann::json& parent = *nodes.back();
            if (parent.is_array()) {
                parent.push_back(std::move(value));
                return &parent.back();
            }
            // A key repeated in one object keeps its last value.
            nlohmann::json& slot = parent[key];
            slot = std::move(value);
            return &slot;
        };
        // Expects the cursor on the key's opening quote and leaves it after the colon. The key is
        // used by the very next place call, before a nested object can overwrite it, so one string
        // serves all nesting levels.
        const auto read_key = [&]() -> Read<void> {
            auto text = read_string();
            if (!text) return tl::unexpected(text.error());
            if (out) key = std::move(*text);
            skip_space();
            if (peek() != ':') return eof_or("an object", "expected `:`");
            advance();
            return {};
        };
        while (true) {
            // A value is expected here.
            skip_space();
            const char c = peek();
            // Set for an empty container, which is complete at once. A non-empty one goes back to
            // the top of the loop for its first element.
            bool closed = false;
            if (c == '{' || c == '[') {
                const bool object = c == '{';
                // Counts the container about to open: with enclosing 1 and limit 2, the outer
                // bracket of [[]] gives 1 + 0 + 1 = 2 and passes, while the inner one gives 3 and
                // is refused.
                if (limit != 0 && enclosing + open.size() + 1 > limit) return syntax("recursion limit exceeded");
                advance();
                open.push_back(object);
                // The container is placed in its parent while still empty and then filled there,
                // so the members that follow land directly in the final tree.
                if (out) nodes.push_back(place(object ? nlohmann::json::object() : nlohmann::json::array()));
                skip_space();
                if (peek() == (object ? '}' : ']')) {
                    advance();
                    closed = true;
                } else if (object) {
                    if (auto keyed = read_key(); !keyed) return keyed;
                    continue;
                } else {
                    continue;
                }
            } else if (c == '"') {
                auto text = read_string();
                if (!text) return tl::unexpected(text.error());
                if (out) place(std::move(*text));
            } else if (c == '-' || is_digit(c)) {
                const auto start = m_pos;
                auto number = read_number();
                if (!number) return tl::unexpected(number.error());
                if (out) {
                    // Conversion, and with it the range check, happens only when building: a
                    // skipped 1e999 passes on its grammar alone, while a stored one is refused.
                    auto value = number_value(*number, start);
                    if (!value) return tl::unexpected(value.error());
                    place(std::move(*value));
                }
            } else {
                auto word = read_literal();
                if (!word) return tl::unexpected(word.error());
                if (out) place(*word == "null" ? nlohmann::json() : nlohmann::json(*word == "true"));
            }
            // After a value: close containers or move on to the next member.
            if (closed) {
                open.pop_back();
                if (out) nodes.pop_back();
            }
            // One value may end several containers: after the 1 in [[1]] this loop closes both
            // brackets, then finds open empty and returns. A comma breaks out to read the next
            // value.
            while (true) {
                if (open.empty()) return {};
                const bool object = open.back();
                skip_space();
                if (peek() == ',') {
                    advance();
                    // After a comma another member is required, so {"a":1,} fails in read_key and
                    // [1,] fails at the top of the outer loop with "expected value".
                    if (object) {
                        skip_space();
                        if (auto keyed = read_key(); !keyed) return keyed;
                    }
                    break;
                }
                if (peek() == (object ? '}' : ']')) {
                    advance();
                    open.pop_back();
                    if (out) nodes.pop_back();
                    continue;
                }
                return eof_or(object ? "an object" : "a list", object ? "expected `,` or `}`" : "expected `,` or `]`");
            }
        }
    }

    // Describes the value at the cursor for a type fault; scalars are read, containers are not.
    Read<Found> describe_value() {
        // Containers stay unread because their first character is enough to name them. A malformed
        // scalar returns its own syntax fault, which then takes the place of the type fault.
        const char c = peek();
        if (c == '{') return Found{"map"};
        if (c == '[') return Found{"sequence"};
        if (c == '"') {
            auto text = read_string();
            if (!text) return tl::unexpected(text.error());
            return Found{fmt::format("string \"{}\"", *text)};
        }
        if (c == '-' || is_digit(c)) {
            auto number = read_number();
            if (!number) return tl::unexpected(number.error());
            return Found{fmt::format("{} `{}`", number->integral ? "integer" : "floating point", number->text)};
        }
        auto word = read_literal();
        if (!word) return tl::unexpected(word.error());
        if (*word == "null") return Found{"null"};
        return Found{fmt::format("boolean `{}`", *word)};
    }

private:
    static bool is_digit(char c) { return c >= '0' && c <= '9'; }

    // Integers as signed, then unsigned 64-bit, else as a double like every fraction.
    static Read<nlohmann::json> number_value(const Number& number, std::size_t start) {
        const char* begin = number.text.data();
        const char* end = begin + number.text.size();
        // Signed covers integers up to 9223372036854775807 and unsigned those up to
        // 18446744073709551615; larger ones fall through to double and may lose digits. Negative
        // numbers below the signed range also end up there, since from_chars takes no minus sign
        // for an unsigned type.
        if (number.integral) {
            std::int64_t signed_value = 0;
            if (auto [ptr, ec] = std::from_chars(begin, end, signed_value); ec == std::errc{} && ptr == end) {
                return nlohmann::json(signed_value);
            }
            std::uint64_t unsigned_value = 0;
            if (auto [ptr, ec] = std::from_chars(begin, end, unsigned_value); ec == std::errc{} && ptr == end) {
                return nlohmann::json(unsigned_value);
            }
        }
        double value = 0;
        const auto [ptr, ec] = std::from_chars(begin, end, value);
        if (ec == std::errc::result_out_of_range) {
            // Too small to hold reads as zero; too large is refused.
            const bool tiny = number.text.find("e-") != std::string_view::npos ||
                              number.text.find("E-") != std::string_view::npos;
            if (!tiny) return syntax_at("number out of range", start);
            // Keeps the sign, so -1e-400 becomes -0.0.
            value = number.text.front() == '-' ? -0.0 : 0.0;
        } else if (ec != std::errc{} || ptr != end) {
            return syntax_at("invalid number", start);
        }
        return nlohmann::json(value);
    }

    // Called with the cursor just after the backslash. Appends the decoded character to out and
    // leaves the cursor after the whole escape, including the second half of a surrogate pair.
    Read<void> read_escape(std::string& out) {
        if (at_end()) return syntax("EOF while parsing a string");
        const char c = m_text[m_pos];
        advance();
        switch (c) {
            case '"': out.push_back('"'); return {};
            case '\\': out.push_back('\\'); return {};
            case '/': out.push_back('/'); return {};
            case 'b': out.push_back('\b'); return {};
            case 'f': out.push_back('\f'); return {};
            case 'n': out.push_back('\n'); return {};
            case 'r': out.push_back('\r'); return {};
            case 't': out.push_back('\t'); return {};
            case 'u': break;
            // The cursor is already past the letter, so one step back points at it.
            default: return syntax_at("invalid escape", m_pos - 1);
        }
        auto unit = read_hex4();
        if (!unit) return tl::unexpected(unit.error());
        char32_t code_point = *unit;
        // A trailing surrogate is valid only straight after a leading one, and that case is
        // consumed below.
        if (code_point >= 0xDC00 && code_point <= 0xDFFF) return syntax("lone trailing surrogate in a string");
        if (code_point >= 0xD800 && code_point <= 0xDBFF) {
            if (m_text.substr(m_pos, 2) != "\\u") return syntax("lone leading surrogate in a string");
            m_pos += 2;
            auto low = read_hex4();
            if (!low) return tl::unexpected(low.error());
            if (*low < 0xDC00 || *low > 0xDFFF) return syntax("lone leading surrogate in a string");
            // Each half supplies ten bits on top of 0x10000: D83D and DE00 give 0x10000 + (0x3D <<
            // 10) + 0x200 = 0x1F600.
            code_point = 0x10000 + ((code_point - 0xD800) << 10) + (*low - 0xDC00);
        }
        append_utf8(out, code_point);
        return {};
    }

    // Reads exactly four hex digits of either case, so 00e9 becomes 0xE9. With fewer digits the
    // fault points at the first character that does not belong.
    Read<char32_t> read_hex4() {
        char32_t value = 0;
        for (int i = 0; i < 4; ++i) {
            if (at_end()) return syntax("EOF while parsing a string");
            const char c = m_text[m_pos];
            char32_t digit;
            if (c >= '0' && c <= '9') digit = c - '0';
            else if (c >= 'a' && c <= 'f') digit = c - 'a' + 10;
            else if (c >= 'A' && c <= 'F') digit = c - 'A' + 10;
            else return syntax("invalid escape");
            value = value * 16 + digit;
            advance();
        }
        return value;
    }

    std::string_view m_text;
    std::size_t m_pos = 0;
};

// Maps one JSON text onto a shape by descending through nested records. It holds references to the
// shape and its rules, so the shape must outlive the parser. The rules of the outermost shape
// apply at every level; those attached to a nested shape are not consulted.
class RecordParser {
public:
    RecordParser(std::string_view text, const RecordShape& shape) : m_cursor(text), m_shape(shape), m_rules(shape.rules) {}

    Read<std::vector<FieldValue>> parse() {
        m_cursor.skip_space();
        if (m_cursor.at_end()) return m_cursor.syntax("EOF while parsing a value");
        const char c = m_cursor.peek();
        // A scalar can be neither form of a record. It is read for its description first, so a
        // broken literal is reported as a syntax fault and not as a wrong type.
        if (c != '{' && c != '[') {
            const auto start = m_cursor.offset();
            auto found = m_cursor.describe_value();
            if (!found) return tl::unexpected(found.error());
            return JsonCursor::data_at(fmt::format("invalid type: {}, expected {}", found->text, m_shape.expected), start);
        }
        // The outermost record stands at level 1, so a max_depth of 0 refuses every record.
        auto values = read_record(m_shape, 1);
        if (!values) return tl::unexpected(values.error());
        m_cursor.skip_space();
        if (!m_cursor.at_end()) return m_cursor.syntax("trailing characters");
        return std::move(*values);
    }

private:
    // The object or positional form at the cursor, standing at nesting `level`.
    Read<std::vector<FieldValue>> read_record(const RecordShape& shape, std::size_t level) {
        // Checked before the opening bracket is consumed, which bounds the recursion even when a
        // shape refers to itself.
        if (level > m_rules.max_depth) return m_cursor.syntax("recursion limit exceeded");
        if (m_cursor.peek() == '{') return read_object(shape, level);
        return read_positional(shape, level);
    }

    // Collects members in whatever order they come into slots indexed like shape.fields. Unset
    // slots keep a default FieldValue, the same as a null in an optional field gives, so the
    // result does not tell the two apart.
    Read<std::vector<FieldValue>> read_object(const RecordShape& shape, std::size_t level) {
        m_cursor.advance();
        std::vector<FieldValue> values(shape.fields.size());
        std::vector<bool> seen(shape.fields.size(), false);
        m_cursor.skip_space();
        if (m_cursor.peek() == '}') {
            m_cursor.advance();
            return check_required(shape, seen, std::move(values));
        }
        // Zero switches the limit off in scan_value, which can follow deep nesting because it does
        // not recurse.
        const std::size_t skip_limit = m_rules.skipped == SkippedValues::Counted ? m_rules.max_depth : 0;
        while (true) {
            m_cursor.skip_space();
            const auto key_offset = m_cursor.offset();
            auto key = m_cursor.read_string();
            if (!key) return tl::unexpected(key.error());
            m_cursor.skip_space();
            if (m_cursor.peek() != ':') return m_cursor.eof_or("an object", "expected `:`");
            m_cursor.advance();
            m_cursor.skip_space();
            const auto index = find_field(shape, *key);
            if (index) {
                // Only keys of the shape are tracked. An unknown key may repeat, and its value is
                // still checked for syntax before it is dropped.
                if (seen[*index]) return JsonCursor::data_at(fmt::format("duplicate field `{}`", *key), key_offset);
                seen[*index] = true;
                auto value = read_field(shape.fields[*index], level);
                if (!value) return tl::unexpected(value.error());
                values[*index] = std::move(*value);
            } else if (auto skipped = m_cursor.scan_value(level, skip_limit, nullptr); !skipped) {
                return tl::unexpected(skipped.error());
            }
            m_cursor.skip_space();
            if (m_cursor.peek() == ',') {
                m_cursor.advance();
                continue;
            }
            if (m_cursor.peek() == '}') {
                m_cursor.advance();
                return check_required(shape, seen, std::move(values));
            }
            return m_cursor.eof_or("an object", "expected `,` or `}`");
        }
    }

    // Runs once the closing brace has been consumed, so offset() - 1 is the position of that
    // brace. The first missing field in shape order is the one reported.
    Read<std::vector<FieldValue>> check_required(const RecordShape& shape, const std::vector<bool>& seen,
                                                 std::vector<FieldValue> values) const {
        for (std::size_t i = 0; i < shape.fields.size(); ++i) {
            const auto& field = shape.fields[i];
            if (!seen[i] && field.presence == Presence::Required) {
                return JsonCursor::data_at(fmt::format("missing field `{}`", field.key), m_cursor.offset() - 1);
            }
        }
        return values;
    }

    // Matches elements to fields by position. The list may stop early when the remaining fields
    // are Defaulted: with three fields, a list of one element needs that of the second and third.
    // A field that is neither Required nor Defaulted may be absent from an object but not from a
    // list.
    Read<std::vector<FieldValue>> read_positional(const RecordShape& shape, std::size_t level) {
        m_cursor.advance();
        const auto count = shape.fields.size();
        std::vector<FieldValue> values(count);
        for (std::size_t i = 0; i < count; ++i) {
            m_cursor.skip_space();
            if (m_cursor.peek() == ']') {
                for (std::size_t rest = i; rest < count; ++rest) {
                    if (shape.fields[rest].presence != Presence::Defaulted) {
                        return JsonCursor::data_at(fmt::format("invalid length {}, expected {}", i, shape.positional),
                                                   m_cursor.offset());
                    }
                }
                m_cursor.advance();
                return values;
            }
            // The first element has no comma before it. Once a comma is taken an element must
            // follow, because the test for ] has already been passed.
            if (i > 0) {
                if (m_cursor.peek() != ',') return m_cursor.eof_or("a list", "expected `,` or `]`");
                m_cursor.advance();
                m_cursor.skip_space();
            }
            auto value = read_field(shape.fields[i], level);
            if (!value) return tl::unexpected(value.error());
            values[i] = std::move(*value);
        }
        m_cursor.skip_space();
        if (m_cursor.peek() != ']') {
            // The rule changes only the message for surplus text; the end of input is reported as
            // EOF either way.
            if (m_rules.extra_elements == ExtraElements::TrailingCharacters && !m_cursor.at_end()) {
                return m_cursor.syntax("trailing characters");
            }
            return m_cursor.eof_or("a list", fmt::format("expected `]` after {} elements", count));
        }
        m_cursor.advance();
        return values;
    }

    static std::optional<std::size_t> find_field(const RecordShape& shape, std::string_view key) {
        for (std::size_t i = 0; i < shape.fields.size(); ++i) {
            if (shape.fields[i].key == key) return i;
        }
        return std::nullopt;
    }

    // Reads the value of `field` in a record at nesting `level`; with KeyPrefix::Named, data faults
    // inside it name the key first.
    Read<FieldValue> read_field(const FieldShape& field, std::size_t level) {
        const auto start = m_cursor.offset();
        const char c = m_cursor.peek();
        // Each enclosing record adds its key in front on the way out, so a fault in b inside a
        // reads "a: b: ...". Syntax faults pass unchanged.
        const auto keyed = [&](Fault fault) {
            if (fault.fault_class == FaultClass::Data && m_rules.key_prefix == KeyPrefix::Named) {
                fault.what = fmt::format("{}: {}", field.key, fault.what);
            }
            return tl::unexpected(std::move(fault));
        };
        const auto type_fault = [&]() -> Read<FieldValue> {
            auto found = m_cursor.describe_value();
            if (!found) return tl::unexpected(found.error());
            return keyed(
                Fault{FaultClass::Data, fmt::format("invalid type: {}, expected {}", found->text, kind_text(field)), start});
        };
        const bool optional = field.kind == FieldKind::OptionalText || field.kind == FieldKind::OptionalInteger ||
                              field.kind == FieldKind::OptionalRecord;
        // No JSON value other than null starts with n, so a different word here is a syntax fault
        // and not a type fault.
        if (optional && c == 'n') {
            auto word = m_cursor.read_literal();
            if (!word) return tl::unexpected(word.error());
            return FieldValue{};
        }
        switch (field.kind) {
            case FieldKind::Text:
            case FieldKind::OptionalText: {
                if (c != '"') return type_fault();
                auto text = m_cursor.read_string();
                if (!text) return tl::unexpected(text.error());
                return FieldValue{std::move(*text)};
            }
            case FieldKind::Boolean: {
                if (c != 't' && c != 'f') return type_fault();
                auto word = m_cursor.read_literal();
                if (!word) return tl::unexpected(word.error());
                return FieldValue{*word == "true"};
            }
            case FieldKind::OptionalInteger: {
                if (c != '-' && (c < '0' || c > '9')) return type_fault();
                auto number = m_cursor.read_number();
                if (!number) return tl::unexpected(number.error());
                if (!number->integral) {
                    return keyed(Fault{FaultClass::Data,
                                       fmt::format("invalid type: floating point `{}`, expected {}", number->text,
                                                   kind_text(field)),
                                       start});
                }
                // read_number checks form and not size: 9223372036854775808 is well formed but one
                // too large for this type, and becomes a Data fault.
                std::int64_t value = 0;
                const auto* end = number->text.data() + number->text.size();
                const auto [ptr, ec] = std::from_chars(number->text.data(), end, value);
                if (ec != std::errc{} || ptr != end) {
                    return keyed(Fault{FaultClass::Data,
                                       fmt::format("invalid value: integer `{}` is out of range, expected {}",
                                                   number->text, kind_text(field)),
                                       start});
                }
                return FieldValue{value};
            }
            case FieldKind::Json: {
                nlohmann::json value;
                // The value sits inside `level` records, so its own containers are counted on top
                // of them against the same max_depth.
                if (auto read = m_cursor.scan_value(level, m_rules.max_depth, &value); !read) {
                    return tl::unexpected(read.error());
                }
                return FieldValue{std::move(value)};
            }
            case FieldKind::OptionalRecord: {
                if ((c != '{' && c != '[') || field.record == nullptr) return type_fault();
                auto nested = read_record(*field.record, level + 1);
                if (!nested) return keyed(std::move(nested.error()));
                return FieldValue{std::make_shared<RecordValues>(RecordValues{std::move(*nested)})};
            }
        }
        return type_fault();
    }

    JsonCursor m_cursor;
    const RecordShape& m_shape;
    const ReadRules& m_rules;
};

std::string with_position(std::string_view text, std::size_t offset, std::string_view what) {
    std::size_t line = 1;
    std::size_t column = 1;
    const auto end = std::min(offset, text.size());
    for (std::size_t i = 0; i < end; ++i) {
        if (text[i] == '\n') {
            ++line;
            column = 1;
        } else {
            ++column;
        }
    }
    return fmt::format("{} at line {} column {}", what, line, column);
}

ReadFault located(std::string_view text, const Fault& fault) {
    return ReadFault{fault.fault_class, with_position(text, fault.offset, fault.what)};
}

}  // namespace

// The text is scanned for line and column only after a fault, so a successful read does not pay
// for it.
tl::expected<std::vector<FieldValue>, ReadFault> read_json_record(std::string_view text, const RecordShape& shape) {
    auto values = RecordParser(text, shape).parse();
    if (!values) return tl::unexpected(located(text, values.error()));
    return std::move(*values);
}

// Unlike in the record reader, a max_depth of 0 means no limit here, because it goes straight to
// scan_value. With nothing around the value, a max_depth of 1 allows [1] but refuses [[1]].
tl::expected<nlohmann::json, ReadFault> read_json_value(std::string_view text, std::size_t max_depth) {
    JsonCursor cursor(text);
    cursor.skip_space();
    if (cursor.at_end()) return tl::unexpected(located(text, Fault{FaultClass::Syntax, "EOF while parsing a value", 0}));
    nlohmann::json value;
    if (auto read = cursor.scan_value(0, max_depth, &value); !read) return tl::unexpected(located(text, read.error()));
    cursor.skip_space();
    // scan_value stops after one value, so a second one, as in 1 2, has to be caught here.
    if (!cursor.at_end()) return tl::unexpected(located(text, Fault{FaultClass::Syntax, "trailing characters", cursor.offset()}));
    return value;
}

}  // namespace codec
