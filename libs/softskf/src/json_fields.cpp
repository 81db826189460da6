/*
 * Reads typed values out of one JSON object and turns each problem into an error text that starts
 * with the object's name and the key. A caller would run the check for unknown keys once and then
 * fetch values one by one; the getters do not depend on each other's order. Absent keys yield the
 * fallback where one is given, while a present value of the wrong type is an error even then. The
 * object is held by reference, so it must outlive the reader.
 */
#include "json_fields.hpp"

#include <algorithm>

#include "codec/base64.hpp"
#include "codec/hex.hpp"

namespace softskf {

namespace {

tl::unexpected<std::string> refuse(const std::string& where, std::string_view what) {
    return tl::unexpected(where + ": " + std::string(what));
}

}  // namespace

// An empty object passes: this only rejects extra keys, and a missing one is noticed by the getter
// that needs it.
Result<void> Fields::only(std::initializer_list<std::string_view> keys) const {
    if (!m_object.is_object()) return refuse(m_where, "must be an object");
    for (const auto& [key, value] : m_object.items()) {
        if (std::find(keys.begin(), keys.end(), key) == keys.end()) return refuse(where(key), "unknown key");
    }
    return {};
}

Result<std::uint32_t> Fields::u32(std::string_view key, std::optional<std::uint32_t> fallback) const {
    auto it = m_object.find(key);
    if (it == m_object.end()) {
        if (fallback) return *fallback;
        return refuse(where(key), "missing");
    }
    // Negative numbers and fractions fail the unsigned test. The comparison is made in 64 bits
    // before narrowing, so 4294967296 is refused instead of becoming 0.
    if (!it->is_number_unsigned() || it->get<std::uint64_t>() > 0xFFFFFFFFu) {
        return refuse(where(key), "must be an integer from 0 to 4294967295");
    }
    return static_cast<std::uint32_t>(it->get<std::uint64_t>());
}

Result<std::int64_t> Fields::i64(std::string_view key, std::optional<std::int64_t> fallback) const {
    auto it = m_object.find(key);
    if (it == m_object.end()) {
        if (fallback) return *fallback;
        return refuse(where(key), "missing");
    }
    if (it->is_number_integer()) return it->get<std::int64_t>();
    if (it->is_number_unsigned() && it->get<std::uint64_t>() <= static_cast<std::uint64_t>(INT64_MAX)) {
        return static_cast<std::int64_t>(it->get<std::uint64_t>());
    }
    return refuse(where(key), "must be an integer");
}

Result<bool> Fields::boolean(std::string_view key, std::optional<bool> fallback) const {
    auto it = m_object.find(key);
    if (it == m_object.end()) {
        if (fallback) return *fallback;
        return refuse(where(key), "missing");
    }
    if (!it->is_boolean()) return refuse(where(key), "must be true or false");
    return it->get<bool>();
}

Result<std::string> Fields::text(std::string_view key, std::optional<std::string> fallback) const {
    auto it = m_object.find(key);
    if (it == m_object.end()) {
        if (fallback) return *fallback;
        return refuse(where(key), "missing");
    }
    if (!it->is_string()) return refuse(where(key), "must be a string");
    return it->get<std::string>();
}

Result<std::string> Fields::text_or_hex(std::string_view key, std::size_t limit,
                                        std::optional<std::string> fallback) const {
    const std::string hex_key = std::string(key) + "_hex";
    // Two spellings of one value could disagree, so neither is preferred.
    if (has(key) && has(hex_key)) return refuse(where(key), "given both as text and as hex");
    std::string value;
    if (has(hex_key)) {
        auto bytes = hex(hex_key);
        if (!bytes) return tl::unexpected(bytes.error());
        value.assign(bytes->begin(), bytes->end());
    } else {
        auto plain = text(key, fallback);
        if (!plain) return plain;
        value = std::move(*plain);
    }
    // The limit counts decoded bytes, not hex digits: with a limit of 4, "01020304" passes
    // although it has 8 characters. A fallback is measured too.
    if (value.size() > limit) return refuse(where(key), "longer than " + std::to_string(limit) + " bytes");
    return value;
}

// The empty fallback makes an absent key decode as an empty string, whereas hex passes none and so
// reports an absent key as missing.
Result<codec::Bytes> Fields::base64(std::string_view key) const {
    auto encoded = text(key, std::string());
    if (!encoded) return tl::unexpected(encoded.error());
    auto bytes = codec::base64_decode(*encoded);
    if (!bytes) return refuse(where(key), "not standard Base64: " + bytes.error().description());
    return std::move(*bytes);
}

Result<codec::Bytes> Fields::hex(std::string_view key) const {
    auto encoded = text(key);
    if (!encoded) return tl::unexpected(encoded.error());
    auto bytes = codec::hex_decode(*encoded);
    if (!bytes) return refuse(where(key), "not hexadecimal: " + bytes.error().description());
    return std::move(*bytes);
}

Result<const Json*> Fields::array(std::string_view key) const {
    // Static because its address is returned and must stay valid after the call.
    static const Json kEmpty = Json::array();
    auto it = m_object.find(key);
    if (it == m_object.end()) return &kEmpty;
    if (!it->is_array()) return refuse(where(key), "must be an array");
    // Points into the caller's object and is valid only as long as that object lives unchanged.
    return &*it;
}

}  // namespace softskf
