/*
 * Turns the calling thread's OpenSSL error queue into one message: all entries joined oldest
 * first, or just the oldest or newest, with the fallback when the queue is empty.
 */
#include "crypto/openssl_error.hpp"

#include <array>

#include <openssl/err.h>

namespace crypto {
namespace {

std::string text_of(unsigned long code) {
    std::array<char, 256> text{};
    ERR_error_string_n(code, text.data(), text.size());
    return text.data();
}

}  // namespace

std::string openssl_error(std::string_view fallback, OpensslErrors which) {
    std::string text;
    if (which == OpensslErrors::All) {
        while (const unsigned long code = ERR_get_error()) {
            if (!text.empty()) text += "; ";
            text += text_of(code);
        }
    } else {
        const unsigned long code = which == OpensslErrors::Oldest ? ERR_get_error() : ERR_peek_last_error();
        if (code != 0) text = text_of(code);
    }
    // Drops entries not reported above, so they can't surface in a later, unrelated message.
    ERR_clear_error();
    return text.empty() ? std::string(fallback) : text;
}

}  // namespace crypto
