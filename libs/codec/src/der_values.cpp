// Values carried by DER elements: tags' names, OBJECT IDENTIFIERs, INTEGER contents, character strings
// and times.

#include <algorithm>
#include <array>

#include "codec/der.hpp"
#include "codec/utf8.hpp"
#include "der_detail.hpp"

namespace codec::der {

// Universal tags use their type name, other classes the bracketed form such as "[0] constructed".
// The text goes into error messages, for example those of string_to_utf8 and parse_time.
std::string Tag::name() const {
    if (tag_class == TagClass::Universal) {
        static constexpr std::array<std::string_view, 31> kNames = {
            "end-of-contents", "BOOLEAN", "INTEGER", "BIT STRING", "OCTET STRING", "NULL", "OBJECT IDENTIFIER",
            "ObjectDescriptor", "EXTERNAL", "REAL", "ENUMERATED", "EMBEDDED PDV", "UTF8String", "RELATIVE-OID",
            "TIME", "UNIVERSAL 15", "SEQUENCE", "SET", "NumericString", "PrintableString", "T61String",
            "VideotexString", "IA5String", "UTCTime", "GeneralizedTime", "GraphicString", "VisibleString",
            "GeneralString", "UniversalString", "CHARACTER STRING", "BMPString"};
        // The table covers numbers 0 to 30, with the tag number as index, so the entries must stay
        // in numeric order. Number 31 gives "UNIVERSAL 31".
        std::string out = number < kNames.size() ? std::string(kNames[number]) : "UNIVERSAL " + std::to_string(number);
        // Name the form only where it is not the usual one of the type.
        const bool usually_constructed = number == 16 || number == 17;
        // SEQUENCE and SET are normally constructed, the rest primitive. A constructed OCTET
        // STRING prints as "OCTET STRING (constructed)", while an ordinary SEQUENCE gets no
        // suffix.
        if (constructed() != usually_constructed) out += constructed() ? " (constructed)" : " (primitive)";
        return out;
    }
    // A class that is neither Application nor Private adds no word inside the bracket, just the
    // number.
    std::string out = "[";
    if (tag_class == TagClass::Application) out += "APPLICATION ";
    if (tag_class == TagClass::Private) out += "PRIVATE ";
    out += std::to_string(number);
    out += constructed() ? "] constructed" : "] primitive";
    return out;
}

// Produces the tag and length octets alone. The caller must follow them with exactly
// content_length octets.
Bytes encode_header(Tag tag, std::size_t content_length) {
    Bytes out;
    detail::put_tag(out, tag);
    detail::put_length(out, content_length);
    return out;
}

// ---- OBJECT IDENTIFIER ----

namespace {

// Bad text is reported as InvalidArgument, while from_content reports bad encoded octets as
// BadValue.
Error oid_text_error(std::string message) { return Error::make(ErrorKind::InvalidArgument, std::move(message)); }

// Appends the base-128 form of a decimal arc given as digits, exact for any size.
void append_base128_decimal(Bytes& out, std::string_view digits, std::uint32_t add) {
    // Binary value as little-endian 7-bit groups, built by multiply-by-10-and-add.
    std::vector<std::uint8_t> groups{0};
    // Replaces the number held in groups by number * mul + value. A group is at most 127 and the
    // callers pass a mul of at most 10, so 32 bits are ample for each step.
    auto multiply_add = [&](std::uint32_t mul, std::uint32_t value) {
        std::uint32_t carry = value;
        for (auto& g : groups) {
            const std::uint32_t v = g * mul + carry;
            g = static_cast<std::uint8_t>(v & 0x7F);
            carry = v >> 7;
        }
        // What remains above the top group becomes new groups. They are added only for a nonzero
        // carry, so the top group is zero only when the whole number is zero, and the output has
        // no padding octets.
        while (carry != 0) {
            groups.push_back(static_cast<std::uint8_t>(carry & 0x7F));
            carry >>= 7;
        }
    };
    // Takes the most significant digit first. "840" goes through 8, 84 and 840 = 6 * 128 + 72,
    // leaving the groups 72, 6. The caller must have checked that the text holds digits only.
    for (const char c : digits) multiply_add(10, static_cast<std::uint32_t>(c - '0'));
    // Merges the first arc into the second. For 2.999 the sum is 999 + 80 = 1079 = 8 * 128 + 55,
    // which is written as 88 37.
    if (add != 0) multiply_add(1, add);
    // Writes the highest group first and sets the top bit on each octet except the last of the
    // arc. 840 becomes 86 48.
    for (std::size_t i = groups.size(); i-- > 0;) {
        out.push_back(static_cast<std::uint8_t>(groups[i] | (i > 0 ? 0x80 : 0x00)));
    }
}

}  // namespace

// Splits the text, checks the arcs, and then encodes them. The arcs stay as digit text throughout,
// so their size is not limited by an integer type.
tl::expected<Oid, Error> Oid::from_text(std::string_view dotted) {
    std::vector<std::string_view> arcs;
    std::size_t pos = 0;
    for (;;) {
        const std::size_t dot = dotted.find('.', pos);
        // A leading, trailing or doubled dot produces an empty arc, which the digit check below
        // refuses. Empty text gives a single empty arc and fails the count check.
        arcs.push_back(dotted.substr(pos, dot == std::string_view::npos ? std::string_view::npos : dot - pos));
        if (dot == std::string_view::npos) break;
        pos = dot + 1;
    }
    if (arcs.size() < 2) return tl::unexpected(oid_text_error("object identifier needs at least two arcs"));
    for (const auto arc : arcs) {
        if (arc.empty() || !std::all_of(arc.begin(), arc.end(), [](char c) { return c >= '0' && c <= '9'; })) {
            return tl::unexpected(oid_text_error("object identifier arc \"" + std::string(arc) + "\" is not a number"));
        }
        // Refusing "1.02" gives each identifier just one accepted spelling. It also lets the range
        // check on the second arc go by text length.
        if (arc.size() > 1 && arc[0] == '0') {
            return tl::unexpected(oid_text_error("object identifier arc \"" + std::string(arc) + "\" has leading zeros"));
        }
    }
    // The length is tested first, so comparing a single character is enough: "10" fails by size
    // and "3" by value.
    if (arcs[0].size() != 1 || arcs[0][0] > '2') {
        return tl::unexpected(oid_text_error("first object identifier arc must be 0, 1 or 2"));
    }
    const std::uint32_t first = static_cast<std::uint32_t>(arcs[0][0] - '0');
    // With leading zeros gone, two strings of two digits compare in numeric order, so "40" is
    // above "39" and is refused. Under arc 2 the second arc has no upper bound.
    if (first < 2 && (arcs[1].size() > 2 || (arcs[1].size() == 2 && arcs[1] > "39"))) {
        return tl::unexpected(oid_text_error("second object identifier arc must be below 40 under arc 0 or 1"));
    }
    Oid oid;
    // The first two arcs share one encoded value, 40 * first + second. For 1.2.840 that is 42, or
    // 2A, followed by 86 48 for 840.
    append_base128_decimal(oid.m_content, arcs[1], first * 40);
    for (std::size_t i = 2; i < arcs.size(); ++i) append_base128_decimal(oid.m_content, arcs[i], 0);
    return oid;
}

// Goes through the dotted text so that the rules of from_text hold here too. An empty span turns
// into empty text and is refused for having too few arcs.
tl::expected<Oid, Error> Oid::from_arcs(std::span<const std::uint64_t> arcs) {
    std::string text;
    for (const auto arc : arcs) {
        if (!text.empty()) text += '.';
        text += std::to_string(arc);
    }
    return from_text(text);
}

// Checks the encoded form and then keeps a copy of the octets. Passing these checks is what lets
// to_text and arcs walk the content without error handling for its form.
tl::expected<Oid, Error> Oid::from_content(ByteView content) {
    if (content.empty()) return tl::unexpected(Error::make(ErrorKind::BadValue, "OBJECT IDENTIFIER has no content"));
    // A set top bit announces another octet of the same arc, so the last octet must have it clear.
    if ((content.back() & 0x80) != 0) {
        return tl::unexpected(Error::make(ErrorKind::BadValue, "OBJECT IDENTIFIER ends inside an arc"));
    }
    bool arc_start = true;
    for (const std::uint8_t b : content) {
        // An arc that starts with 80 carries seven zero bits and a continuation mark. 80 01 would
        // then be a second encoding of the arc 01. Inside an arc 80 is legitimate, as in 81 80 00.
        if (arc_start && b == 0x80) {
            return tl::unexpected(Error::make(ErrorKind::BadValue, "OBJECT IDENTIFIER arc has leading zero octets"));
        }
        arc_start = (b & 0x80) == 0;
    }
    Oid oid;
    oid.m_content.assign(content.begin(), content.end());
    return oid;
}

// Converts each arc from base 128 to decimal digit by digit, so arcs too large for 64 bits print
// exactly. Empty content gives an empty string.
std::string Oid::to_text() const {
    std::string out;
    // Decimal digits of the current arc, least significant first, grown by multiply-by-128-and-add.
    std::vector<std::uint8_t> decimal;
    bool first_arc = true;
    // Appends an arc, preceded by a dot except for the first, and clears the digits for the next
    // one. The value zero never pushes a digit, so an empty list stands for it and prints as 0.
    auto flush = [&](std::vector<std::uint8_t>& digits) {
        if (digits.empty()) digits.push_back(0);
        if (!out.empty()) out += '.';
        for (std::size_t i = digits.size(); i-- > 0;) out += static_cast<char>('0' + digits[i]);
        digits.clear();
    };
    auto subtract_small = [](std::vector<std::uint8_t>& digits, std::uint32_t value) {
        // digits >= value is known; value < 100.
        std::uint32_t borrow = value;
        // Schoolbook subtraction from the lowest digit up. For 120 - 80 the digits 0, 2, 1 become
        // 0, 4, 0 and the zero on top is dropped, leaving 40, so the identifier reads 2.40.
        for (std::size_t i = 0; i < digits.size() && borrow != 0; ++i) {
            const std::uint32_t d = borrow % 10;
            borrow /= 10;
            if (digits[i] >= d) {
                digits[i] = static_cast<std::uint8_t>(digits[i] - d);
            } else {
                digits[i] = static_cast<std::uint8_t>(digits[i] + 10 - d);
                // The ten taken from the next digit is added to what is still to be subtracted
                // there.
                ++borrow;
            }
        }
        while (digits.size() > 1 && digits.back() == 0) digits.pop_back();
    };
    auto at_least = [](const std::vector<std::uint8_t>& digits, std::uint32_t value) {
        std::uint64_t v = 0;
        // The digits have no leading zeros, so four or more mean at least 1000, above both
        // thresholds used here. This also keeps the sum below from overflowing on huge arcs.
        if (digits.size() > 3) return true;
        for (std::size_t i = digits.size(); i-- > 0;) v = v * 10 + digits[i];
        return v >= value;
    };
    // Each octet multiplies the digits so far by 128 and adds its low seven bits. The largest step
    // is 9 * 128 + 127 = 1279, so the carry stays at 127 or less.
    for (const std::uint8_t b : m_content) {
        std::uint32_t carry = b & 0x7F;
        for (auto& d : decimal) {
            const std::uint32_t v = d * 128u + carry;
            d = static_cast<std::uint8_t>(v % 10);
            carry = v / 10;
        }
        while (carry != 0) {
            decimal.push_back(static_cast<std::uint8_t>(carry % 10));
            carry /= 10;
        }
        // The arc goes on, so its digits are kept for the next octet.
        if ((b & 0x80) != 0) continue;
        if (first_arc) {
            // The first octets carry 40 * first + second; the first arc is 2 for every value from 80 on.
            first_arc = false;
            std::uint32_t head = 0;
            if (at_least(decimal, 80)) {
                head = 2;
            } else if (at_least(decimal, 40)) {
                head = 1;
            }
            // The first arc is printed from a list of its own because flush clears what it is
            // given, while decimal still holds the combined value. For 42 this prints 1, and the
            // subtraction of 40 leaves 2.
            std::vector<std::uint8_t> head_digits{static_cast<std::uint8_t>(head)};
            flush(head_digits);
            subtract_small(decimal, head * 40);
        }
        flush(decimal);
    }
    return out;
}

// Returns the arcs as numbers, or nullopt when a value needs more than 64 bits. to_text has no
// such limit and can be used for those identifiers.
std::optional<std::vector<std::uint64_t>> Oid::arcs() const {
    std::vector<std::uint64_t> out;
    std::uint64_t value = 0;
    for (const std::uint8_t b : m_content) {
        // The shift by seven must not push out set bits, so the test comes before it. It applies
        // to the combined first value, so under arc 2 a second arc above UINT64_MAX - 80 is
        // refused as well.
        if (value > (UINT64_MAX >> 7)) return std::nullopt;
        value = (value << 7) | (b & 0x7F);
        if ((b & 0x80) != 0) continue;
        if (out.empty()) {
            // Values 0 to 39 belong to arc 0, 40 to 79 to arc 1, and the rest to arc 2. Without
            // the cap, 120 would split into 3 and 0 instead of 2 and 40.
            const std::uint64_t head = value >= 80 ? 2 : value / 40;
            out.push_back(head);
            out.push_back(value - head * 40);
        } else {
            out.push_back(value);
        }
        value = 0;
    }
    return out;
}

// ---- INTEGER contents ----

bool integer_is_negative(ByteView content) noexcept { return !content.empty() && (content[0] & 0x80) != 0; }

// Strips the leading zero octets, including the one that keeps a high first bit from reading as a
// sign: 00 80 becomes 80. Zero comes back as one 00 octet, not as an empty view. The result points
// into content, which must outlive it.
tl::expected<ByteView, Error> integer_unsigned_magnitude(ByteView content) {
    if (content.empty()) return tl::unexpected(Error::make(ErrorKind::BadValue, "INTEGER has no content"));
    if (integer_is_negative(content)) return tl::unexpected(Error::make(ErrorKind::BadValue, "INTEGER is negative"));
    std::size_t skip = 0;
    while (skip + 1 < content.size() && content[skip] == 0) ++skip;
    return content.subspan(skip);
}

// Accepts contents with redundant sign octets, as long as the value itself fits in 64 bits.
tl::expected<std::int64_t, Error> integer_to_int64(ByteView content) {
    if (content.empty()) return tl::unexpected(Error::make(ErrorKind::BadValue, "INTEGER has no content"));
    // Leading sign octets beyond the eighth do not change the value.
    std::size_t skip = 0;
    // An octet may be dropped only if it equals the sign and the next octet has the same top bit.
    // FF 80 followed by seven 00 octets shrinks to eight and gives the minimum value. 00 80
    // followed by seven 00 octets keeps nine and is out of range.
    const std::uint8_t sign = integer_is_negative(content) ? 0xFF : 0x00;
    while (content.size() - skip > 8 && content[skip] == sign && ((content[skip + 1] ^ sign) & 0x80) == 0) ++skip;
    if (content.size() - skip > 8) {
        return tl::unexpected(Error::make(ErrorKind::OutOfRange, "INTEGER does not fit in 64 bits"));
    }
    // Starting from all ones extends the sign of short negative contents: FE gives FF...FE, which
    // is -2. With eight octets the starting value is shifted out completely.
    std::uint64_t value = sign == 0xFF ? UINT64_MAX : 0;
    for (std::size_t i = skip; i < content.size(); ++i) value = (value << 8) | content[i];
    return static_cast<std::int64_t>(value);
}

// ---- character strings ----

namespace {
constexpr std::string_view kReplacement = "\xEF\xBF\xBD";  // U+FFFD
}  // namespace

namespace detail {

// The set leaves out characters such as '*', '@', '&' and '_'. Writer::write_string uses the same
// test, so reading and writing agree on it.
bool is_printable_string_char(unsigned char c) noexcept {
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) return true;
    return std::string_view(" '()+,-./:=?").find(static_cast<char>(c)) != std::string_view::npos;
}

}  // namespace detail

// Strict conversion: the first octet or character that does not suit the type fails the whole
// string. string_to_utf8_lossy is the counterpart that returns text for any input.
tl::expected<std::string, Error> string_to_utf8(Tag tag, ByteView content) {
    const std::string_view bytes = text_of(content);
    auto bad = [&](std::string what) {
        return tl::unexpected(Error::make(ErrorKind::BadValue, tag.name() + " " + what));
    };
    if (tag == tags::Utf8String) {
        // A true result from check_utf8 means that a fault was found.
        if (check_utf8(bytes)) return bad("is not valid UTF-8");
        return std::string(bytes);
    }
    if (tag == tags::PrintableString) {
        for (const unsigned char c : bytes) {
            if (!detail::is_printable_string_char(c)) return bad("holds a character outside its set");
        }
        return std::string(bytes);
    }
    if (tag == tags::Ia5String) {
        for (const unsigned char c : bytes) {
            // What passes is plain ASCII, which is already UTF-8, so the octets can be returned as
            // they are.
            if (c >= 0x80) return bad("holds a non-ASCII byte");
        }
        return std::string(bytes);
    }
    std::string out;
    if (tag == tags::T61String) {
        // Read as Latin-1, as is common practice for this type.
        out.reserve(bytes.size());
        // Each octet is taken as the code point of the same number, so E9 becomes the two octets
        // C3 A9.
        for (const unsigned char c : bytes) append_utf8(out, c);
        return out;
    }
    if (tag == tags::BmpString || tag == tags::UniversalString) {
        const std::size_t unit = tag == tags::BmpString ? 2 : 4;
        // Whole units only, which also keeps content[i + k] below in range.
        if (content.size() % unit != 0) return bad("length is not a multiple of " + std::to_string(unit));
        out.reserve(content.size());
        for (std::size_t i = 0; i < content.size(); i += unit) {
            std::uint32_t cp = 0;
            for (std::size_t k = 0; k < unit; ++k) cp = (cp << 8) | content[i + k];
            // Surrogates are refused for BMPString even when they form a pair. The lossy
            // conversion joins such pairs instead.
            if ((cp >= 0xD800 && cp <= 0xDFFF) || cp > 0x10FFFF) return bad("holds an invalid character");
            append_utf8(out, cp);
        }
        return out;
    }
    return tl::unexpected(Error::make(ErrorKind::UnexpectedTag, "expected a character string, found " + tag.name()));
}

// Has no error result: damaged parts are replaced and the rest is kept. This makes it fit for
// display, not for comparing values.
std::string string_to_utf8_lossy(Tag tag, ByteView content) {
    std::string out;
    if (tag == tags::T61String) {
        out.reserve(content.size());
        for (const std::uint8_t c : content) append_utf8(out, c);
        return out;
    }
    if (tag == tags::UniversalString) {
        for (std::size_t i = 0; i < content.size(); i += 4) {
            // One to three octets left at the end cannot form a character, so together they give a
            // single replacement.
            if (content.size() - i < 4) {
                out += kReplacement;
                break;
            }
            const std::uint32_t cp = (std::uint32_t{content[i]} << 24) | (std::uint32_t{content[i + 1]} << 16) |
                                     (std::uint32_t{content[i + 2]} << 8) | content[i + 3];
            if ((cp >= 0xD800 && cp <= 0xDFFF) || cp > 0x10FFFF) {
                out += '?';
            } else {
                append_utf8(out, cp);
            }
        }
        return out;
    }
    if (tag == tags::BmpString) {
        // UTF-16: pairs combine, a lone surrogate (or a trailing odd octet) becomes U+FFFD.
        const std::size_t units = content.size() / 2;
        // Reads one big-endian unit. The index must be below units, which is why the pair test
        // checks i + 1 before it looks ahead.
        auto unit = [&](std::size_t i) { return static_cast<std::uint32_t>((content[2 * i] << 8) | content[2 * i + 1]); };
        for (std::size_t i = 0; i < units; ++i) {
            const std::uint32_t u = unit(i);
            if (u >= 0xD800 && u <= 0xDBFF && i + 1 < units && unit(i + 1) >= 0xDC00 && unit(i + 1) <= 0xDFFF) {
                // Each half of the pair supplies ten bits. D83D DE00 gives 10000 + F400 + 200 =
                // 1F600 in hexadecimal.
                append_utf8(out, 0x10000 + ((u - 0xD800) << 10) + (unit(i + 1) - 0xDC00));
                ++i;
            } else if (u >= 0xD800 && u <= 0xDFFF) {
                out += kReplacement;
            } else {
                append_utf8(out, u);
            }
        }
        if (content.size() % 2 != 0) out += kReplacement;
        return out;
    }
    // Other tags, character strings or not, are read as UTF-8 with repairs.
    return utf8_lossy(text_of(content));
}

// ---- times ----

namespace {

// Days from 1970-01-01 to the given civil date (proleptic Gregorian).
constexpr std::int64_t days_from_civil(std::int64_t y, unsigned m, unsigned d) noexcept {
    // Counts years from March, so that the leap day falls at the end of a year. January and
    // February belong to the year before.
    y -= m <= 2 ? 1 : 0;
    // Division truncates toward zero, so negative years are shifted first to round down. Year -1
    // falls in era -1, and yoe stays within 0 to 399.
    const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
    const auto yoe = static_cast<unsigned>(y - era * 400);
    // The formula yields the days before each month, counted from March: 0 for March, 31 for
    // April, 61 for May.
    const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
    const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    // 400 years have 146097 days, and 719468 days lie between 0000-03-01 and 1970-01-01, so the
    // latter comes out as 0.
    return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

constexpr bool is_leap(std::int64_t y) noexcept { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

// The month must be 1 to 12, since it indexes the table.
constexpr unsigned days_in_month(std::int64_t y, unsigned m) noexcept {
    constexpr unsigned kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    return m == 2 && is_leap(y) ? 29 : kDays[m - 1];
}

// The month range is tested before days_in_month uses it, so the order of these conditions
// matters. A second of 60 is refused. The nanoseconds are not looked at.
bool valid_date_time(const DateTime& t) noexcept {
    return t.month >= 1 && t.month <= 12 && t.day >= 1 && t.day <= days_in_month(t.year, t.month) && t.hour < 24 &&
           t.minute < 60 && t.second < 60;
}

}  // namespace

// Treats the fields as UTC and leaves out the nanoseconds. The month and day are expected to be
// valid already.
std::int64_t DateTime::unix_seconds() const noexcept {
    return days_from_civil(year, month, day) * 86400 + hour * 3600 + minute * 60 + second;
}

DateTime DateTime::from_unix_seconds(std::int64_t seconds) noexcept {
    std::int64_t days = seconds / 86400;
    std::int64_t rest = seconds % 86400;
    // Rounds down for times before 1970, so that the time of day is not negative. -1 becomes day
    // -1 with 86399 seconds, which is 1969-12-31 23:59:59.
    if (rest < 0) {
        rest += 86400;
        --days;
    }
    // Civil date from days since the epoch.
    const std::int64_t z = days + 719468;
    const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
    const auto doe = static_cast<unsigned>(z - era * 146097);
    // Takes out the leap days passed so far, so that dividing by 365 gives the year within the
    // era, 0 to 399.
    const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    // Reverses the month formula of days_from_civil: mp is 0 for March and 11 for February.
    const unsigned mp = (5 * doy + 2) / 153;
    const unsigned d = doy - (153 * mp + 2) / 5 + 1;
    const unsigned m = mp < 10 ? mp + 3 : mp - 9;
    DateTime t;
    // January and February close a year counted from March, so they get the next calendar year.
    t.year = static_cast<std::int32_t>(static_cast<std::int64_t>(yoe) + era * 400 + (m <= 2 ? 1 : 0));
    t.month = static_cast<std::uint8_t>(m);
    t.day = static_cast<std::uint8_t>(d);
    t.hour = static_cast<std::uint8_t>(rest / 3600);
    t.minute = static_cast<std::uint8_t>(rest % 3600 / 60);
    t.second = static_cast<std::uint8_t>(rest % 60);
    return t;
}

// Checks the layout first, then the digits, then the ranges. A local offset or missing seconds is
// refused.
tl::expected<Time, Error> detail::parse_time(Tag tag, ByteView content) {
    const std::string_view text = text_of(content);
    const bool utc = tag == tags::UtcTime;
    // Quotes at most 32 characters, so oversized input does not fill the message.
    auto bad = [&] {
        return tl::unexpected(Error::make(ErrorKind::BadValue, tag.name() + " \"" + std::string(text.substr(0, 32)) +
                                                                   "\" is not in the DER form " +
                                                                   (utc ? "YYMMDDHHMMSSZ" : "YYYYMMDDHHMMSS[.f]Z")));
    };
    const std::size_t digits = utc ? 12 : 14;
    // This minimum length lets the fixed digit positions below be read without further bounds
    // checks.
    if (text.size() < digits + 1 || text.back() != 'Z') return bad();
    auto number = [&](std::size_t at, std::size_t count, unsigned& out) {
        out = 0;
        for (std::size_t i = at; i < at + count; ++i) {
            if (text[i] < '0' || text[i] > '9') return false;
            out = out * 10 + static_cast<unsigned>(text[i] - '0');
        }
        return true;
    };
    unsigned year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
    std::size_t at = 0;
    if (utc) {
        if (text.size() != 13 || !number(0, 2, year)) return bad();
        // Two digits cover 1970 to 2069: 69 means 2069 and 70 means 1970. Writer::write_time
        // accepts the same range, so the two must change together.
        year += year < 70 ? 2000 : 1900;
        at = 2;
    } else {
        if (!number(0, 4, year)) return bad();
        at = 4;
    }
    if (!number(at, 2, month) || !number(at + 2, 2, day) || !number(at + 4, 2, hour) || !number(at + 6, 2, minute) ||
        !number(at + 8, 2, second)) {
        return bad();
    }
    Time time;
    time.kind = utc ? TimeKind::Utc : TimeKind::Generalized;
    DateTime& t = time.value;
    t.year = static_cast<std::int32_t>(year);
    t.month = static_cast<std::uint8_t>(month);
    t.day = static_cast<std::uint8_t>(day);
    t.hour = static_cast<std::uint8_t>(hour);
    t.minute = static_cast<std::uint8_t>(minute);
    t.second = static_cast<std::uint8_t>(second);
    // Fifteen characters are fourteen digits and the 'Z', hence no fraction.
    if (!utc && text.size() != 15) {
        // A fraction: '.', at least one digit, then the final 'Z'.
        if (text[14] != '.' || text.size() < 17) return bad();
        const std::string_view fraction = text.substr(15, text.size() - 16);
        std::uint32_t nanos = 0;
        for (std::size_t i = 0; i < fraction.size(); ++i) {
            if (fraction[i] < '0' || fraction[i] > '9') return bad();
            // Digits after the ninth must still be digits, but they do not count toward the value,
            // which also keeps nanos within 32 bits.
            if (i < 9) nanos = nanos * 10 + static_cast<std::uint32_t>(fraction[i] - '0');
        }
        // Scales short fractions to nanoseconds: ".25" is read as 25 and becomes 250000000.
        for (std::size_t i = fraction.size(); i < 9; ++i) nanos *= 10;
        t.nanosecond = nanos;
        // Keeps how many digits were written, capped at 255 to fit the field.
        t.fraction_digits = static_cast<std::uint8_t>(std::min<std::size_t>(fraction.size(), 255));
    }
    // Digits alone do not make a date: February 30 gets this far and is refused here.
    if (!valid_date_time(t)) {
        return tl::unexpected(Error::make(ErrorKind::BadValue, tag.name() + " \"" + std::string(text.substr(0, 32)) +
                                                                   "\" is not a valid date and time"));
    }
    return time;
}

// Gives Writer::write_time the same check that parsing uses.
bool detail::is_valid_date_time(const DateTime& t) noexcept { return valid_date_time(t); }

}  // namespace codec::der
