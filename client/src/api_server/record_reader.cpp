#include "api_server/record_reader.hpp"

#include <charconv>
#include <optional>

#include <fmt/format.h>

#include "codec/utf8.hpp"

namespace talv::api_server {
namespace {

// Values of keys outside the record are checked for well-formedness down to this depth.
constexpr int kMaxNesting = 128;

std::string_view kind_text(FieldKind kind) {
    switch (kind) {
        case FieldKind::Text:
        case FieldKind::OptionalText: return "a string";
        case FieldKind::Boolean: return "a boolean";
        case FieldKind::OptionalInteger: return "a signed 64-bit integer";
    }
    return "a value";
}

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

class JsonCursor {
public:
    explicit JsonCursor(std::string_view text) : m_text(text) {}

    std::size_t offset() const { return m_pos; }
    bool at_end() const { return m_pos >= m_text.size(); }
    char peek() const { return at_end() ? '\0' : m_text[m_pos]; }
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

    tl::unexpected<Fault> eof_or(std::string_view context, std::string what) const {
        if (at_end()) return syntax(fmt::format("EOF while parsing {}", context));
        return syntax(std::move(what));
    }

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
                // Plain ASCII runs are copied at once: bodies may hold megabytes of Base64.
                const auto run_start = m_pos;
                while (!at_end()) {
                    const auto b = static_cast<unsigned char>(m_text[m_pos]);
                    if (b >= 0x80 || b < 0x20 || b == '"' || b == '\\') break;
                    ++m_pos;
                }
                out.append(m_text.substr(run_start, m_pos - run_start));
                continue;
            }
            const auto step = codec::decode_utf8(m_text, m_pos);
            if (!step.valid) return syntax("invalid UTF-8 in a string");
            out.append(m_text.substr(m_pos, step.length));
            m_pos += step.length;
        }
    }

    struct Number {
        std::string_view text;
        bool integral;
    };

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
        for (std::string_view word : {"true", "false", "null"}) {
            if (m_text.substr(m_pos, word.size()) == word) {
                m_pos += word.size();
                return word;
            }
        }
        return eof_or("a value", "expected value");
    }

    // Reads any value and discards it, checking that it is well-formed.
    Read<void> skip_value(int depth) {
        if (depth > kMaxNesting) return syntax("recursion limit exceeded");
        skip_space();
        const char c = peek();
        if (c == '"') return read_string().map([](auto&&) {});
        if (c == '-' || is_digit(c)) return read_number().map([](auto&&) {});
        if (c == '{') return skip_container(depth, '}', true);
        if (c == '[') return skip_container(depth, ']', false);
        return read_literal().map([](auto&&) {});
    }

    // Describes the value at the cursor for a type fault; scalars are read, containers are not.
    Read<Found> describe_value() {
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

    Read<void> skip_container(int depth, char close, bool object) {
        advance();
        skip_space();
        if (peek() == close) {
            advance();
            return {};
        }
        const std::string_view context = object ? "an object" : "a list";
        while (true) {
            skip_space();
            if (object) {
                if (auto key = read_string(); !key) return tl::unexpected(key.error());
                skip_space();
                if (peek() != ':') return eof_or(context, "expected `:`");
                advance();
            }
            if (auto value = skip_value(depth + 1); !value) return value;
            skip_space();
            if (peek() == ',') {
                advance();
                continue;
            }
            if (peek() == close) {
                advance();
                return {};
            }
            return eof_or(context, fmt::format("expected `,` or `{}`", close));
        }
    }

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
            default: return syntax_at("invalid escape", m_pos - 1);
        }
        auto unit = read_hex4();
        if (!unit) return tl::unexpected(unit.error());
        std::uint32_t code_point = *unit;
        if (code_point >= 0xDC00 && code_point <= 0xDFFF) return syntax("lone trailing surrogate in a string");
        if (code_point >= 0xD800 && code_point <= 0xDBFF) {
            if (m_text.substr(m_pos, 2) != "\\u") return syntax("lone leading surrogate in a string");
            m_pos += 2;
            auto low = read_hex4();
            if (!low) return tl::unexpected(low.error());
            if (*low < 0xDC00 || *low > 0xDFFF) return syntax("lone leading surrogate in a string");
            code_point = 0x10000 + ((code_point - 0xD800) << 10) + (*low - 0xDC00);
        }
        codec::append_utf8(out, code_point);
        return {};
    }

    Read<std::uint32_t> read_hex4() {
        std::uint32_t value = 0;
        for (int i = 0; i < 4; ++i) {
            if (at_end()) return syntax("EOF while parsing a string");
            const char c = m_text[m_pos];
            std::uint32_t digit;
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

class RecordParser {
public:
    RecordParser(std::string_view body, const RecordShape& shape)
        : m_cursor(body), m_shape(shape), m_values(shape.fields.size()) {}

    Read<std::vector<FieldValue>> parse() {
        m_cursor.skip_space();
        if (m_cursor.at_end()) return m_cursor.syntax("EOF while parsing a value");
        const char c = m_cursor.peek();
        Read<void> read;
        if (c == '{') {
            read = read_object();
        } else if (c == '[') {
            read = read_positional();
        } else {
            const auto start = m_cursor.offset();
            auto found = m_cursor.describe_value();
            if (!found) return tl::unexpected(found.error());
            return JsonCursor::data_at(fmt::format("invalid type: {}, expected {}", found->text, m_shape.expected), start);
        }
        if (!read) return tl::unexpected(read.error());
        m_cursor.skip_space();
        if (!m_cursor.at_end()) return m_cursor.syntax("trailing characters");
        return std::move(m_values);
    }

private:
    Read<void> read_object() {
        m_cursor.advance();
        std::vector<bool> seen(m_shape.fields.size(), false);
        m_cursor.skip_space();
        if (m_cursor.peek() == '}') {
            m_cursor.advance();
            return check_required(seen);
        }
        while (true) {
            m_cursor.skip_space();
            const auto key_offset = m_cursor.offset();
            auto key = m_cursor.read_string();
            if (!key) return tl::unexpected(key.error());
            m_cursor.skip_space();
            if (m_cursor.peek() != ':') return m_cursor.eof_or("an object", "expected `:`");
            m_cursor.advance();
            m_cursor.skip_space();
            const auto index = find_field(*key);
            if (index) {
                if (seen[*index]) return JsonCursor::data_at(fmt::format("duplicate field `{}`", *key), key_offset);
                seen[*index] = true;
                auto value = read_field(*index);
                if (!value) return tl::unexpected(value.error());
                m_values[*index] = std::move(*value);
            } else if (auto skipped = m_cursor.skip_value(1); !skipped) {
                return skipped;
            }
            m_cursor.skip_space();
            if (m_cursor.peek() == ',') {
                m_cursor.advance();
                continue;
            }
            if (m_cursor.peek() == '}') {
                m_cursor.advance();
                return check_required(seen);
            }
            return m_cursor.eof_or("an object", "expected `,` or `}`");
        }
    }

    Read<void> check_required(const std::vector<bool>& seen) const {
        for (std::size_t i = 0; i < m_shape.fields.size(); ++i) {
            const auto& field = m_shape.fields[i];
            if (!seen[i] && field.presence == Presence::Required) {
                return JsonCursor::data_at(fmt::format("missing field `{}`", field.key), m_cursor.offset() - 1);
            }
        }
        return {};
    }

    Read<void> read_positional() {
        m_cursor.advance();
        const auto count = m_shape.fields.size();
        for (std::size_t i = 0; i < count; ++i) {
            m_cursor.skip_space();
            if (m_cursor.peek() == ']') {
                for (std::size_t rest = i; rest < count; ++rest) {
                    if (m_shape.fields[rest].presence != Presence::Defaulted) {
                        return JsonCursor::data_at(fmt::format("invalid length {}, expected {}", i, m_shape.positional),
                                                   m_cursor.offset());
                    }
                }
                m_cursor.advance();
                return {};
            }
            if (i > 0) {
                if (m_cursor.peek() != ',') return m_cursor.eof_or("a list", "expected `,` or `]`");
                m_cursor.advance();
                m_cursor.skip_space();
            }
            auto value = read_field(i);
            if (!value) return tl::unexpected(value.error());
            m_values[i] = std::move(*value);
        }
        m_cursor.skip_space();
        if (m_cursor.peek() != ']') {
            return m_cursor.eof_or("a list", fmt::format("expected `]` after {} elements", count));
        }
        m_cursor.advance();
        return {};
    }

    std::optional<std::size_t> find_field(std::string_view key) const {
        for (std::size_t i = 0; i < m_shape.fields.size(); ++i) {
            if (m_shape.fields[i].key == key) return i;
        }
        return std::nullopt;
    }

    // Reads the value of field `index`; faults inside it name the key first.
    Read<FieldValue> read_field(std::size_t index) {
        const auto& field = m_shape.fields[index];
        const auto start = m_cursor.offset();
        const char c = m_cursor.peek();
        const auto keyed = [&](Fault fault) {
            if (fault.fault_class == FaultClass::Data) fault.what = fmt::format("{}: {}", field.key, fault.what);
            return tl::unexpected(std::move(fault));
        };
        const auto type_fault = [&]() -> Read<FieldValue> {
            auto found = m_cursor.describe_value();
            if (!found) return tl::unexpected(found.error());
            return keyed(Fault{FaultClass::Data,
                               fmt::format("invalid type: {}, expected {}", found->text, kind_text(field.kind)), start});
        };
        const bool optional = field.kind == FieldKind::OptionalText || field.kind == FieldKind::OptionalInteger;
        if (optional && m_cursor.peek() == 'n') {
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
                                                   kind_text(field.kind)),
                                       start});
                }
                std::int64_t value = 0;
                const auto* end = number->text.data() + number->text.size();
                const auto [ptr, ec] = std::from_chars(number->text.data(), end, value);
                if (ec != std::errc{} || ptr != end) {
                    return keyed(Fault{FaultClass::Data,
                                       fmt::format("invalid value: integer `{}` is out of range, expected {}",
                                                   number->text, kind_text(field.kind)),
                                       start});
                }
                return FieldValue{value};
            }
        }
        return type_fault();
    }

    JsonCursor m_cursor;
    const RecordShape& m_shape;
    std::vector<FieldValue> m_values;
};

std::string with_position(std::string_view text, const Fault& fault) {
    std::size_t line = 1;
    std::size_t column = 1;
    const auto end = std::min(fault.offset, text.size());
    for (std::size_t i = 0; i < end; ++i) {
        if (text[i] == '\n') {
            ++line;
            column = 1;
        } else {
            ++column;
        }
    }
    return fmt::format("{} at line {} column {}", fault.what, line, column);
}

int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

}  // namespace

tl::expected<std::vector<FieldValue>, ReadFault> read_json_record(std::string_view body, const RecordShape& shape) {
    auto values = RecordParser(body, shape).parse();
    if (!values) return tl::unexpected(ReadFault{values.error().fault_class, with_position(body, values.error())});
    return std::move(*values);
}

std::string form_decode(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (c == '+') {
            out.push_back(' ');
        } else if (c == '%' && i + 2 < text.size() && hex_value(text[i + 1]) >= 0 && hex_value(text[i + 2]) >= 0) {
            out.push_back(static_cast<char>(hex_value(text[i + 1]) * 16 + hex_value(text[i + 2])));
            i += 2;
        } else {
            out.push_back(c);
        }
    }
    // The decoded bytes are read as UTF-8, as the form format says: a byte sequence that is not
    // UTF-8 becomes U+FFFD instead of reaching the store or a log line raw.
    return codec::utf8_lossy(out);
}

tl::expected<std::vector<FieldValue>, ReadFault> read_query_record(std::string_view query, const RecordShape& shape) {
    std::vector<FieldValue> values(shape.fields.size());
    std::vector<bool> seen(shape.fields.size(), false);
    std::size_t start = 0;
    while (start <= query.size()) {
        auto end = query.find('&', start);
        if (end == std::string_view::npos) end = query.size();
        const auto pair = query.substr(start, end - start);
        start = end + 1;
        if (pair.empty()) continue;
        const auto equals = pair.find('=');
        const auto key = form_decode(pair.substr(0, equals));
        auto value = equals == std::string_view::npos ? std::string() : form_decode(pair.substr(equals + 1));
        for (std::size_t i = 0; i < shape.fields.size(); ++i) {
            if (shape.fields[i].key != key) continue;
            if (seen[i]) return tl::unexpected(ReadFault{FaultClass::Data, fmt::format("duplicate field `{}`", key)});
            seen[i] = true;
            values[i] = std::move(value);
            break;
        }
    }
    for (std::size_t i = 0; i < shape.fields.size(); ++i) {
        if (!seen[i] && shape.fields[i].presence == Presence::Required) {
            return tl::unexpected(ReadFault{FaultClass::Data, fmt::format("missing field `{}`", shape.fields[i].key)});
        }
    }
    return values;
}

}  // namespace talv::api_server
