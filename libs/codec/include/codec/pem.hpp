#pragma once
// PEM text (RFC 7468): "-----BEGIN label-----", the Base64 of the bytes, "-----END label-----".
// Writing: 64-character lines, every line (the END line included) ended by the chosen line ending.
// Reading: the first block of the text; text before its BEGIN line and after its END line is ignored;
// lines may end in LF or CR LF, with trailing spaces or tabs; the body must be strict Base64 once the
// line ends are removed (see base64.hpp). Header fields (RFC 1421 "Proc-Type:" ...) are refused.

#include <functional>
#include <string>
#include <string_view>

#include <tl/expected.hpp>

#include "codec/bytes.hpp"
#include "codec/error.hpp"

namespace codec {

enum class LineEnding { CrLf, Lf };

// Whether `label` is a label RFC 7468 allows (printable ASCII but "-", single inner spaces or hyphens; may be empty).
bool is_valid_pem_label(std::string_view label) noexcept;

// Writes one block. Error: PemInvalidLabel. Empty `data` gives the two boundary lines alone.
tl::expected<std::string, Error> pem_encode(std::string_view label, ByteView data,
                                            LineEnding line_ending = LineEnding::CrLf);

// A decoded block. The bytes are wiped when the block is released: PEM often carries private keys.
struct PemBlock {
    std::string label;
    SecureBytes bytes;
};

// Reads the first block of `text`. Errors: PemNotFound, PemMalformedBoundary, PemInvalidLabel,
// PemMissingEnd, PemLabelMismatch, and the Base64 kinds for a bad body (offset into `text`).
tl::expected<PemBlock, Error> pem_decode(std::string_view text);

// Reads the blocks of `text` in order and hands each to `visit`, which returns false to stop (later
// blocks are then not read). Text between blocks is ignored; no block at all is no error. Errors as
// pem_decode, for the first bad block reached.
tl::expected<void, Error> pem_decode_each(std::string_view text, const std::function<bool(PemBlock&&)>& visit);

// Reads the first block and requires its label to equal `label` exactly; otherwise PemUnexpectedLabel,
// whose message names the expected and the found label. Other errors as pem_decode.
tl::expected<SecureBytes, Error> pem_decode_expect(std::string_view text, std::string_view label);

}  // namespace codec
