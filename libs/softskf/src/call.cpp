/*
 * Holds the helpers the exports share for checking name arguments and filling caller buffers. The
 * writers follow one protocol: a null buffer asks for the size, a short one fails but still
 * reports it, and otherwise the data is copied and its size stored.
 */
#include "call.hpp"

#include <algorithm>

namespace softskf {

std::int64_t monotonic_ms() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

tl::expected<std::string_view, ULONG> read_name(const char* value, std::size_t limit) {
    if (!value) return tl::unexpected(SAR_INVALIDPARAMERR);
    // Reads at most one byte past the limit: with limit 3, "abcdef" gives 4 and is refused without
    // scanning the rest.
    const std::size_t length = ::strnlen(value, limit + 1);
    if (length == 0 || length > limit) return tl::unexpected(SAR_NAMELENERR);
    return std::string_view(value, length);
}

ULONG write_name_list(const std::vector<std::string_view>& names, char* buffer, ULONG* size) {
    if (!size) return SAR_INVALIDPARAMERR;
    std::size_t needed = 0;
    for (auto name : names) needed += name.size() + 1;
    // "ab" and "c" need 3 + 2 + 1 = 6 bytes; an empty list needs 0, with no closing NUL.
    if (needed > 0) ++needed;
    if (!buffer) {
        *size = static_cast<ULONG>(needed);
        return SAR_OK;
    }
    if (*size < needed) {
        *size = static_cast<ULONG>(needed);
        return SAR_BUFFER_TOO_SMALL;
    }
    char* out = buffer;
    for (auto name : names) {
        out = std::copy(name.begin(), name.end(), out);
        *out++ = '\0';
    }
    if (needed > 0) *out = '\0';
    *size = static_cast<ULONG>(needed);
    return SAR_OK;
}

std::optional<ULONG> size_query(std::size_t size, const void* buffer, ULONG* length) {
    if (!length) return SAR_INVALIDPARAMERR;
    if (buffer && *length >= size) return std::nullopt;
    *length = static_cast<ULONG>(size);
    return buffer ? SAR_BUFFER_TOO_SMALL : SAR_OK;
}

ULONG write_bytes(codec::ByteView data, BYTE* buffer, ULONG* length) {
    if (auto answered = size_query(data.size(), buffer, length)) return *answered;
    std::copy(data.begin(), data.end(), buffer);
    *length = static_cast<ULONG>(data.size());
    return SAR_OK;
}

}  // namespace softskf
