#pragma once
// A scripted vendor for the wrapper tests: the tables are plain records of function pointers, so each
// test fills the entries it needs with captureless functions that read this script (return codes per
// call, the lengths and bytes to write back, the values of out-cells) and log what they were given.

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "codec/bytes.hpp"
#include "vekta/skf_abi.h"

namespace vekta::test {

struct Vendor {
    std::vector<ULONG> codes;    // the code of each call in turn; 0 once they run out
    std::vector<ULONG> lengths;  // the length each call writes back in turn; the given one once they run out
    codec::Bytes out;            // written into every buffer given (as much as fits)
    std::vector<ULONG> cells;    // written into the out-cells of a call, in argument order
    std::vector<std::string> log;
    std::size_t calls = 0;

    ULONG code() { return calls < codes.size() ? codes[calls] : 0; }
    // Logs the call, writes the scripted bytes and length, and answers the call's code.
    ULONG answer(std::string entry, BYTE* buffer, ULONG* length) {
        log.push_back(std::move(entry));
        if (buffer != nullptr && length != nullptr && !out.empty()) {
            std::memcpy(buffer, out.data(), std::min<std::size_t>(out.size(), *length));
        }
        if (length != nullptr && calls < lengths.size()) *length = lengths[calls];
        const ULONG result = code();
        ++calls;
        return result;
    }
    ULONG answer(std::string entry) { return answer(std::move(entry), nullptr, nullptr); }
    ULONG cell(std::size_t index) const { return index < cells.size() ? cells[index] : 0; }
};

// One script per test: the fixture resets it.
inline Vendor vendor;

inline std::string text_of(LPSTR text) { return text == nullptr ? "null" : fmt::format("\"{}\"", text); }
inline std::string buffer_of(const void* buffer, const ULONG* length) {
    return fmt::format("{},{}", buffer == nullptr ? "null" : "buf", length == nullptr ? 0 : *length);
}
inline codec::Bytes bytes(std::string_view text) { return codec::Bytes(text.begin(), text.end()); }

inline HANDLE handle(std::uintptr_t value) { return reinterpret_cast<HANDLE>(value); }

}  // namespace vekta::test
