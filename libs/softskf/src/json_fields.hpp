#pragma once
// Strict reading of the control interface's JSON objects: only the listed keys, each of its type, and
// errors that name the key.

#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>
#include <tl/expected.hpp>

#include "codec/bytes.hpp"

namespace softskf {

using Json = nlohmann::json;
template <class T>
using Result = tl::expected<T, std::string>;

// `where` names the object in errors, e.g. "devices[0]".
class Fields {
public:
    Fields(const Json& object, std::string where) : m_object(object), m_where(std::move(where)) {}

    // Refuses a non-object and any key outside `keys`.
    Result<void> only(std::initializer_list<std::string_view> keys) const;
    bool has(std::string_view key) const { return m_object.contains(key); }
    std::string where(std::string_view key) const { return m_where + "." + std::string(key); }

    Result<std::uint32_t> u32(std::string_view key, std::optional<std::uint32_t> fallback = std::nullopt) const;
    Result<std::int64_t> i64(std::string_view key, std::optional<std::int64_t> fallback = std::nullopt) const;
    Result<bool> boolean(std::string_view key, std::optional<bool> fallback = std::nullopt) const;
    Result<std::string> text(std::string_view key, std::optional<std::string> fallback = std::nullopt) const;
    // `key` as text or `key`_hex as hexadecimal bytes (for bytes that are not UTF-8), at most `limit` bytes.
    Result<std::string> text_or_hex(std::string_view key, std::size_t limit,
                                    std::optional<std::string> fallback = std::nullopt) const;
    // Standard Base64; absent gives no bytes.
    Result<codec::Bytes> base64(std::string_view key) const;
    Result<codec::Bytes> hex(std::string_view key) const;
    // An array (absent: empty).
    Result<const Json*> array(std::string_view key) const;
    const Json& at(std::string_view key) const { return m_object.at(key); }

private:
    const Json& m_object;
    std::string m_where;
};

}  // namespace softskf
