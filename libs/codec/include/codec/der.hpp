#pragma once
// DER (X.690 distinguished encoding) reader and writer.
//
// Reader: a cursor over a byte span. It never recurses on its own: entering a constructed element gives a
// child reader over its contents with one unit less of depth budget, so a schema-driven decoder nests as
// deep as its schema and an attacker's nesting only spends budget. Lengths must be definite and minimal,
// INTEGERs minimal, every length is checked against what remains before anything is sized from it.
// Views returned by the reader point into the input; copy them to keep them.
//
// Writer: appends elements to a buffer; constructed elements are opened with begin() and closed with end(),
// which writes the minimal length. Invalid arguments leave a sticky error that finish() reports.

#include <compare>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <tl/expected.hpp>

#include "codec/bytes.hpp"
#include "codec/error.hpp"

namespace codec::der {

enum class TagClass : std::uint8_t { Universal = 0, Application = 1, ContextSpecific = 2, Private = 3 };
enum class Form : std::uint8_t { Primitive, Constructed };

struct Tag {
    TagClass tag_class = TagClass::Universal;
    Form form = Form::Primitive;
    std::uint32_t number = 0;

    constexpr bool constructed() const noexcept { return form == Form::Constructed; }
    friend constexpr bool operator==(const Tag&, const Tag&) = default;
    // e.g. "INTEGER", "SEQUENCE", "[0] constructed", "[APPLICATION 3] primitive"
    std::string name() const;
};

// A context-specific tag [n]; explicit tagging wraps in a constructed [n], implicit tagging keeps the
// form of the type it replaces.
constexpr Tag context(std::uint32_t number, Form form = Form::Constructed) noexcept {
    return Tag{TagClass::ContextSpecific, form, number};
}

namespace tags {
inline constexpr Tag Boolean{TagClass::Universal, Form::Primitive, 1};
inline constexpr Tag Integer{TagClass::Universal, Form::Primitive, 2};
inline constexpr Tag BitString{TagClass::Universal, Form::Primitive, 3};
inline constexpr Tag OctetString{TagClass::Universal, Form::Primitive, 4};
inline constexpr Tag Null{TagClass::Universal, Form::Primitive, 5};
inline constexpr Tag ObjectIdentifier{TagClass::Universal, Form::Primitive, 6};
inline constexpr Tag Enumerated{TagClass::Universal, Form::Primitive, 10};
inline constexpr Tag Utf8String{TagClass::Universal, Form::Primitive, 12};
inline constexpr Tag Sequence{TagClass::Universal, Form::Constructed, 16};
inline constexpr Tag Set{TagClass::Universal, Form::Constructed, 17};
inline constexpr Tag PrintableString{TagClass::Universal, Form::Primitive, 19};
inline constexpr Tag T61String{TagClass::Universal, Form::Primitive, 20};  // TeletexString
inline constexpr Tag Ia5String{TagClass::Universal, Form::Primitive, 22};
inline constexpr Tag UtcTime{TagClass::Universal, Form::Primitive, 23};
inline constexpr Tag GeneralizedTime{TagClass::Universal, Form::Primitive, 24};
inline constexpr Tag UniversalString{TagClass::Universal, Form::Primitive, 28};
inline constexpr Tag BmpString{TagClass::Universal, Form::Primitive, 30};
}  // namespace tags

// The default depth budget: nested elements a decoder may enter below the outermost one.
inline constexpr std::size_t kDefaultMaxDepth = 128;

struct ReaderOptions {
    std::size_t max_depth = kDefaultMaxDepth;
};

// One element as it appears in the input.
struct Tlv {
    Tag tag;
    ByteView encoded;        // identifier, length and contents octets: the element whole (an ANY)
    ByteView content;        // the contents octets
    std::size_t offset = 0;  // offset of the identifier octet in the whole input
};

// OBJECT IDENTIFIER, kept as its DER contents octets (base-128 arcs, the first two combined), so
// identifiers of any arc size compare and round-trip exactly.
class Oid {
public:
    Oid() = default;
    // From dotted decimal ("1.2.156.10197.1.301"). Errors (InvalidArgument): fewer than two arcs, empty or
    // non-digit arcs, leading zeros, first arc above 2, second arc above 39 under a first arc of 0 or 1.
    static tl::expected<Oid, Error> from_text(std::string_view dotted);
    // From DER contents octets. Errors (BadValue): empty, an arc with a leading 0x80 octet, a last octet
    // with its continuation bit set.
    static tl::expected<Oid, Error> from_content(ByteView content);
    // From numeric arcs; same rules as from_text.
    static tl::expected<Oid, Error> from_arcs(std::span<const std::uint64_t> arcs);

    ByteView content() const noexcept { return m_content; }
    // Dotted decimal; exact for arcs of any size.
    std::string to_text() const;
    // The arcs when each fits in 64 bits.
    std::optional<std::vector<std::uint64_t>> arcs() const;
    bool empty() const noexcept { return m_content.empty(); }

    friend bool operator==(const Oid&, const Oid&) = default;

private:
    Bytes m_content;
};

// A BIT STRING: the contents after the unused-bits octet, and that count (0-7; 0 for an empty string).
struct BitStringView {
    ByteView bytes;
    std::uint8_t unused_bits = 0;
};

// A calendar time in UTC, as UTCTime and GeneralizedTime carry it.
struct DateTime {
    std::int32_t year = 1970;
    std::uint8_t month = 1;  // 1-12
    std::uint8_t day = 1;    // 1-31, checked against the month
    std::uint8_t hour = 0;
    std::uint8_t minute = 0;
    std::uint8_t second = 0;        // 0-59
    std::uint32_t nanosecond = 0;   // from a GeneralizedTime fraction (digits beyond 9 are dropped)
    std::uint8_t fraction_digits = 0;  // how many fraction digits the text had (0 = none)

    // Seconds since 1970-01-01T00:00:00Z (negative before), ignoring the fraction.
    std::int64_t unix_seconds() const noexcept;
    // The time of `seconds` since the epoch, no fraction.
    static DateTime from_unix_seconds(std::int64_t seconds) noexcept;
    friend bool operator==(const DateTime&, const DateTime&) = default;
};

enum class TimeKind { Utc, Generalized };
struct Time {
    TimeKind kind = TimeKind::Utc;
    DateTime value;
};

// INTEGER contents helpers (big-endian two's complement, as read by Reader::read_integer).
bool integer_is_negative(ByteView content) noexcept;
// The magnitude of a non-negative INTEGER's contents without leading zero octets; zero gives the single
// octet 00. Error (BadValue) for a negative value.
tl::expected<ByteView, Error> integer_unsigned_magnitude(ByteView content);
// The value of INTEGER contents as int64; OutOfRange when it does not fit, BadValue when empty.
tl::expected<std::int64_t, Error> integer_to_int64(ByteView content);

// Converts the contents of a character string of type `tag` (UTF8String, PrintableString, IA5String,
// T61String (read as Latin-1), BMPString (UCS-2), UniversalString (UCS-4)) to UTF-8.
// Errors (BadValue): characters the type does not allow, odd BMP length, surrogates, bad UTF-8.
// UnexpectedTag for a tag that is not one of these string types.
tl::expected<std::string, Error> string_to_utf8(Tag tag, ByteView content);

// For showing text that must not fail: the contents of a string of type `tag` in UTF-8, faults replaced.
// T61String as Latin-1; BMPString as UTF-16 with lone surrogates as U+FFFD; UniversalString with
// non-scalar values as "?"; every other tag (PrintableString, IA5String, UTF8String, anything else) as
// UTF-8 with each invalid sequence replaced by U+FFFD.
std::string string_to_utf8_lossy(Tag tag, ByteView content);

enum class TrailingData { Ignore, Refuse };

class Reader {
public:
    explicit Reader(ByteView input, ReaderOptions options = {}) noexcept;

    bool at_end() const noexcept { return m_pos == m_input.size(); }
    std::size_t remaining() const noexcept { return m_input.size() - m_pos; }
    // Offset of the next element in the whole input.
    std::size_t offset() const noexcept { return m_base + m_pos; }
    // Depth budget left for entering elements from this reader.
    std::size_t depth_left() const noexcept { return m_depth_left; }

    // The tag of the next element; empty at the end or when its identifier is malformed (read it to learn why).
    std::optional<Tag> peek_tag() const noexcept;
    bool next_is(Tag tag) const noexcept { return peek_tag() == tag; }

    // Reads the next element whatever it is. Errors: Truncated, BadTag, IndefiniteLength, BadLength,
    // NonMinimalLength. Does not look inside a constructed element.
    tl::expected<Tlv, Error> read_tlv();
    // Reads the next element and requires its tag; UnexpectedTag (naming both tags) otherwise, and
    // Truncated at the end. Nothing is consumed on failure.
    tl::expected<Tlv, Error> expect(Tag tag);
    // Reads the next element when it carries `tag`; empty (nothing consumed) when it does not or at the end.
    tl::expected<std::optional<Tlv>, Error> read_optional(Tag tag);

    // Reads a constructed element with `tag` and returns a reader over its contents with one unit less of
    // depth budget. TooDeep when this reader's budget is spent (depth_left() == 0).
    tl::expected<Reader, Error> enter(Tag tag);
    tl::expected<Reader, Error> enter_sequence() { return enter(tags::Sequence); }
    tl::expected<Reader, Error> enter_set() { return enter(tags::Set); }
    // Reader over the contents of an element already read (e.g. an explicit [n] from read_optional),
    // spending one unit of this reader's budget. TooDeep when spent.
    tl::expected<Reader, Error> enter_tlv(const Tlv& tlv) const;

    // Typed primitives; `tag` overrides the universal tag for implicit tagging.
    // BOOLEAN: one octet, 00 or FF (BadValue otherwise).
    tl::expected<bool, Error> read_boolean(Tag tag = tags::Boolean);
    // INTEGER contents, two's complement big-endian, non-empty and minimal (BadValue, NonMinimalInteger).
    tl::expected<ByteView, Error> read_integer(Tag tag = tags::Integer);
    // A non-negative INTEGER's magnitude (see integer_unsigned_magnitude); BadValue when negative.
    tl::expected<ByteView, Error> read_unsigned_integer(Tag tag = tags::Integer);
    // An INTEGER that fits in int64 (OutOfRange otherwise).
    tl::expected<std::int64_t, Error> read_int64(Tag tag = tags::Integer);
    // BIT STRING: unused-bits octet 0-7, 0 when empty, unused bits zero (BadValue otherwise).
    tl::expected<BitStringView, Error> read_bit_string(Tag tag = tags::BitString);
    tl::expected<ByteView, Error> read_octet_string(Tag tag = tags::OctetString);
    // NULL: empty contents (BadValue otherwise).
    tl::expected<void, Error> read_null(Tag tag = tags::Null);
    tl::expected<Oid, Error> read_oid(Tag tag = tags::ObjectIdentifier);
    // A character string of the given type, converted to UTF-8 (see string_to_utf8).
    tl::expected<std::string, Error> read_string(Tag tag);
    // UTCTime "YYMMDDHHMMSSZ" (YY below 70 is 20YY, else 19YY) or GeneralizedTime "YYYYMMDDHHMMSS[.f+]Z",
    // whichever comes next; BadValue for any other form or an impossible date; UnexpectedTag for neither type.
    tl::expected<Time, Error> read_time();

    // TrailingData (with its offset) when anything is left; the check a decoder makes at the end of
    // a SEQUENCE. Whether bytes after the outermost element matter is the caller's choice.
    tl::expected<void, Error> expect_end() const;

private:
    Reader(ByteView input, std::size_t base, std::size_t depth_left) noexcept;
    tl::expected<Tlv, Error> parse_at(std::size_t pos) const;
    tl::expected<Tlv, Error> peek_expect(Tag tag) const;

    ByteView m_input;
    std::size_t m_pos = 0;
    std::size_t m_base = 0;
    std::size_t m_depth_left = kDefaultMaxDepth;
};

// Reads the element at the start of `input`. With TrailingData::Refuse, bytes after it are an error;
// with Ignore they are left alone (compare result->encoded.size() with input.size() to see them).
tl::expected<Tlv, Error> read_single(ByteView input, TrailingData trailing = TrailingData::Ignore);

// Checks that `input` is one well-formed DER element throughout: every nested constructed element is
// walked (iteratively, within `options.max_depth`), universal primitives have valid contents, universal
// SEQUENCE/SET are constructed and the other universal types primitive. Trailing bytes as `trailing` says.
tl::expected<void, Error> validate(ByteView input, ReaderOptions options = {},
                                   TrailingData trailing = TrailingData::Refuse);

// The identifier and length octets of an element with `content_length` contents octets.
Bytes encode_header(Tag tag, std::size_t content_length);

class Writer {
public:
    // A constructed element opened by begin() and not yet closed.
    struct Mark {
        std::size_t position = 0;  // where the element's identifier starts
        std::size_t depth = 0;
    };

    Writer() = default;

    // A whole element with the given contents.
    void write_tlv(Tag tag, ByteView content);
    // Bytes that already are DER (an ANY), written as they are.
    void write_raw(ByteView encoded);

    void write_boolean(bool value, Tag tag = tags::Boolean);
    // INTEGER from two's-complement big-endian bytes, shortened to the minimal form (empty means 0).
    void write_integer(ByteView twos_complement, Tag tag = tags::Integer);
    // INTEGER from an unsigned big-endian magnitude: leading zeros dropped, a 00 added when the top bit is set.
    void write_unsigned_integer(ByteView magnitude, Tag tag = tags::Integer);
    void write_int64(std::int64_t value, Tag tag = tags::Integer);
    // BIT STRING; InvalidArgument when unused_bits > 7, non-zero for empty bytes, or the unused bits are set.
    void write_bit_string(ByteView bytes, std::uint8_t unused_bits = 0, Tag tag = tags::BitString);
    void write_octet_string(ByteView bytes, Tag tag = tags::OctetString);
    void write_null(Tag tag = tags::Null);
    void write_oid(const Oid& oid, Tag tag = tags::ObjectIdentifier);
    // InvalidArgument for text Oid::from_text refuses.
    void write_oid(std::string_view dotted, Tag tag = tags::ObjectIdentifier);
    // A character string from UTF-8: UTF8String as is; PrintableString / IA5String checked against their
    // character sets; BMPString converted to UCS-2 (InvalidArgument for characters outside the BMP).
    void write_string(Tag tag, std::string_view utf8);
    // UTCTime (years 1970-2069, seconds, "Z") or GeneralizedTime (years 0-9999, with the nanoseconds of
    // `value` as a fraction without trailing zeros when non-zero); InvalidArgument for an impossible date
    // or a year the type cannot carry.
    void write_time(TimeKind kind, const DateTime& value);

    // Opens a constructed element (SEQUENCE, SET, explicit [n], ...).
    Mark begin(Tag tag);
    Mark begin_sequence() { return begin(tags::Sequence); }
    Mark begin_set() { return begin(tags::Set); }
    // Closes the innermost open element, writing its minimal length. Marks must be closed innermost first.
    void end(Mark mark);
    // Closes a SET OF: its members are sorted in ascending order of their encodings (DER).
    void end_set_of(Mark mark);

    // The encoding; InvalidArgument for the first bad argument given, or for elements still open.
    // Either finish call hands the buffer over: call one of them once.
    tl::expected<Bytes, Error> finish();
    // The same into a buffer wiped when released (for private keys).
    tl::expected<SecureBytes, Error> finish_secure();

private:
    void fail(std::string message);
    void close(Mark mark, bool sort_members);

    SecureBytes m_out;  // wiping: a writer may hold a private key between reallocations
    std::vector<std::size_t> m_open;           // identifier positions of the open elements
    std::vector<std::size_t> m_content_start;  // where their contents start
    std::optional<Error> m_error;
};

}  // namespace codec::der
