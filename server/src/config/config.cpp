/*
 * Turns a TOML configuration into an AppConfig or into an error text for the user.
 * read_config_file loads the bytes and checks that they are UTF-8, then parse_app_config has
 * toml++ build a tree and walks it with read_record, guided by one constant table of fields per
 * record. A reader that fails returns a Fault pointing at the offending node, which passes up
 * unchanged through the nested records. Only at the top does with_position turn it into text with
 * the line quoted, so the tree must live until then.
 */
#include "config/config.hpp"

#include <array>
#include <charconv>
#include <cerrno>
#include <cmath>
#include <limits>
#include <system_error>

#include <fcntl.h>
#include <unistd.h>

#include <codec/utf8.hpp>
#include <fmt/format.h>
#include <toml++/toml.h>

namespace talv::server::config {
namespace {

// A reading fault and the value it is about (null: no position to show).
struct Fault {
    std::string message;
    // Points into the parsed tree without owning it, so it is valid only while the root table
    // lives.
    const toml::node* at;
};

template <typename T>
using Read = tl::expected<T, Fault>;

// Quotes a text for an error message, with control characters made visible. Bytes from 0x80 up
// pass through as they are, so UTF-8 sequences stay whole.
std::string debug_quoted(std::string_view text) {
    std::string out = "\"";
    for (const char c : text) {
        switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            case '\0': out += "\\0"; break;
            default:
                if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) {
                    out += fmt::format("\\u{{{:x}}}", static_cast<unsigned char>(c));
                } else {
                    out.push_back(c);
                }
        }
    }
    out.push_back('"');
    return out;
}

// Shortest round-trip digits without an exponent, always with a decimal point.
std::string float_text(double value) {
    if (std::isnan(value)) return "NaN";
    if (std::isinf(value)) return value < 0 ? "-inf" : "inf";
    // In fixed notation the largest double has 309 digits before the point, and the smallest,
    // 5e-324, takes 326 characters, so 400 is room enough.
    std::array<char, 400> buffer{};
    const auto [end, ec] = std::to_chars(buffer.data(), buffer.data() + buffer.size(), value, std::chars_format::fixed);
    std::string out(buffer.data(), ec == std::errc{} ? end : buffer.data());
    // A whole number such as 3 comes out of to_chars without a point. Adding ".0" keeps it from
    // looking like an integer in the message.
    if (out.find('.') == std::string::npos) out += ".0";
    return out;
}

// What was found, in the words of the type faults.
std::string describe(const toml::node& node) {
    switch (node.type()) {
        case toml::node_type::integer: return fmt::format("integer `{}`", node.as_integer()->get());
        case toml::node_type::floating_point: return fmt::format("floating point `{}`", float_text(node.as_floating_point()->get()));
        case toml::node_type::boolean: return fmt::format("boolean `{}`", node.as_boolean()->get());
        case toml::node_type::string: return "string " + debug_quoted(node.as_string()->get());
        case toml::node_type::array: return "sequence";
        default: return "map";  // tables, and dates and times, which read as tables of their parts
    }
}

tl::unexpected<Fault> type_fault(const toml::node& node, std::string_view expected) {
    return tl::unexpected(Fault{fmt::format("invalid type: {}, expected {}", describe(node), expected), &node});
}

template <typename Int>
Read<Int> read_integer(const toml::node& node, std::string_view name) {
    const auto* integer = node.as_integer();
    // Nothing is converted: a port written as 80.0 or "80" is a type fault, not 80.
    if (integer == nullptr) return type_fault(node, name);
    const std::int64_t value = integer->get();
    // TOML integers are signed 64-bit. For u16 this refuses -1 and 65536. For u64 the maximum does
    // not fit in int64, where it would turn into -1 and refuse every value, so the first
    // comparison skips the upper bound and only negative values are refused.
    if (value < static_cast<std::int64_t>(std::numeric_limits<Int>::min()) ||
        (std::numeric_limits<Int>::max() <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()) &&
         value > static_cast<std::int64_t>(std::numeric_limits<Int>::max()))) {
        return tl::unexpected(Fault{fmt::format("invalid value: integer `{}`, expected {}", value, name), &node});
    }
    return static_cast<Int>(value);
}

Read<std::uint64_t> read_u64(const toml::node& node) { return read_integer<std::uint64_t>(node, "u64"); }
Read<std::uint16_t> read_u16(const toml::node& node) { return read_integer<std::uint16_t>(node, "u16"); }
Read<std::int32_t> read_i32(const toml::node& node) { return read_integer<std::int32_t>(node, "i32"); }

Read<std::string> read_string(const toml::node& node) {
    const auto* text = node.as_string();
    if (text == nullptr) return type_fault(node, "a string");
    return text->get();
}

Read<bool> read_boolean(const toml::node& node) {
    const auto* flag = node.as_boolean();
    if (flag == nullptr) return type_fault(node, "a boolean");
    return flag->get();
}

template <typename Record>
struct FieldSpec {
    std::string_view key;
    // A plain function pointer, so readers for fields of different types can stand in one array.
    // Each one writes its own member of the record.
    Read<void> (*read)(const toml::node& value, Record& record);
    bool required;            // absent from a table: "missing field"
    bool positional_default;  // may be left out at the end of the array form
};

template <typename Record, std::size_t N>
struct RecordSpec {
    std::string_view expected;    // "struct ServerConfig"
    std::string_view positional;  // "struct ServerConfig with 4 elements"
    std::array<FieldSpec<Record>, N> fields;
};

// Stores a field reader's value through `member`, or passes its fault on.
template <auto Member, auto Reader>
Read<void> store(const toml::node& value, auto& record) {
    auto read = Reader(value);
    if (!read) return tl::unexpected(std::move(read.error()));
    // The member is assigned only after a successful read.
    record.*Member = std::move(*read);
    return {};
}

// A table's entries are visited in ascending byte order of their keys, the order the TOML
// reader's table keeps; an array's elements are the fields in declaration order.
template <typename Record, std::size_t N>
Read<Record> read_record(const toml::node& node, const RecordSpec<Record, N>& spec, const toml::node* position) {
    // The fields start from the record's own defaults, and those absent from the input keep them.
    Record record{};
    if (const auto* table = node.as_table()) {
        std::array<bool, N> seen{};
        // The order decides which fault is reported when there are several: with both `port` and
        // `lib_dir` wrong, the one in `lib_dir` comes first. A key that matches no field is passed
        // over without an error.
        for (auto&& [key, value] : *table) {
            for (std::size_t i = 0; i < N; ++i) {
                if (spec.fields[i].key != key.str()) continue;
                seen[i] = true;
                if (auto read = spec.fields[i].read(value, record); !read) return tl::unexpected(std::move(read.error()));
                break;
            }
        }
        // Missing fields are looked for only after all the present values were read, so a wrong
        // value is reported ahead of a missing field.
        for (std::size_t i = 0; i < N; ++i) {
            if (!seen[i] && spec.fields[i].required) {
                return tl::unexpected(Fault{fmt::format("missing field `{}`", spec.fields[i].key), position});
            }
        }
        return record;
    }
    if (const auto* array = node.as_array()) {
        // For a server given as [8080, "lib"], i reaches 2, which is `tls` and has no default, so
        // the fault reads "invalid length 2". Elements beyond the Nth are not looked at.
        for (std::size_t i = 0; i < N; ++i) {
            if (i < array->size()) {
                if (auto read = spec.fields[i].read(*array->get(i), record); !read) {
                    return tl::unexpected(std::move(read.error()));
                }
            } else if (!spec.fields[i].positional_default) {
                return tl::unexpected(Fault{fmt::format("invalid length {}, expected {}", i, spec.positional), &node});
            }
        }
        return record;
    }
    return type_fault(node, spec.expected);
}

// Declared ahead because the tables below refer to these functions, while the functions themselves
// need the finished tables.
Read<TlsConfig> deserialize_tls_config(const toml::node& node);
Read<WsConfig> deserialize_ws_config(const toml::node& node);
Read<ServerConfig> deserialize_server_config(const toml::node& node);
Read<LogConfig> deserialize_log_config(const toml::node& node);

// The order of the rows matters in each of these tables: it is the order of the elements in the
// array form and the order in which missing fields are reported.
const RecordSpec<TlsConfig, 2> kTlsSpec{
    "struct TlsConfig",
    "struct TlsConfig with 2 elements",
    {{
        {"cert_path", store<&TlsConfig::cert_path, read_string>, true, false},
        {"key_path", store<&TlsConfig::key_path, read_string>, true, false},
    }}};

const RecordSpec<WsConfig, 1> kWsSpec{
    "struct WsConfig",
    "struct WsConfig with 1 element",
    {{
        {"max_live_secs", store<&WsConfig::max_live_secs, read_u64>, false, true},
    }}};


// Leaving `tls` out is allowed, but once present it must read in full: a fault inside it fails the
// whole server record.
Read<void> store_tls(const toml::node& value, ServerConfig& record) {
    auto tls = deserialize_tls_config(value);
    if (!tls) return tl::unexpected(std::move(tls.error()));
    record.tls = std::move(*tls);
    return {};
}

// In the array form `tls` has no default: only the table form can leave it out.
const RecordSpec<ServerConfig, 4> kServerSpec{
    "struct ServerConfig",
    "struct ServerConfig with 4 elements",
    {{
        {"port", store<&ServerConfig::port, read_u16>, false, true},
        {"lib_dir", store<&ServerConfig::lib_dir, read_string>, false, true},
        {"tls", store_tls, false, false},
        {"ws", store<&ServerConfig::ws, deserialize_ws_config>, false, true},
    }}};

const RecordSpec<LogConfig, 7> kLogSpec{
    "struct LogConfig",
    "struct LogConfig with 7 elements",
    {{
        {"path", store<&LogConfig::path, read_string>, false, true},
        {"level", store<&LogConfig::level, read_i32>, false, true},
        {"mode", store<&LogConfig::mode, read_i32>, false, true},
        {"max_size", store<&LogConfig::max_size, read_i32>, false, true},
        {"max_age", store<&LogConfig::max_age, read_i32>, false, true},
        {"max_backups", store<&LogConfig::max_backups, read_i32>, false, true},
        {"compress", store<&LogConfig::compress, read_boolean>, false, true},
    }}};

// The root of a document is always a table, so the array form cannot occur here and its wording
// stays empty.
const RecordSpec<AppConfig, 2> kAppSpec{
    "struct AppConfig",
    "",
    {{
        {"server", store<&AppConfig::server, deserialize_server_config>, true, false},
        {"log", store<&AppConfig::log, deserialize_log_config>, true, false},
    }}};

// The node is passed twice: as the value to read and as the place to show for a missing field, so
// the message points at the incomplete table.
Read<TlsConfig> deserialize_tls_config(const toml::node& node) { return read_record(node, kTlsSpec, &node); }
Read<WsConfig> deserialize_ws_config(const toml::node& node) { return read_record(node, kWsSpec, &node); }
Read<ServerConfig> deserialize_server_config(const toml::node& node) { return read_record(node, kServerSpec, &node); }
Read<LogConfig> deserialize_log_config(const toml::node& node) { return read_record(node, kLogSpec, &node); }

// The root table has no position of its own: its missing fields are reported bare.
Read<AppConfig> deserialize_app_config(const toml::table& root) { return read_record(root, kAppSpec, nullptr); }

std::size_t digits(std::size_t value) { return fmt::formatted_size("{}", value); }

// "TOML parse error at line L, column C", the line of text and a marker under the place.
std::string with_position(std::string_view text, std::string_view message, const toml::source_region& region) {
    // Without a known position there is no line to quote, and the message stands alone.
    if (!region.begin) return std::string(message);
    const std::size_t line_number = region.begin.line;
    const std::size_t column = region.begin.column;
    std::string_view line = text;
    // Skips line_number - 1 line ends. If the text runs out first, the quoted line is empty.
    for (std::size_t n = 1; n < line_number && !line.empty(); ++n) {
        const auto end = line.find('\n');
        line = end == std::string_view::npos ? std::string_view() : line.substr(end + 1);
    }
    line = line.substr(0, line.find('\n'));
    // With CRLF line ends the carriage return would otherwise be printed in the middle of the
    // message.
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    std::size_t width = 1;
    // The marker spans the value when it begins and ends on one line: columns 8 to 12 give four
    // carets. A value over several lines gets a single one.
    if (region.end && region.end.line == region.begin.line && region.end.column > region.begin.column) {
        width = region.end.column - region.begin.column;
    }
    const std::string gutter(digits(line_number), ' ');
    return fmt::format("TOML parse error at line {}, column {}\n{} |\n{} | {}\n{} | {}{}\n{}", line_number, column,
                       gutter, line_number, line, gutter, std::string(column > 0 ? column - 1 : 0, ' '),
                       std::string(width, '^'), message);
}

// Closes the descriptor on every way out of read_config_file. It must be given an open descriptor,
// and copying is ruled out because two owners would close the same number twice.
struct FileDescriptor {
    explicit FileDescriptor(int descriptor) : fd(descriptor) {}
    int fd;
    FileDescriptor(const FileDescriptor&) = delete;
    FileDescriptor& operator=(const FileDescriptor&) = delete;
    ~FileDescriptor() { ::close(fd); }
};

}  // namespace

tl::expected<AppConfig, std::string> parse_app_config(std::string_view text) {
    toml::table root;
    try {
        // toml++ reports syntax errors by throwing. They are caught here and given the same form
        // as the faults found later.
        root = toml::parse(text);
    } catch (const toml::parse_error& error) {
        return tl::unexpected(with_position(text, error.description(), error.source()));
    }
    auto config = deserialize_app_config(root);
    if (!config) {
        const auto& fault = config.error();
        if (fault.at == nullptr) return tl::unexpected(fault.message);
        // `root` is still alive at this point, which the node pointer in the fault depends on.
        return tl::unexpected(with_position(text, fault.message, fault.at->source()));
    }
    return std::move(*config);
}

tl::expected<AppConfig, std::string> read_config_file(const std::filesystem::path& path) {
    // Reads errno at the moment it is called, so it has to run right after the failed call, before
    // anything else can change the value.
    const auto system_text = [] { return std::error_code(errno, std::system_category()).message(); };
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return tl::unexpected(system_text());
    const FileDescriptor file(fd);
    std::string text;
    std::array<char, 8192> buffer;
    while (true) {
        const auto got = ::read(fd, buffer.data(), buffer.size());
        if (got < 0) {
            // A signal may interrupt the read before any data came. That is no failure, and the
            // read is tried again.
            if (errno == EINTR) continue;
            return tl::unexpected(system_text());
        }
        // A read may return less than the buffer holds, so only 0 marks the end of the file.
        if (got == 0) break;
        text.append(buffer.data(), static_cast<std::size_t>(got));
    }
    // Checked over the complete text, since a character may be split between two reads.
    if (codec::check_utf8(text)) return tl::unexpected(std::string("stream did not contain valid UTF-8"));
    return parse_app_config(text);
}

}  // namespace talv::server::config
