#pragma once
// The rules every wrapper around an SKF call follows, written once: zero-terminated text arguments,
// the two-call read of variable-length results, the name-list scan and fixed-size result buffers.
// The return-code rule is check_skf_result (vekta/errors.hpp).

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "codec/bytes.hpp"
#include "vekta/errors.hpp"
#include "vekta/skf_abi.h"

namespace vekta::skf {

// A text as the vendor takes it: its UTF-8 bytes and one NUL, in a buffer that is wiped when released
// (PINs travel this way). Refuses a text holding a NUL with InvalidParameter
// "nul byte found in provided data at position: {index}".
class CText {
public:
    static UkeyResult<CText> from(std::string_view text);
    // The LPSTR the SKF prototypes take; valid while this value lives.
    LPSTR get() noexcept { return reinterpret_cast<LPSTR>(m_bytes.data()); }

private:
    explicit CText(codec::SecureBytes bytes) : m_bytes(std::move(bytes)) {}
    codec::SecureBytes m_bytes;
};

// What the second call of a two-call read gave: the zero-filled buffer of the size the first call
// reported, and the length the second call wrote back.
struct TwoCallRead {
    codec::Bytes buffer;
    ULONG reported = 0;
};

// Reads a variable-length result: the first call passes no buffer and a length of 0 and gets the size;
// a size of 0 is an empty result without a second call; otherwise a zero-filled buffer of that size is
// passed with the length. A code listed in `empty_on_first` makes the first call's answer an empty
// result; any other non-zero code of either call is Skf. `call(BYTE* buffer_or_null, ULONG* length)`.
template <class Call>
UkeyResult<TwoCallRead> read_two_calls(Call&& call, std::span<const ULONG> empty_on_first = {}) {
    ULONG size = 0;
    const ULONG first = call(nullptr, &size);
    for (const ULONG code : empty_on_first) {
        if (first == code) return TwoCallRead{};
    }
    if (auto ok = check_skf_result(first); !ok) return tl::unexpected(std::move(ok.error()));
    if (size == 0) return TwoCallRead{};
    TwoCallRead read{codec::Bytes(size, 0), size};
    if (auto ok = check_skf_result(call(read.buffer.data(), &read.reported)); !ok) {
        return tl::unexpected(std::move(ok.error()));
    }
    return read;
}

// The names of a name list: each run of non-zero bytes ended by a zero byte is one name; a zero byte
// that starts a name ends the list when the next byte is zero too or it is the last byte, and is
// skipped otherwise; bytes after the last zero byte are ignored. A name that is not UTF-8 fails the
// whole list with Utf8Error.
UkeyResult<std::vector<std::string>> parse_name_list(codec::ByteView buffer);

// A name list read in two calls; the whole buffer is scanned, whatever the second call reports.
template <class Call>
UkeyResult<std::vector<std::string>> read_name_list(Call&& call, std::span<const ULONG> empty_on_first = {}) {
    auto read = read_two_calls(std::forward<Call>(call), empty_on_first);
    if (!read) return tl::unexpected(std::move(read.error()));
    return parse_name_list(read->buffer);
}

// A result read into a zero-filled buffer of a fixed capacity, the length cell set to the capacity:
// the first min(returned length, capacity) bytes. `call(BYTE* buffer, ULONG* length)`. Secrets are read
// into codec::SecureBytes.
template <class Buffer = codec::Bytes, class Call>
UkeyResult<Buffer> read_fixed(std::size_t capacity, Call&& call) {
    Buffer buffer(capacity, 0);
    ULONG length = static_cast<ULONG>(capacity);
    if (auto ok = check_skf_result(call(buffer.data(), &length)); !ok) return tl::unexpected(std::move(ok.error()));
    buffer.resize(std::min<std::size_t>(length, capacity));
    return buffer;
}

}  // namespace vekta::skf

namespace vekta::skf {

// Input bytes as the SKF prototypes take them (the vendor only reads them).
inline BYTE* in_bytes(codec::ByteView bytes) noexcept { return const_cast<BYTE*>(bytes.data()); }
inline ULONG length_of(codec::ByteView bytes) noexcept { return static_cast<ULONG>(bytes.size()); }
inline BOOL flag_of(bool value) noexcept { return value ? SKF_TRUE : SKF_FALSE; }

// A call that gives a handle through its last argument: the cell starts as null and the handle is
// returned only on code 0. `call(HANDLE* out)`.
template <class Call>
UkeyResult<HANDLE> read_handle(Call&& call) {
    HANDLE handle = nullptr;
    if (auto ok = check_skf_result(call(&handle)); !ok) return tl::unexpected(std::move(ok.error()));
    return handle;
}

}  // namespace vekta::skf
