#pragma once
// The description of OpenSSL's oldest queued error, the queue then cleared.

#include <array>
#include <string>
#include <string_view>

#include <openssl/err.h>

namespace talv::utils {

inline std::string openssl_error(std::string_view fallback = "unknown error") {
    const unsigned long code = ERR_get_error();
    ERR_clear_error();
    if (code == 0) return std::string(fallback);
    std::array<char, 256> text{};
    ERR_error_string_n(code, text.data(), text.size());
    return text.data();
}

}  // namespace talv::utils
