#pragma once
// Owners of secret bytes that overwrite them when they let go.

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include <openssl/crypto.h>

namespace talv::cipher {

// Overwrites every byte the string's buffer holds, spare capacity included, then empties it.
inline void wipe(std::string& text) {
    text.resize(text.capacity());
    OPENSSL_cleanse(text.data(), text.size());
    text.clear();
}

// A secret text (a private key, a PIN) wiped when it is destroyed or moved from.
class SecretString {
public:
    SecretString() = default;
    explicit SecretString(std::string&& text) : m_text(std::move(text)) { wipe(text); }
    SecretString(SecretString&& other) noexcept : m_text(std::move(other.m_text)) { wipe(other.m_text); }
    SecretString& operator=(SecretString&& other) noexcept {
        if (this != &other) {
            wipe(m_text);
            m_text = std::move(other.m_text);
            wipe(other.m_text);
        }
        return *this;
    }
    SecretString(const SecretString&) = delete;
    SecretString& operator=(const SecretString&) = delete;
    ~SecretString() { wipe(m_text); }

    std::string_view view() const { return m_text; }
    const std::string& str() const { return m_text; }
    std::size_t size() const { return m_text.size(); }
    bool empty() const { return m_text.empty(); }

private:
    std::string m_text;
};

// A fixed-size key wiped when it is destroyed or moved from.
template <std::size_t N>
class SecretBytes {
public:
    SecretBytes() = default;
    SecretBytes(SecretBytes&& other) noexcept : m_bytes(other.m_bytes) {
        OPENSSL_cleanse(other.m_bytes.data(), other.m_bytes.size());
    }
    SecretBytes& operator=(SecretBytes&&) = delete;
    SecretBytes(const SecretBytes&) = delete;
    SecretBytes& operator=(const SecretBytes&) = delete;
    ~SecretBytes() { OPENSSL_cleanse(m_bytes.data(), m_bytes.size()); }

    std::uint8_t* data() { return m_bytes.data(); }
    const std::uint8_t* data() const { return m_bytes.data(); }
    static constexpr std::size_t size() { return N; }
    const std::array<std::uint8_t, N>& bytes() const { return m_bytes; }

private:
    std::array<std::uint8_t, N> m_bytes{};
};

}  // namespace talv::cipher
