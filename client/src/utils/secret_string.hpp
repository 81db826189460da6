#pragma once
// A text that holds a secret (a PIN): its bytes are wiped when it is destroyed or overwritten,
// and it has no stream or format support, so it cannot end up in a log line by accident.

#include <string>
#include <string_view>
#include <utility>

#include <openssl/crypto.h>

namespace talv::utils {

class SecretString {
public:
    SecretString() = default;
    explicit SecretString(std::string_view text) : m_text(text) {}
    explicit SecretString(std::string&& text) : m_text(std::move(text)) {}
    SecretString(const SecretString& other) : m_text(other.m_text) {}
    SecretString(SecretString&& other) noexcept : m_text(std::move(other.m_text)) { other.wipe(); }
    SecretString& operator=(const SecretString& other) {
        if (this != &other) {
            wipe();
            m_text = other.m_text;
        }
        return *this;
    }
    SecretString& operator=(SecretString&& other) noexcept {
        if (this != &other) {
            wipe();
            m_text = std::move(other.m_text);
            other.wipe();
        }
        return *this;
    }
    ~SecretString() { wipe(); }

    std::string_view view() const { return m_text; }
    bool empty() const { return m_text.empty(); }
    std::size_t size() const { return m_text.size(); }
    friend bool operator==(const SecretString& a, const SecretString& b) { return a.m_text == b.m_text; }

private:
    void wipe() {
        // Wipe the whole buffer, capacity included: a shorter value may have replaced a longer one.
        if (m_text.capacity() > 0) OPENSSL_cleanse(m_text.data(), m_text.capacity());
        m_text.clear();
    }
    std::string m_text;
};

}  // namespace talv::utils
