/*
 * Turns codec errors into readable text. Context names are put in front one at a time as an error
 * is passed outwards, and description() joins that path, the message and the optional offset into
 * one line. The kind has its own fixed wording from kind_name and does not appear in the
 * description.
 */
#include "codec/error.hpp"

namespace codec {

// The views point at string literals and stay valid for the whole program. A value outside the
// listed kinds falls through to "unknown".
std::string_view kind_name(ErrorKind kind) {
    switch (kind) {
        case ErrorKind::InvalidCharacter: return "invalid character";
        case ErrorKind::InvalidLength: return "invalid length";
        case ErrorKind::InvalidPadding: return "invalid padding";
        case ErrorKind::NonCanonicalBits: return "non-canonical trailing bits";
        case ErrorKind::PemNotFound: return "no PEM block";
        case ErrorKind::PemMalformedBoundary: return "malformed PEM boundary";
        case ErrorKind::PemInvalidLabel: return "invalid PEM label";
        case ErrorKind::PemMissingEnd: return "missing PEM END line";
        case ErrorKind::PemLabelMismatch: return "PEM label mismatch";
        case ErrorKind::PemUnexpectedLabel: return "unexpected PEM label";
        case ErrorKind::Truncated: return "truncated";
        case ErrorKind::BadTag: return "bad tag";
        case ErrorKind::UnexpectedTag: return "unexpected tag";
        case ErrorKind::IndefiniteLength: return "indefinite length";
        case ErrorKind::BadLength: return "bad length";
        case ErrorKind::NonMinimalLength: return "non-minimal length";
        case ErrorKind::NonMinimalInteger: return "non-minimal integer";
        case ErrorKind::BadValue: return "bad value";
        case ErrorKind::OutOfRange: return "out of range";
        case ErrorKind::TooDeep: return "nesting too deep";
        case ErrorKind::TrailingData: return "trailing data";
        case ErrorKind::InvalidArgument: return "invalid argument";
    }
    return "unknown";
}

// Inserting at the front keeps the outermost name first: in("b") followed by in("a") gives a, b.
Error& Error::in(std::string_view field) & {
    context.insert(context.begin(), std::string(field));
    return *this;
}

// The result refers to the same temporary, so it must be used or moved from before that temporary
// ends.
Error&& Error::in(std::string_view field) && {
    context.insert(context.begin(), std::string(field));
    return std::move(*this);
}

// Context a, b with message "bad" and offset 7 gives "a > b: bad at offset 7".
std::string Error::description() const {
    std::string out;
    for (const auto& field : context) {
        if (!out.empty()) out += " > ";
        out += field;
    }
    if (!out.empty()) out += ": ";
    out += message;
    if (offset) {
        out += " at offset ";
        out += std::to_string(*offset);
    }
    return out;
}

}  // namespace codec
