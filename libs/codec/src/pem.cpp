/*
 * Encodes bytes as a PEM block and reads blocks back out of text that may hold other lines around
 * them. Decoding looks for a line that starts with the BEGIN prefix, checks both boundary labels,
 * joins the body lines and hands them to the base64 decoder in one piece. The first-block,
 * expected-label and visitor entry points share one block reader, which also tells where the block
 * ended so that a scan can resume there. Error offsets, where given, count from the start of the
 * whole input text.
 */
#include "codec/pem.hpp"

#include <functional>
#include <vector>

#include "codec/base64.hpp"

namespace codec {
namespace {

constexpr std::string_view kBeginPrefix = "-----BEGIN ";
constexpr std::string_view kEndPrefix = "-----END ";
constexpr std::string_view kDashes = "-----";
constexpr std::size_t kLineWidth = 64;

// Holds a view into the input, so it must not outlive that text.
struct Line {
    std::string_view text;  // without its line ending and trailing blanks
    std::size_t offset;     // of its first character in the whole text
    bool terminated;        // followed by LF (false for the last line of the text)
};

// The line starting at `pos`; RFC 7468 lets a line end in LF or CR LF and carry trailing blanks.
Line line_at(std::string_view text, std::size_t pos) {
    // `pos` may be at most text.size(), since substr throws beyond it.
    const std::size_t lf = text.find('\n', pos);
    const std::size_t end = lf == std::string_view::npos ? text.size() : lf;
    std::string_view line = text.substr(pos, end - pos);
    while (!line.empty() && (line.back() == '\r' || line.back() == ' ' || line.back() == '\t')) {
        line.remove_suffix(1);
    }
    return Line{line, pos, lf != std::string_view::npos};
}

// Returns text.size() when no LF follows, which is what ends the scanning loops: in "ab\ncd", 0
// leads to 3 and 3 leads to 5.
std::size_t next_line(std::string_view text, std::size_t pos) {
    const std::size_t lf = text.find('\n', pos);
    return lf == std::string_view::npos ? text.size() : lf + 1;
}

// The label of a boundary line "<prefix>label-----".
tl::expected<std::string_view, Error> boundary_label(const Line& line, std::string_view prefix) {
    // Trailing blanks are already gone, so "-----BEGIN " alone is shorter than its prefix.
    if (line.text.size() < prefix.size()) {
        return tl::unexpected(
            Error::make(ErrorKind::PemMalformedBoundary, "PEM boundary line without a label", line.offset));
    }
    std::string_view rest = line.text.substr(prefix.size());
    // For "-----BEGIN X-----" the rest is "X-----", and "X" remains once the dashes are removed.
    if (rest.size() < kDashes.size() || rest.substr(rest.size() - kDashes.size()) != kDashes) {
        return tl::unexpected(Error::make(ErrorKind::PemMalformedBoundary,
                                          "PEM boundary line does not end with \"-----\"", line.offset));
    }
    rest.remove_suffix(kDashes.size());
    if (!is_valid_pem_label(rest)) {
        // This offset points at the label's first character, while the two errors above point at
        // the start of the line.
        return tl::unexpected(Error::make(ErrorKind::PemInvalidLabel, "invalid PEM label \"" + std::string(rest) + "\"",
                                          line.offset + prefix.size()));
    }
    return rest;
}

// Where the first BEGIN line at or after `pos` (a line start) starts.
std::size_t find_begin(std::string_view text, std::size_t pos) {
    while (pos < text.size()) {
        // Compared only at line starts, so a BEGIN in the middle of a line is passed over.
        if (text.substr(pos, kBeginPrefix.size()) == kBeginPrefix) return pos;
        pos = next_line(text, pos);
    }
    return std::string_view::npos;
}

}  // namespace

// An empty label is valid, as there is no character to refuse; "-----BEGIN -----" is therefore a
// proper boundary line.
bool is_valid_pem_label(std::string_view label) noexcept {
    // labelchar is printable ASCII except "-"; a single space or hyphen may sit between labelchars.
    auto is_labelchar = [](char c) { return c >= 0x21 && c <= 0x7E && c != '-'; };
    for (std::size_t i = 0; i < label.size(); ++i) {
        const char c = label[i];
        if (is_labelchar(c)) continue;
        // Both neighbours must be labelchars, so "A B" passes while " A", "A " and "A--B" fail.
        if ((c == ' ' || c == '-') && i > 0 && i + 1 < label.size() && is_labelchar(label[i - 1]) &&
            is_labelchar(label[i + 1])) {
            continue;
        }
        return false;
    }
    return true;
}

tl::expected<std::string, Error> pem_encode(std::string_view label, ByteView data, LineEnding line_ending) {
    if (!is_valid_pem_label(label)) {
        return tl::unexpected(Error::make(ErrorKind::PemInvalidLabel, "invalid PEM label \"" + std::string(label) + "\""));
    }
    const std::string_view eol = line_ending == LineEnding::CrLf ? "\r\n" : "\n";
    const std::string body = base64_encode(data);
    std::string out;
    // An upper bound, so the appends below do not reallocate. The END line is counted with the
    // longer BEGIN prefix, and a body of 128 characters with three line ends where two are
    // written.
    out.reserve(2 * (kBeginPrefix.size() + label.size() + kDashes.size() + eol.size()) + body.size() +
                (body.size() / kLineWidth + 1) * eol.size());
    out.append(kBeginPrefix).append(label).append(kDashes).append(eol);
    // append stops at the end of the body, so the last line may be shorter. Empty data writes no
    // body line and END follows BEGIN directly.
    for (std::size_t pos = 0; pos < body.size(); pos += kLineWidth) {
        out.append(body, pos, kLineWidth).append(eol);
    }
    out.append(kEndPrefix).append(label).append(kDashes).append(eol);
    return out;
}

// Reads the block whose BEGIN line starts at `begin`; `after` receives where its END line's line ends.
static tl::expected<PemBlock, Error> decode_block(std::string_view text, std::size_t begin, std::size_t& after) {
    const Line begin_line = line_at(text, begin);
    auto label = boundary_label(begin_line, kBeginPrefix);
    if (!label) return tl::unexpected(std::move(label.error()));

    // The body without line ends, and where each of its lines started in the text (to report offsets).
    std::vector<char, WipingAllocator<char>> body;
    struct Piece {
        std::size_t body_offset;
        std::size_t text_offset;
    };
    std::vector<Piece> pieces;
    bool found_end = false;
    // A BEGIN line without LF is the last line of the text, so the loop is skipped and the missing
    // END is reported.
    std::size_t pos = begin_line.terminated ? next_line(text, begin) : text.size();
    while (pos < text.size()) {
        const Line line = line_at(text, pos);
        // Must come before the general dash check below, which an END line would match as well.
        if (line.text.substr(0, kEndPrefix.size()) == kEndPrefix) {
            auto end_label = boundary_label(line, kEndPrefix);
            if (!end_label) return tl::unexpected(std::move(end_label.error()));
            if (*end_label != *label) {
                return tl::unexpected(Error::make(ErrorKind::PemLabelMismatch,
                                                  "PEM END label \"" + std::string(*end_label) +
                                                      "\" does not match BEGIN label \"" + std::string(*label) + "\"",
                                                  line.offset));
            }
            found_end = true;
            after = next_line(text, pos);
            break;
        }
        // A second BEGIN line is caught here, so a block that lost its END does not swallow the
        // next one.
        if (line.text.substr(0, kDashes.size()) == kDashes) {
            return tl::unexpected(
                Error::make(ErrorKind::PemMalformedBoundary, "unexpected boundary line inside PEM block", line.offset));
        }
        // Recorded before the insert, while body.size() is still the index this line's first
        // character will get.
        pieces.push_back({body.size(), line.offset});
        body.insert(body.end(), line.text.begin(), line.text.end());
        pos = next_line(text, pos);
    }
    if (!found_end) {
        return tl::unexpected(Error::make(ErrorKind::PemMissingEnd,
                                          "no \"-----END " + std::string(*label) + "-----\" line found"));
    }

    PemBlock block{std::string(*label), {}};
    const std::string_view body_text(body.data(), body.size());
    // Sized from the text alone so the decoder has room, then cut to the count it reports.
    block.bytes.resize(base64_decoded_length(body_text));
    auto n = base64_decode_to(body_text, block.bytes);
    if (!n) {
        Error error = std::move(n.error());
        if (error.offset) {
            // Map the offset in the joined body back to the text.
            std::size_t text_offset = *error.offset;
            // Pieces are in ascending order and the last one starting at or before the offset
            // wins. After "-----BEGIN X-----" and LF the body starts at 18, and a second line of
            // 64 characters at 83, so body offset 70 becomes 83 + (70 - 64) = 89.
            for (const Piece& piece : pieces) {
                if (piece.body_offset > *error.offset) break;
                text_offset = piece.text_offset + (*error.offset - piece.body_offset);
            }
            error.offset = text_offset;
        }
        error.message = "PEM body: " + error.message;
        return tl::unexpected(std::move(error));
    }
    block.bytes.resize(*n);
    return block;
}

tl::expected<PemBlock, Error> pem_decode(std::string_view text) {
    const std::size_t begin = find_begin(text, 0);
    if (begin == std::string_view::npos) {
        return tl::unexpected(Error::make(ErrorKind::PemNotFound, "no \"-----BEGIN \" line found"));
    }
    // Required by decode_block but not used: text after the first block is not looked at.
    std::size_t after = 0;
    return decode_block(text, begin, after);
}

// Visits the blocks in text order until `visit` returns false or no BEGIN line is left. Text
// without a block is a success with no visits, unlike in pem_decode. When a malformed block causes
// an error, the blocks before it have already been handed over.
tl::expected<void, Error> pem_decode_each(std::string_view text, const std::function<bool(PemBlock&&)>& visit) {
    std::size_t pos = 0;
    while (true) {
        const std::size_t begin = find_begin(text, pos);
        if (begin == std::string_view::npos) return {};
        // Moves `pos` past the END line, which keeps it on a line start as find_begin requires.
        auto block = decode_block(text, begin, pos);
        if (!block) return tl::unexpected(std::move(block.error()));
        if (!visit(std::move(*block))) return {};
    }
}

tl::expected<SecureBytes, Error> pem_decode_expect(std::string_view text, std::string_view label) {
    auto block = pem_decode(text);
    if (!block) return tl::unexpected(std::move(block.error()));
    // Only the first block is compared; a later one with the wanted label is not searched for.
    if (block->label != label) {
        return tl::unexpected(Error::make(ErrorKind::PemUnexpectedLabel, "expected PEM label \"" + std::string(label) +
                                                                             "\", found \"" + block->label + "\""));
    }
    // A member is not moved out implicitly, so without std::move the bytes would be copied.
    return std::move(block->bytes);
}

}  // namespace codec
