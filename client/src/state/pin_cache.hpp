#pragma once
// The soft-identity PIN cache: one trimmed PIN per scope (the requesting page's origin, or the
// programs on this machine) and identity (name, algorithm), for the life of the process, without
// expiry; beside each PIN the private key it last opened, and for an SM2 key the signing key read
// from that. Each operation holds the cache's lock for a few map operations and never waits, so any
// thread may call it, coroutine or not. A scope that keeps nothing finds nothing and keeps nothing.

#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "codec/secret.hpp"
#include "state/pin_scope.hpp"

namespace talv::crypto {
struct Sm2PrivateKey;
}  // namespace talv::crypto

namespace talv::state {

// The name, the byte 0x1F, the algorithm; both taken byte for byte.
std::string pin_cache_key(std::string_view name, std::string_view alg);

class PinCache {
public:
    class Entry;

    std::optional<codec::SecretString> pin(PinScope scope, std::string_view name, std::string_view alg) const;
    // Inserts or replaces; a replaced PIN takes its opened key with it.
    void keep_pin(PinScope scope, std::string_view name, std::string_view alg, codec::SecretString pin);
    // The PIN (and its opened key) only while it still is `pin`: a PIN another request cached
    // meanwhile stays.
    void forget_pin_if(PinScope scope, std::string_view name, std::string_view alg, const codec::SecretString& pin);
    // The identity's PIN and its opened key in every scope (the identity is gone).
    void forget_identity(std::string_view name, std::string_view alg);
    // The identity's opened key in every scope, its PINs kept (its key was replaced).
    void forget_opened_keys(std::string_view name, std::string_view alg);
    // Every PIN and every opened key.
    void clear();
    // Whether no opened key is kept for any identity.
    bool holds_no_opened_key() const;

    // The identity's place in `scope`, for its key opened from that row and sealed text.
    Entry entry(PinScope scope, std::string_view name, std::string_view alg, std::string_view row_id,
                std::string_view sealed);

private:
    // Only scopes that keep are stored, and those are told apart by their origin alone: a scope that
    // keeps nothing must never be looked up here.
    struct Key {
        std::optional<std::string> origin;
        std::string identity;  // pin_cache_key
    };
    // A key as a lookup holds it, without building a text: name and algorithm apart.
    struct KeyView {
        std::optional<std::string_view> origin;
        std::string_view name;
        std::string_view alg;
    };
    struct KeyHash {
        using is_transparent = void;
        std::size_t operator()(const Key& key) const noexcept;
        std::size_t operator()(const KeyView& key) const noexcept;
    };
    struct KeyEqual {
        using is_transparent = void;
        bool operator()(const Key& a, const Key& b) const noexcept;
        bool operator()(const KeyView& a, const Key& b) const noexcept;
        bool operator()(const Key& a, const KeyView& b) const noexcept { return (*this)(b, a); }
    };
    template <class T>
    using Map = std::unordered_map<Key, T, KeyHash, KeyEqual>;
    struct OpenedKey {
        std::string row_id;
        std::string sealed;
        codec::SecretString key;
        std::shared_ptr<const crypto::Sm2PrivateKey> sm2_signing_key;
    };

    static bool same_identity(const Key& key, std::string_view name, std::string_view alg) noexcept;
    // The opened key kept for that entry; null otherwise. Under the lock.
    OpenedKey* kept_key_of(const Entry& entry);

    mutable std::mutex m_mutex;
    Map<codec::SecretString> m_pins;
    Map<OpenedKey> m_opened_keys;  // same keys; never without the PIN
};

// One identity's place in one scope of the cache: the scope, the identity's name and algorithm, and
// the row and sealed text its key is opened from, which a kept key must match, so that a row
// replaced or a sealed text changed in the store never meets an old key. Views of the identity
// record and of the scope's origin: valid while they are.
class PinCache::Entry {
public:
    // The opened key kept here.
    std::optional<codec::SecretString> opened_key() const;
    // Keeps `key`, opened by `pin` from this row and sealed text, in place of any key kept before;
    // nothing is kept unless the cache still holds that same PIN here.
    void keep_opened_key(const codec::SecretString& pin, codec::SecretString key) const;
    // The SM2 signing key read from the opened key kept here, when one was kept beside it; it goes
    // wherever that opened key goes.
    std::shared_ptr<const crypto::Sm2PrivateKey> sm2_signing_key() const;
    // Keeps `key`, read from the opened key kept here, beside it; nothing when that opened key is not
    // (or no longer) the one kept.
    void keep_sm2_signing_key(std::shared_ptr<const crypto::Sm2PrivateKey> key) const;

private:
    friend class PinCache;
    Entry(PinCache& cache, PinScope scope, std::string_view name, std::string_view alg, std::string_view row_id,
          std::string_view sealed)
        : m_cache(&cache), m_scope(scope), m_name(name), m_alg(alg), m_row_id(row_id), m_sealed(sealed) {}
    KeyView key() const { return KeyView{m_scope.origin(), m_name, m_alg}; }

    PinCache* m_cache;
    PinScope m_scope;
    std::string_view m_name;
    std::string_view m_alg;
    std::string_view m_row_id;
    std::string_view m_sealed;
};

}  // namespace talv::state
