/*
 * Builds identifiers whose text sorts by creation time to the millisecond: uuid_v7 takes the clock
 * and ten random bytes, and format_uuid_v7 lays them out without any other input.
 */
#include "cert/uuid.hpp"

#include <chrono>

#include "crypto/random.hpp"


namespace talv::cert {

std::string format_uuid_v7(std::uint64_t unix_millis, const std::array<std::uint8_t, 10>& random) {
    std::array<std::uint8_t, 16> bytes{};
    // Big-endian, highest byte first, so text order follows time: 0x0123456789ab starts the text
    // as "01234567-89ab-7". Bits above the 48th are cut off.
    for (int i = 0; i < 6; ++i) bytes[i] = static_cast<std::uint8_t>(unix_millis >> (40 - 8 * i));
    for (int i = 0; i < 10; ++i) bytes[6 + i] = random[i];
    // The low four random bits survive: 0xab becomes 0x7b. Likewise byte 8 keeps six bits, so 0xff
    // becomes 0xbf.
    bytes[6] = static_cast<std::uint8_t>(0x70 | (bytes[6] & 0x0F));
    bytes[8] = static_cast<std::uint8_t>(0x80 | (bytes[8] & 0x3F));

    static constexpr char kHex[] = "0123456789abcdef";
    std::string text;
    text.reserve(36);
    for (int i = 0; i < 16; ++i) {
        if (i == 4 || i == 6 || i == 8 || i == 10) text += '-';
        text += kHex[bytes[i] >> 4];
        text += kHex[bytes[i] & 0x0F];
    }
    return text;
}

std::optional<std::string> uuid_v7() {
    using namespace std::chrono;
    const auto millis = duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
    std::array<std::uint8_t, 10> random{};
    if (!::crypto::os_random()(random)) return std::nullopt;
    return format_uuid_v7(static_cast<std::uint64_t>(millis), random);
}

}  // namespace talv::cert
