/*
 * Builds DER by appending elements to one buffer, m_out. The methods for single values check their
 * argument, bring it into its shortest form and write tag, length and content. For nested
 * elements, begin() writes the tag and records where the content starts, and end() or end_set_of()
 * inserts the length once the content is known, innermost element first. The first failure is kept
 * in m_error while later calls carry on, so callers can write a whole structure and look for an
 * error once, at finish() or finish_secure().
 */
#include <algorithm>
#include <cstdio>

#include "codec/der.hpp"
#include "codec/utf8.hpp"
#include "der_detail.hpp"

namespace codec::der {

// Later failures are often consequences of the first, so only the first is kept.
void Writer::fail(std::string message) {
    if (!m_error) m_error = Error::make(ErrorKind::InvalidArgument, std::move(message));
}

void Writer::write_tlv(Tag tag, ByteView content) {
    detail::put_tag(m_out, tag);
    detail::put_length(m_out, content.size());
    m_out.insert(m_out.end(), content.begin(), content.end());
}

// The octets are not checked here. Inside a set closed with end_set_of() they must form complete
// elements, because close() parses them again.
void Writer::write_raw(ByteView encoded) { m_out.insert(m_out.end(), encoded.begin(), encoded.end()); }

void Writer::write_boolean(bool value, Tag tag) {
    // DER allows just FF for true.
    const std::uint8_t octet = value ? 0xFF : 0x00;
    write_tlv(tag, ByteView(&octet, 1));
}

void Writer::write_integer(ByteView twos_complement, Tag tag) {
    // Empty input counts as zero, since an INTEGER needs at least one content octet.
    if (twos_complement.empty()) {
        const std::uint8_t zero = 0;
        write_tlv(tag, ByteView(&zero, 1));
        return;
    }
    std::size_t skip = 0;
    while (skip + 1 < twos_complement.size()) {
        const std::uint8_t a = twos_complement[skip], b = twos_complement[skip + 1];
        // A leading octet is redundant when it only repeats the sign bit of the next one. 00 7F
        // shrinks to 7F and FF 80 to 80, but 00 80 stays, since 80 alone would be negative.
        if (!((a == 0x00 && (b & 0x80) == 0) || (a == 0xFF && (b & 0x80) != 0))) break;
        ++skip;
    }
    write_tlv(tag, twos_complement.subspan(skip));
}

void Writer::write_unsigned_integer(ByteView magnitude, Tag tag) {
    std::size_t skip = 0;
    while (skip < magnitude.size() && magnitude[skip] == 0) ++skip;
    const ByteView digits = magnitude.subspan(skip);
    // The 00 octet keeps a high first bit from reading as a sign: 80 is written as 00 80. For an
    // empty or all-zero magnitude it is the whole content.
    const bool sign_octet = digits.empty() || (digits[0] & 0x80) != 0;
    detail::put_tag(m_out, tag);
    detail::put_length(m_out, digits.size() + (sign_octet ? 1 : 0));
    if (sign_octet) m_out.push_back(0x00);
    m_out.insert(m_out.end(), digits.begin(), digits.end());
}

void Writer::write_int64(std::int64_t value, Tag tag) {
    std::uint8_t bytes[8];
    auto v = static_cast<std::uint64_t>(value);
    // Fills the octets from the last to the first, giving big-endian order. write_integer then
    // drops the surplus, so 128 ends up as 00 80.
    for (int i = 7; i >= 0; --i, v >>= 8) bytes[i] = static_cast<std::uint8_t>(v & 0xFF);
    write_integer(ByteView(bytes, 8), tag);
}

// The checks come before any output, so a refused value leaves m_out untouched.
void Writer::write_bit_string(ByteView bytes, std::uint8_t unused_bits, Tag tag) {
    if (unused_bits > 7) return fail("BIT STRING unused-bits count above 7");
    if (bytes.empty() && unused_bits != 0) return fail("empty BIT STRING with unused bits");
    // The unused bits are the lowest ones of the last octet. With 3 of them the mask is 07, and
    // DER requires those bits to be zero.
    if (unused_bits != 0 && (bytes.back() & ((1u << unused_bits) - 1)) != 0) {
        return fail("BIT STRING unused bits are not zero");
    }
    detail::put_tag(m_out, tag);
    // The extra octet is the unused-bits count that leads the content. An empty string is thus
    // written as the single octet 00.
    detail::put_length(m_out, bytes.size() + 1);
    m_out.push_back(unused_bits);
    m_out.insert(m_out.end(), bytes.begin(), bytes.end());
}

void Writer::write_octet_string(ByteView bytes, Tag tag) { write_tlv(tag, bytes); }

void Writer::write_null(Tag tag) { write_tlv(tag, {}); }

void Writer::write_oid(const Oid& oid, Tag tag) {
    if (oid.empty()) return fail("empty OBJECT IDENTIFIER");
    write_tlv(tag, oid.content());
}

void Writer::write_oid(std::string_view dotted, Tag tag) {
    auto oid = Oid::from_text(dotted);
    // The parse error becomes the writer's own error, and nothing is written.
    if (!oid) return fail(oid.error().message);
    write_tlv(tag, oid->content());
}

// Decodes the text first, so that invalid UTF-8 is refused for each type, and then checks that the
// characters fit the type of the tag.
void Writer::write_string(Tag tag, std::string_view utf8) {
    std::vector<std::uint32_t> code_points;
    code_points.reserve(utf8.size());
    for (std::size_t pos = 0; pos < utf8.size();) {
        const auto step = decode_utf8(utf8, pos);
        if (!step.valid) return fail(tag.name() + " text is not valid UTF-8");
        code_points.push_back(static_cast<std::uint32_t>(step.code_point));
        pos += step.length;
    }
    const auto* raw = reinterpret_cast<const std::uint8_t*>(utf8.data());
    if (tag == tags::Utf8String) return write_tlv(tag, ByteView(raw, utf8.size()));
    if (tag == tags::PrintableString || tag == tags::Ia5String) {
        for (const auto cp : code_points) {
            // The limit of 80 hexadecimal has to be tested first: the character check takes one
            // octet, and U+0141 would be cut to 41, the letter A.
            const bool ok = tag == tags::PrintableString ? cp < 0x80 && detail::is_printable_string_char(cp) : cp < 0x80;
            if (!ok) return fail(tag.name() + " cannot hold the given text");
        }
        return write_tlv(tag, ByteView(raw, utf8.size()));
    }
    Bytes content;
    if (tag == tags::T61String) {
        for (const auto cp : code_points) {
            // One octet per character, the reverse of how string_to_utf8 reads this type.
            if (cp > 0xFF) return fail(tag.name() + " cannot hold the given text");
            content.push_back(static_cast<std::uint8_t>(cp));
        }
    } else if (tag == tags::BmpString || tag == tags::UniversalString) {
        const bool bmp = tag == tags::BmpString;
        for (const auto cp : code_points) {
            // No surrogate pairs are written, in keeping with string_to_utf8, which refuses them.
            if (bmp && cp > 0xFFFF) return fail(tag.name() + " cannot hold characters outside the BMP");
            if (!bmp) {
                content.push_back(static_cast<std::uint8_t>(cp >> 24));
                content.push_back(static_cast<std::uint8_t>(cp >> 16));
            }
            content.push_back(static_cast<std::uint8_t>(cp >> 8));
            content.push_back(static_cast<std::uint8_t>(cp));
        }
    } else {
        return fail(tag.name() + " is not a character string type");
    }
    write_tlv(tag, content);
}

// UTCTime has no room for a fraction, so nanoseconds are not written for that kind.
void Writer::write_time(TimeKind kind, const DateTime& value) {
    if (!detail::is_valid_date_time(value) || value.nanosecond > 999'999'999) return fail("invalid date or time");
    char text[32];
    int n;
    if (kind == TimeKind::Utc) {
        // The two-digit year reads back as 20YY below 70 and 19YY from 70 on.
        if (value.year < 1970 || value.year > 2069) return fail("UTCTime cannot carry the year " + std::to_string(value.year));
        n = std::snprintf(text, sizeof text, "%02d%02u%02u%02u%02u%02uZ", value.year % 100, value.month, value.day,
                          value.hour, value.minute, value.second);
    } else {
        // The format has four year digits, so other years cannot be written.
        if (value.year < 0 || value.year > 9999) {
            return fail("GeneralizedTime cannot carry the year " + std::to_string(value.year));
        }
        n = std::snprintf(text, sizeof text, "%04d%02u%02u%02u%02u%02u", value.year, value.month, value.day, value.hour,
                          value.minute, value.second);
        if (value.nanosecond != 0) {
            // DER: a fraction without trailing zeros, and none at all when it is zero.
            char fraction[16];
            std::snprintf(fraction, sizeof fraction, ".%09u", value.nanosecond);
            // Starts after the point and nine digits. The value is not zero, so the loop stops at
            // a digit before it reaches the point: ".500000000" becomes ".5".
            std::size_t len = 10;
            while (fraction[len - 1] == '0') --len;
            fraction[len] = '\0';
            n += std::snprintf(text + n, sizeof text - static_cast<std::size_t>(n), "%s", fraction);
        }
        n += std::snprintf(text + n, sizeof text - static_cast<std::size_t>(n), "Z");
    }
    const Tag tag = kind == TimeKind::Utc ? tags::UtcTime : tags::GeneralizedTime;
    write_tlv(tag, ByteView(reinterpret_cast<const std::uint8_t*>(text), static_cast<std::size_t>(n)));
}

// Leaves out the length, which is not known yet. The returned mark must be handed back to end() or
// end_set_of().
Writer::Mark Writer::begin(Tag tag) {
    // The element is opened even after this failure, so the matching end still finds its entry.
    if (!tag.constructed()) fail("begin() needs a constructed tag, got " + tag.name());
    const std::size_t position = m_out.size();
    detail::put_tag(m_out, tag);
    m_open.push_back(position);
    m_content_start.push_back(m_out.size());
    return Mark{position, m_open.size()};
}

void Writer::end(Mark mark) { close(mark, false); }

void Writer::end_set_of(Mark mark) { close(mark, true); }

void Writer::close(Mark mark, bool sort_members) {
    // Only the innermost open element can be closed. A stale mark, or that of an outer element, is
    // recorded as a failure and leaves the stacks as they are.
    if (m_open.empty() || m_open.back() != mark.position || m_open.size() != mark.depth) {
        fail("constructed elements closed out of order");
        return;
    }
    const std::size_t content_start = m_content_start.back();
    m_open.pop_back();
    m_content_start.pop_back();
    const std::size_t length = m_out.size() - content_start;

    if (sort_members && length > 0) {
        // Members are our own encodings, so they parse; sort them by their bytes (a prefix first).
        SecureBytes content(m_out.begin() + static_cast<std::ptrdiff_t>(content_start), m_out.end());
        Reader reader(ByteView(content.data(), content.size()), ReaderOptions{0});
        std::vector<ByteView> members;
        while (!reader.at_end()) {
            auto tlv = reader.read_tlv();
            if (!tlv) {
                fail("SET OF member is not one DER element: " + tlv.error().message);
                // The element is left without its length, but the recorded error keeps finish()
                // from handing out the buffer.
                return;
            }
            members.push_back(tlv->encoded);
        }
        // DER orders the members of a SET OF by their encodings, so the result does not depend on
        // the order of writing.
        std::stable_sort(members.begin(), members.end(), [](ByteView a, ByteView b) {
            return std::lexicographical_compare(a.begin(), a.end(), b.begin(), b.end());
        });
        // The members are views into the copy, so m_out can be cut back and refilled. They cover
        // the content completely, so length still holds.
        m_out.resize(content_start);
        for (const ByteView member : members) m_out.insert(m_out.end(), member.begin(), member.end());
    }

    // Room for the longest length: one leading octet and one for each octet of a size_t.
    std::uint8_t header[1 + sizeof(std::size_t)];
    std::size_t header_size = 0;
    // Gives put_length the push_back it needs while writing to the small array instead of a
    // container.
    struct Sink {
        std::uint8_t* data;
        std::size_t& size;
        void push_back(std::uint8_t b) { data[size++] = b; }
    } sink{header, header_size};
    detail::put_length(sink, length);
    // Moves the content up to make room for the length. Elements still open start before this
    // point, so their recorded positions stay valid.
    m_out.insert(m_out.begin() + static_cast<std::ptrdiff_t>(content_start), header, header + header_size);
}

// Copies the result into an ordinary buffer. Use finish_secure() to keep it in SecureBytes.
tl::expected<Bytes, Error> Writer::finish() {
    auto secure = finish_secure();
    if (!secure) return tl::unexpected(std::move(secure.error()));
    return Bytes(secure->begin(), secure->end());
}

tl::expected<SecureBytes, Error> Writer::finish_secure() {
    if (m_error) return tl::unexpected(*m_error);
    if (!m_open.empty()) {
        return tl::unexpected(Error::make(ErrorKind::InvalidArgument,
                                          std::to_string(m_open.size()) + " constructed elements left open"));
    }
    // Hands over the buffer itself, so this is the last call on a writer that succeeded.
    return std::move(m_out);
}

}  // namespace codec::der
