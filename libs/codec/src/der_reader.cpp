/*
 * Reads DER elements from a byte view and checks them strictly. Every read goes through parse_at,
 * which decodes one header and bounds the content; the typed readers then apply the rules of their
 * type and move the position only when all checks have passed, so after a failure the caller can
 * try the same element again. Entering a constructed element yields a child Reader over its
 * content, with its own position, a base that keeps error offsets relative to the outer input, and
 * one level less of depth budget. validate uses the same pieces to check a whole tree of elements.
 */
#include <algorithm>
#include <vector>

#include "codec/der.hpp"
#include "der_detail.hpp"

namespace codec::der {

using detail::error_at;

Reader::Reader(ByteView input, ReaderOptions options) noexcept
    : m_input(input), m_depth_left(options.max_depth) {}

// Makes a child reader: `base` is the offset of its first byte in the outer input, which is added
// to positions so that errors at any depth point into the same input.
Reader::Reader(ByteView input, std::size_t base, std::size_t depth_left) noexcept
    : m_input(input), m_base(base), m_depth_left(depth_left) {}

// Decodes the header at `pos` and makes sure the content fits, without moving the reader or
// judging the content. Errors carry the offset of the element's first byte, even when the fault
// lies further on in the header.
tl::expected<Tlv, Error> Reader::parse_at(std::size_t pos) const {
    const std::size_t start = pos;
    const std::size_t offset = m_base + start;
    const std::size_t size = m_input.size();
    if (pos >= size) return tl::unexpected(error_at(ErrorKind::Truncated, "no element: end of data", offset));

    const std::uint8_t first = m_input[pos++];
    Tag tag;
    // The top two bits are the class, 0x20 marks a constructed element and the low five bits are
    // the number: 0x30 is universal, constructed, 16 (SEQUENCE), and 0xA0 is context-specific,
    // constructed, 0.
    tag.tag_class = static_cast<TagClass>(first >> 6);
    tag.form = (first & 0x20) != 0 ? Form::Constructed : Form::Primitive;
    tag.number = first & 0x1F;
    if (tag.number == 0x1F) {
        // High tag number: base-128 octets, the first not 0x80, the value not below 31.
        std::uint32_t number = 0;
        int count = 0;
        for (;;) {
            if (pos >= size) return tl::unexpected(error_at(ErrorKind::Truncated, "identifier runs past the end", offset));
            const std::uint8_t b = m_input[pos++];
            if (count == 0 && b == 0x80) {
                return tl::unexpected(error_at(ErrorKind::BadTag, "tag number has leading zero octets", offset));
            }
            // Five groups carry 35 bits; tag numbers are kept to 32.
            if (++count > 5 || (count == 5 && number > 0x1FFFFFF)) {
                return tl::unexpected(error_at(ErrorKind::BadTag, "tag number too large", offset));
            }
            // Seven bits per octet, highest group first: 81 00 gives 1, then 1 << 7 = 128. The
            // limit was tested before this shift, so no bits are lost.
            number = (number << 7) | (b & 0x7F);
            if ((b & 0x80) == 0) break;
        }
        // Numbers up to 30 have a one-octet form, and DER allows one encoding only, so 1F 1E is
        // refused.
        if (number < 31) {
            return tl::unexpected(error_at(ErrorKind::BadTag, "tag number below 31 in the long form", offset));
        }
        tag.number = number;
    }

    if (pos >= size) return tl::unexpected(error_at(ErrorKind::Truncated, "length runs past the end", offset));
    const std::uint8_t l0 = m_input[pos++];
    std::size_t length = l0;
    if (l0 == 0x80) {
        return tl::unexpected(error_at(ErrorKind::IndefiniteLength, "indefinite length is not allowed in DER", offset));
    }
    if (l0 > 0x80) {
        const std::size_t count = l0 & 0x7F;
        if (l0 == 0xFF) return tl::unexpected(error_at(ErrorKind::BadLength, "reserved length octet FF", offset));
        if (count > sizeof(std::size_t)) {
            return tl::unexpected(
                error_at(ErrorKind::BadLength, "length of " + std::to_string(count) + " octets is too large", offset));
        }
        // `pos` never exceeds `size`, so the subtraction cannot wrap. This check must come before
        // the length octets are read.
        if (size - pos < count) return tl::unexpected(error_at(ErrorKind::Truncated, "length runs past the end", offset));
        if (m_input[pos] == 0) {
            return tl::unexpected(error_at(ErrorKind::NonMinimalLength, "length has leading zero octets", offset));
        }
        length = 0;
        // Big-endian: 82 01 00 gives 256. The earlier limit on `count` keeps the value within
        // std::size_t.
        for (std::size_t i = 0; i < count; ++i) length = (length << 8) | m_input[pos++];
        // Catches 81 7F, which should be the single octet 7F; 81 80 is the smallest long form
        // accepted.
        if (length < 0x80) {
            return tl::unexpected(error_at(ErrorKind::NonMinimalLength,
                                           "long-form length " + std::to_string(length) + " fits the short form", offset));
        }
    }
    // Compared with what remains rather than by adding `length` to `pos`, since a huge length
    // could overflow the sum and seem to fit.
    if (length > size - pos) {
        return tl::unexpected(error_at(ErrorKind::Truncated,
                                       tag.name() + " of " + std::to_string(length) + " content bytes runs past the end (" +
                                           std::to_string(size - pos) + " remain)",
                                       offset));
    }
    Tlv tlv;
    tlv.tag = tag;
    // Both are views into the input, not copies, so the element is usable only while the input's
    // bytes live. `encoded` runs from the tag to the end of the content.
    tlv.encoded = m_input.subspan(start, pos - start + length);
    tlv.content = m_input.subspan(pos, length);
    tlv.offset = offset;
    return tlv;
}

// Gives nothing both at the end of the data and for a malformed element; a caller that must tell
// them apart has to check at_end or read the element.
std::optional<Tag> Reader::peek_tag() const noexcept {
    if (at_end()) return std::nullopt;
    auto tlv = parse_at(m_pos);
    if (!tlv) return std::nullopt;
    return tlv->tag;
}

tl::expected<Tlv, Error> Reader::read_tlv() {
    auto tlv = parse_at(m_pos);
    if (tlv) m_pos += tlv->encoded.size();
    return tlv;
}

// Lets the typed readers inspect an element before they consume it: each moves the position itself
// once the content has passed.
tl::expected<Tlv, Error> Reader::peek_expect(Tag tag) const {
    if (at_end()) {
        return tl::unexpected(error_at(ErrorKind::Truncated, "expected " + tag.name() + ", found end of data", offset()));
    }
    auto tlv = parse_at(m_pos);
    if (!tlv) return tlv;
    if (tlv->tag != tag) {
        return tl::unexpected(
            error_at(ErrorKind::UnexpectedTag, "expected " + tag.name() + ", found " + tlv->tag.name(), tlv->offset));
    }
    return tlv;
}

tl::expected<Tlv, Error> Reader::expect(Tag tag) {
    auto tlv = peek_expect(tag);
    if (tlv) m_pos += tlv->encoded.size();
    return tlv;
}

// Absent means the end of the data or a different tag, and leaves the position alone. A malformed
// element is an error, not an absence, even though its tag might not have matched.
tl::expected<std::optional<Tlv>, Error> Reader::read_optional(Tag tag) {
    if (at_end()) return std::optional<Tlv>{};
    auto tlv = parse_at(m_pos);
    if (!tlv) return tl::unexpected(std::move(tlv.error()));
    if (tlv->tag != tag) return std::optional<Tlv>{};
    m_pos += tlv->encoded.size();
    return std::optional<Tlv>{*tlv};
}

tl::expected<Reader, Error> Reader::enter_tlv(const Tlv& tlv) const {
    if (m_depth_left == 0) {
        return tl::unexpected(error_at(ErrorKind::TooDeep, "nesting deeper than the depth budget", tlv.offset));
    }
    // Tag and length octets together. For 30 03 02 01 05 at offset 10 this is 5 - 3 = 2, so the
    // child starts at offset 12.
    const std::size_t header = tlv.encoded.size() - tlv.content.size();
    return Reader(tlv.content, tlv.offset + header, m_depth_left - 1);
}

// The parent moves past the whole element at once, whatever is later read from the child. Bytes
// left unread in the child go unnoticed unless the caller calls expect_end on it.
tl::expected<Reader, Error> Reader::enter(Tag tag) {
    auto tlv = peek_expect(tag);
    if (!tlv) return tl::unexpected(std::move(tlv.error()));
    auto child = enter_tlv(*tlv);
    if (child) m_pos += tlv->encoded.size();
    return child;
}

tl::expected<void, Error> Reader::expect_end() const {
    if (at_end()) return {};
    return tl::unexpected(error_at(ErrorKind::TrailingData,
                                   std::to_string(remaining()) + " unexpected bytes after the last field", offset()));
}

namespace {

tl::expected<void, Error> check_integer(const Tlv& tlv) {
    const ByteView c = tlv.content;
    if (c.empty()) return tl::unexpected(error_at(ErrorKind::BadValue, "INTEGER has no content", tlv.offset));
    // A first octet that merely repeats the sign of the next is redundant: 00 7F and FF 80 are
    // refused, while 00 80 (128) and FF 7F (-129) need theirs.
    if (c.size() > 1 && ((c[0] == 0x00 && (c[1] & 0x80) == 0) || (c[0] == 0xFF && (c[1] & 0x80) != 0))) {
        return tl::unexpected(
            error_at(ErrorKind::NonMinimalInteger, "INTEGER has a redundant leading octet", tlv.offset));
    }
    return {};
}

template <class F>
auto with_offset(F&& f, std::size_t offset) -> decltype(f()) {
    auto result = f();
    // The value helpers see only the content, not where it lies, so an error without an offset
    // gets the element's; one already set is kept.
    if (!result && !result.error().offset) result.error().offset = offset;
    return result;
}

}  // namespace

namespace {

// The content rules of the universal type of `tlv`.
tl::expected<void, Error> check_content(const Tlv& tlv) {
    // Application, context-specific and private tags do not reveal the type of their content, so
    // there is no rule to apply.
    if (tlv.tag.tag_class != TagClass::Universal) return {};
    const std::uint32_t n = tlv.tag.number;
    if (n == 0) return tl::unexpected(error_at(ErrorKind::BadTag, "end-of-contents tag in DER", tlv.offset));
    const bool must_construct = n == 16 || n == 17;
    const bool known_primitive = (n >= 1 && n <= 6) || n == 9 || n == 10 || n == 12 || n == 13 || (n >= 18 && n <= 30);
    if (must_construct && !tlv.tag.constructed()) {
        return tl::unexpected(error_at(ErrorKind::BadTag, tlv.tag.name() + " must be constructed", tlv.offset));
    }
    if (known_primitive && tlv.tag.constructed()) {
        return tl::unexpected(error_at(ErrorKind::BadTag, tlv.tag.name() + " must be primitive in DER", tlv.offset));
    }
    // The children of a constructed element are checked one by one as validate reaches them.
    if (tlv.tag.constructed()) return {};
    // Re-read the element alone through the typed reader of its type; offsets are then relative to it.
    Reader one(tlv.encoded, ReaderOptions{0});
    // Drops the decoded value, as only success matters here, and shifts an error's relative offset
    // to the outer input.
    auto done = [&](auto&& result) -> tl::expected<void, Error> {
        if (result) return {};
        Error error = std::move(result.error());
        error.offset = tlv.offset + error.offset.value_or(0);
        return tl::unexpected(std::move(error));
    };
    switch (n) {
        case 1: return done(one.read_boolean());
        case 2: return done(one.read_integer());
        // ENUMERATED follows the content rules of INTEGER, so only the tag differs.
        case 10: return done(one.read_integer(tlv.tag));
        case 3: return done(one.read_bit_string());
        case 5: return done(one.read_null());
        case 6: return done(one.read_oid());
        case 12: case 19: case 20: case 22: case 28: case 30: return done(one.read_string(tlv.tag));
        case 23: case 24: return done(one.read_time());
        // Types without a case, such as OCTET STRING, have no content check here.
        default: return {};
    }
}

}  // namespace

// As in the other typed readers that take a tag, `tag` is what must stand in the input while the
// content rules stay those of the type, which serves implicitly tagged fields.
tl::expected<bool, Error> Reader::read_boolean(Tag tag) {
    auto tlv = peek_expect(tag);
    if (!tlv) return tl::unexpected(std::move(tlv.error()));
    const ByteView c = tlv->content;
    if (c.size() != 1 || (c[0] != 0x00 && c[0] != 0xFF)) {
        return tl::unexpected(error_at(ErrorKind::BadValue, "BOOLEAN must be one octet 00 or FF", tlv->offset));
    }
    m_pos += tlv->encoded.size();
    return c[0] == 0xFF;
}

// Returns the content octets as they stand: big-endian two's complement, with a leading 00 where a
// positive value needs one.
tl::expected<ByteView, Error> Reader::read_integer(Tag tag) {
    auto tlv = peek_expect(tag);
    if (!tlv) return tl::unexpected(std::move(tlv.error()));
    if (auto ok = check_integer(*tlv); !ok) return tl::unexpected(std::move(ok.error()));
    m_pos += tlv->encoded.size();
    return tlv->content;
}

tl::expected<ByteView, Error> Reader::read_unsigned_integer(Tag tag) {
    const std::size_t at = offset();
    // read_integer moves past the element before the sign is looked at, so the old position is put
    // back if the value turns out to have no unsigned magnitude.
    const std::size_t saved = m_pos;
    auto content = read_integer(tag);
    if (!content) return content;
    auto magnitude = with_offset([&] { return integer_unsigned_magnitude(*content); }, at);
    if (!magnitude) m_pos = saved;
    return magnitude;
}

tl::expected<std::int64_t, Error> Reader::read_int64(Tag tag) {
    const std::size_t at = offset();
    // Kept for the same reason: an INTEGER that is well formed but does not convert must still be
    // there to read again.
    const std::size_t saved = m_pos;
    auto content = read_integer(tag);
    if (!content) return tl::unexpected(std::move(content.error()));
    auto value = with_offset([&] { return integer_to_int64(*content); }, at);
    if (!value) m_pos = saved;
    return value;
}

tl::expected<BitStringView, Error> Reader::read_bit_string(Tag tag) {
    auto tlv = peek_expect(tag);
    if (!tlv) return tl::unexpected(std::move(tlv.error()));
    const ByteView c = tlv->content;
    if (c.empty()) return tl::unexpected(error_at(ErrorKind::BadValue, "BIT STRING has no unused-bits octet", tlv->offset));
    const std::uint8_t unused = c[0];
    if (unused > 7) {
        return tl::unexpected(error_at(ErrorKind::BadValue, "BIT STRING unused-bits count above 7", tlv->offset));
    }
    // Must precede the next check: with one octet, c.back() would be the unused-bits count itself
    // and not data.
    if (c.size() == 1 && unused != 0) {
        return tl::unexpected(error_at(ErrorKind::BadValue, "empty BIT STRING with unused bits", tlv->offset));
    }
    // With 3 unused bits the mask is 0x07: content 03 A8 passes and holds the five bits 10101,
    // while 03 A9 is refused.
    if (unused != 0 && (c.back() & ((1u << unused) - 1)) != 0) {
        return tl::unexpected(error_at(ErrorKind::BadValue, "BIT STRING unused bits are not zero", tlv->offset));
    }
    m_pos += tlv->encoded.size();
    return BitStringView{c.subspan(1), unused};
}

// Any bytes are valid content, so the element can be consumed without a look inside.
tl::expected<ByteView, Error> Reader::read_octet_string(Tag tag) {
    auto tlv = expect(tag);
    if (!tlv) return tl::unexpected(std::move(tlv.error()));
    return tlv->content;
}

tl::expected<void, Error> Reader::read_null(Tag tag) {
    auto tlv = peek_expect(tag);
    if (!tlv) return tl::unexpected(std::move(tlv.error()));
    if (!tlv->content.empty()) return tl::unexpected(error_at(ErrorKind::BadValue, "NULL has content", tlv->offset));
    m_pos += tlv->encoded.size();
    return {};
}

tl::expected<Oid, Error> Reader::read_oid(Tag tag) {
    auto tlv = peek_expect(tag);
    if (!tlv) return tl::unexpected(std::move(tlv.error()));
    auto oid = with_offset([&] { return Oid::from_content(tlv->content); }, tlv->offset);
    if (oid) m_pos += tlv->encoded.size();
    return oid;
}

tl::expected<std::string, Error> Reader::read_string(Tag tag) {
    auto tlv = peek_expect(tag);
    if (!tlv) return tl::unexpected(std::move(tlv.error()));
    // The tag does double duty: it must match the element, and it tells string_to_utf8 which
    // string type's rules to decode by.
    auto text = with_offset([&] { return string_to_utf8(tag, tlv->content); }, tlv->offset);
    if (text) m_pos += tlv->encoded.size();
    return text;
}

tl::expected<Time, Error> Reader::read_time() {
    const auto tag = peek_tag();
    // An empty `tag` differs from both time tags, so this branch also takes the end of data and
    // malformed elements. It sorts the three cases out to give each its own error, parsing again
    // to recover the one peek_tag dropped.
    if (tag != tags::UtcTime && tag != tags::GeneralizedTime) {
        if (at_end()) {
            return tl::unexpected(error_at(ErrorKind::Truncated, "expected UTCTime or GeneralizedTime, found end of data",
                                           offset()));
        }
        auto tlv = parse_at(m_pos);
        if (!tlv) return tl::unexpected(std::move(tlv.error()));
        return tl::unexpected(error_at(ErrorKind::UnexpectedTag,
                                       "expected UTCTime or GeneralizedTime, found " + tlv->tag.name(), tlv->offset));
    }
    auto tlv = peek_expect(*tag);
    if (!tlv) return tl::unexpected(std::move(tlv.error()));
    auto time = with_offset([&] { return detail::parse_time(tlv->tag, tlv->content); }, tlv->offset);
    if (time) m_pos += tlv->encoded.size();
    return time;
}

// Checks the outer header and, on request, that nothing follows it; the content is not examined.
// validate does that.
tl::expected<Tlv, Error> read_single(ByteView input, TrailingData trailing) {
    Reader reader(input);
    auto tlv = reader.read_tlv();
    if (!tlv) return tlv;
    if (trailing == TrailingData::Refuse && !reader.at_end()) {
        return tl::unexpected(error_at(ErrorKind::TrailingData,
                                       std::to_string(reader.remaining()) + " bytes after the element", reader.offset()));
    }
    return tlv;
}

// Walks the element and everything nested in constructed ones, in input order, and stops at the
// first fault. With max_depth 1, a SEQUENCE of primitives passes, but a SEQUENCE inside it is
// TooDeep.
tl::expected<void, Error> validate(ByteView input, ReaderOptions options, TrailingData trailing) {
    Reader top(input, options);
    auto first = top.read_tlv();
    if (!first) return tl::unexpected(std::move(first.error()));
    if (trailing == TrailingData::Refuse) {
        if (auto end = top.expect_end(); !end) {
            return tl::unexpected(error_at(ErrorKind::TrailingData,
                                           std::to_string(top.remaining()) + " bytes after the element", top.offset()));
        }
    }
    // An explicit stack: the input decides how deep the walk goes, so no recursion here.
    std::vector<Reader> stack;
    // Checks one element and, if it is constructed, pushes a reader over its content, so that its
    // children are handled before its next sibling.
    auto visit = [&](Reader& parent, const Tlv& tlv) -> tl::expected<void, Error> {
        if (auto ok = check_content(tlv); !ok) return ok;
        if (!tlv.tag.constructed()) return {};
        auto child = parent.enter_tlv(tlv);
        if (!child) return tl::unexpected(std::move(child.error()));
        stack.push_back(std::move(*child));
        return {};
    };
    if (auto ok = visit(top, *first); !ok) return ok;
    while (!stack.empty()) {
        // An empty constructed element gets here straight away; its reader is dropped and the walk
        // goes on in its parent.
        if (stack.back().at_end()) {
            stack.pop_back();
            continue;
        }
        // Moves the reader on the stack itself, so once the children are done the loop resumes
        // after this element.
        auto tlv = stack.back().read_tlv();
        if (!tlv) return tl::unexpected(std::move(tlv.error()));
        // A copy, because visit pushes onto the stack and may move its elements, which would leave
        // a reference to the top dangling. The copy carries the depth budget that enter_tlv needs.
        Reader parent = stack.back();
        if (auto ok = visit(parent, *tlv); !ok) return ok;
    }
    return {};
}

}  // namespace codec::der
