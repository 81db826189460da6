#pragma once
// Time-ordered identifiers (UUID version 7, RFC 9562).

#include <array>
#include <cstdint>
#include <optional>
#include <string>

namespace talv::cert {

// 48 bits of Unix milliseconds, the version (7) and variant (10) bits, and 74 random bits from
// the operating system's generator; hyphenated lower-case text. Nothing when no random bytes
// could be drawn.
std::optional<std::string> uuid_v7();

// The same layout for a given time and random fill (the version and variant bits are overwritten).
std::string format_uuid_v7(std::uint64_t unix_millis, const std::array<std::uint8_t, 10>& random);

}  // namespace talv::cert
