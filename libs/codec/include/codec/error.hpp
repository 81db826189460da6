#pragma once
// The one error value of every codec. Callers tell failures apart by `kind`, wrap `description()`
// into their own message, and name the record fields they were reading with `in()` / `with_context()`.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <tl/expected.hpp>

namespace codec {

enum class ErrorKind : std::uint8_t {
    // Base64 and hex text
    InvalidCharacter,  // a character outside the alphabet (white space and line breaks included)
    InvalidLength,     // Base64 not a multiple of 4 characters, hex of odd length, output span too small
    InvalidPadding,    // "=" missing, misplaced or in excess
    NonCanonicalBits,  // the unused low bits of the last Base64 character are not zero

    // PEM text
    PemNotFound,           // no "-----BEGIN " line in the text
    PemMalformedBoundary,  // a BEGIN or END line that is not "-----BEGIN label-----" / "-----END label-----"
    PemInvalidLabel,       // a label with characters RFC 7468 does not allow
    PemMissingEnd,         // no END line after the BEGIN line
    PemLabelMismatch,      // the END line names another label than the BEGIN line
    PemUnexpectedLabel,    // a well-formed block whose label is not the one asked for

    // DER
    Truncated,          // an element or its header runs past the end of the input (or of its parent)
    BadTag,             // an identifier octet sequence that is malformed or not minimally encoded
    UnexpectedTag,      // a well-formed element other than the one expected
    IndefiniteLength,   // length octet 0x80 (BER indefinite form), refused under DER
    BadLength,          // reserved length octet 0xFF, or a length too large for this machine
    NonMinimalLength,   // long form where the short form fits, or leading zero length octets
    NonMinimalInteger,  // an INTEGER with a redundant leading 00 or FF octet
    BadValue,           // content that its type does not allow (BOOLEAN not 00/FF, bad OID, bad time, ...)
    OutOfRange,         // a well-formed value too large for the requested C++ type
    TooDeep,            // entering one more nested element than the depth budget allows
    TrailingData,       // content left over where the structure should have ended

    // Writer
    InvalidArgument,  // a value the writer cannot encode (bad OID text, bad unused-bit count, bad string, ...)
};

// A short fixed name of the kind, e.g. "truncated", "non-minimal length".
std::string_view kind_name(ErrorKind kind);

struct Error {
    ErrorKind kind{};
    std::string message;                // what is wrong, without position or field context
    std::optional<std::size_t> offset;  // byte (DER) or character (text) offset of the fault in the whole input
    std::vector<std::string> context;   // enclosing fields, outermost first, e.g. {"Certificate.tbs_certificate",
                                        // "TbsCertificate.serial_number"}

    static Error make(ErrorKind kind, std::string message, std::optional<std::size_t> offset = std::nullopt) {
        return Error{kind, std::move(message), offset, {}};
    }

    // Names the enclosing field the fault happened in; called from the innermost field outwards, so each
    // call puts its field in front of the ones already there.
    Error& in(std::string_view field) &;
    Error&& in(std::string_view field) &&;

    // One line for people and logs: "A.b > B.c: <message> at offset N" (context and offset when known).
    std::string description() const;

    friend bool operator==(const Error&, const Error&) = default;
};

// Passes a success through; adds `field` as the enclosing context of a failure.
template <class T>
tl::expected<T, Error> with_context(tl::expected<T, Error>&& result, std::string_view field) {
    if (!result) result.error().in(field);
    return std::move(result);
}

}  // namespace codec
