#pragma once
// Owners of secrets (PINs, private keys, session keys) that overwrite them when they let go. They
// are moved, never copied by accident, and have no stream or format support, so a secret cannot end
// up in a log line unnoticed. Secret byte strings of any length are SecureBytes (codec/bytes.hpp).

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

#include "codec/bytes.hpp"

namespace codec {

// Overwrites every byte the string's buffer holds, spare capacity included, then empties it.
inline void wipe(std::string& text) noexcept {
    text.resize(text.capacity());
    secure_wipe(text.data(), text.size());
    text.clear();
}

// Texts of equal length compared in time that does not depend on their bytes (no stop at the first
// difference); texts of different lengths are unequal at once, a secret's length being no secret here.
bool secrets_equal(std::string_view a, std::string_view b) noexcept;

// A secret text, wiped when it is destroyed, overwritten or moved from. A copy is made only on
// purpose, from its view: SecretString(other.view()).
class SecretString {
public:
    SecretString() = default;
    explicit SecretString(std::string_view text) : m_text(text) {}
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
    friend bool operator==(const SecretString& a, const SecretString& b) { return secrets_equal(a.m_text, b.m_text); }

private:
    std::string m_text;
};

// A text built by appending, in a string its caller owns, that wipes each buffer it outgrows before
// the buffer is freed: no copy of what it holds is left behind in freed memory.
class WipingText {
public:
    explicit WipingText(std::string& text) : m_text(text) {}
    void append(std::string_view part) {
        make_room(part.size());
        m_text.append(part);
    }
    std::size_t size() const { return m_text.size(); }
    // Wipes and drops what lies past `size`.
    void truncate(std::size_t size) noexcept;

private:
    void make_room(std::size_t more);

    std::string& m_text;
};

// A fixed-size key wiped when it is destroyed or moved from.
template <std::size_t N>
class SecretBytes {
public:
    SecretBytes() = default;
    SecretBytes(SecretBytes&& other) noexcept : m_bytes(other.m_bytes) { secure_wipe(other.m_bytes.data(), N); }
    SecretBytes& operator=(SecretBytes&&) = delete;
    SecretBytes(const SecretBytes&) = delete;
    SecretBytes& operator=(const SecretBytes&) = delete;
    ~SecretBytes() { secure_wipe(m_bytes.data(), N); }

    std::uint8_t* data() { return m_bytes.data(); }
    const std::uint8_t* data() const { return m_bytes.data(); }
    static constexpr std::size_t size() { return N; }
    const std::array<std::uint8_t, N>& bytes() const { return m_bytes; }

private:
    std::array<std::uint8_t, N> m_bytes{};
};

}  // namespace codec
