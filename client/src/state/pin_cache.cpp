/*
 * Keeps PINs and opened keys in two maps under one mutex, both keyed by origin scope plus name and
 * algorithm. An opened key is stored only while the PIN given with it is the one kept, and
 * replacing or dropping that PIN drops the opened key too. An Entry narrows a lookup to one row id
 * and sealed text, so a key opened from other sealed data is not handed out. Scopes whose keeps()
 * is false find nothing and store nothing.
 */
#include "state/pin_cache.hpp"

#include <cstdint>

namespace talv::state {

namespace {

// FNV-1a over the parts of a key, so that a lookup hashes the name and the algorithm where they lie.
class KeyHasher {
public:
    void add(std::string_view bytes) noexcept {
        for (const char c : bytes) add_byte(static_cast<unsigned char>(c));
    }
    void add_byte(unsigned char byte) noexcept {
        m_state ^= byte;
        // Overflow is wanted here: unsigned arithmetic wraps at 64 bits, as FNV-1a expects.
        m_state *= 0x100000001b3ULL;
    }
    void add_origin(const std::optional<std::string_view>& origin) noexcept {
        // Absent and empty are two scopes.
        add_byte(origin ? 1 : 0);
        if (origin) add(*origin);
        // The closing byte sets the origin off from the name: no origin feeds 0 0, an empty one 1
        // 0, and "a" 1 97 0.
        add_byte(0);
    }
    std::size_t value() const noexcept { return static_cast<std::size_t>(m_state); }

private:
    std::uint64_t m_state = 0xcbf29ce484222325ULL;
};

std::optional<std::string_view> origin_view(const std::optional<std::string>& origin) {
    if (!origin) return std::nullopt;
    return std::string_view(*origin);
}

}  // namespace

std::string pin_cache_key(std::string_view name, std::string_view alg) {
    std::string key;
    key.reserve(name.size() + 1 + alg.size());
    key.append(name);
    // The separator keeps "ab" with "c" apart from "a" with "bc". The KeyView hash and
    // same_identity spell out this layout again, so the three must change together.
    key.push_back('\x1F');
    key.append(alg);
    return key;
}

std::size_t PinCache::KeyHash::operator()(const Key& key) const noexcept {
    KeyHasher hasher;
    hasher.add_origin(origin_view(key.origin));
    hasher.add(key.identity);
    return hasher.value();
}

// Must give the same value as the stored key's hash, or a lookup by view could miss an entry that
// is there. It does, because name, 0x1F and alg are fed in the byte order of identity.
std::size_t PinCache::KeyHash::operator()(const KeyView& key) const noexcept {
    KeyHasher hasher;
    hasher.add_origin(key.origin);
    hasher.add(key.name);
    hasher.add_byte(0x1F);
    hasher.add(key.alg);
    return hasher.value();
}

bool PinCache::KeyEqual::operator()(const Key& a, const Key& b) const noexcept {
    return a.origin == b.origin && a.identity == b.identity;
}

bool PinCache::KeyEqual::operator()(const KeyView& a, const Key& b) const noexcept {
    return a.origin == origin_view(b.origin) && same_identity(b, a.name, a.alg);
}

// The size test comes first because it keeps the index in range and the parts from overlapping:
// "ab" and "c" need 4 bytes, with the separator at index 2.
bool PinCache::same_identity(const Key& key, std::string_view name, std::string_view alg) noexcept {
    const std::string_view identity = key.identity;
    return identity.size() == name.size() + 1 + alg.size() && identity.starts_with(name) &&
           identity[name.size()] == '\x1F' && identity.ends_with(alg);
}

std::optional<codec::SecretString> PinCache::pin(PinScope scope, std::string_view name, std::string_view alg) const {
    if (!scope.keeps()) return std::nullopt;
    std::lock_guard lock(m_mutex);
    const auto found = m_pins.find(KeyView{scope.origin(), name, alg});
    if (found == m_pins.end()) return std::nullopt;
    return codec::SecretString(found->second.view());
}

void PinCache::keep_pin(PinScope scope, std::string_view name, std::string_view alg, codec::SecretString pin) {
    if (!scope.keeps()) return;
    const auto origin = scope.origin();
    Key key{origin ? std::optional<std::string>(*origin) : std::nullopt, pin_cache_key(name, alg)};
    std::lock_guard lock(m_mutex);
    // Erased before the next line moves from key. This happens even when the same PIN is kept
    // again, so the key must then be opened anew.
    m_opened_keys.erase(key);
    m_pins.insert_or_assign(std::move(key), std::move(pin));
}

void PinCache::forget_pin_if(PinScope scope, std::string_view name, std::string_view alg,
                             const codec::SecretString& pin) {
    if (!scope.keeps()) return;
    const KeyView key{scope.origin(), name, alg};
    std::lock_guard lock(m_mutex);
    const auto found = m_pins.find(key);
    // A different PIN kept in the meantime stays, together with its opened key.
    if (found == m_pins.end() || !(found->second == pin)) return;
    if (const auto opened = m_opened_keys.find(key); opened != m_opened_keys.end()) m_opened_keys.erase(opened);
    m_pins.erase(found);
}

// Matches on name and algorithm alone, so the identity goes from every origin scope; that takes a
// walk over both maps.
void PinCache::forget_identity(std::string_view name, std::string_view alg) {
    const auto of_identity = [&](const auto& entry) { return same_identity(entry.first, name, alg); };
    std::lock_guard lock(m_mutex);
    std::erase_if(m_opened_keys, of_identity);
    std::erase_if(m_pins, of_identity);
}

// The PINs stay, so a key opened again with the kept PIN can be stored at once.
void PinCache::forget_opened_keys(std::string_view name, std::string_view alg) {
    std::lock_guard lock(m_mutex);
    std::erase_if(m_opened_keys, [&](const auto& entry) { return same_identity(entry.first, name, alg); });
}

void PinCache::clear() {
    std::lock_guard lock(m_mutex);
    m_opened_keys.clear();
    m_pins.clear();
}

bool PinCache::holds_no_opened_key() const {
    std::lock_guard lock(m_mutex);
    return m_opened_keys.empty();
}

PinCache::Entry PinCache::entry(PinScope scope, std::string_view name, std::string_view alg, std::string_view row_id,
                                std::string_view sealed) {
    return Entry(*this, scope, name, alg, row_id, sealed);
}

// Takes no lock itself: the caller holds m_mutex and uses the pointer only while it does. A row id
// or sealed text that differs counts as not found, but the old item stays in the map.
PinCache::OpenedKey* PinCache::kept_key_of(const Entry& entry) {
    const auto found = m_opened_keys.find(entry.key());
    if (found == m_opened_keys.end() || found->second.row_id != entry.m_row_id ||
        found->second.sealed != entry.m_sealed) {
        return nullptr;
    }
    return &found->second;
}

std::optional<codec::SecretString> PinCache::Entry::opened_key() const {
    if (!m_scope.keeps()) return std::nullopt;
    std::lock_guard lock(m_cache->m_mutex);
    const OpenedKey* kept = m_cache->kept_key_of(*this);
    if (kept == nullptr) return std::nullopt;
    return codec::SecretString(kept->key.view());
}

void PinCache::Entry::keep_opened_key(const codec::SecretString& pin, codec::SecretString key) const {
    if (!m_scope.keeps()) return;
    std::lock_guard lock(m_cache->m_mutex);
    const auto found = m_cache->m_pins.find(this->key());
    // The PIN may have been replaced or forgotten while the key was being opened; such a key is
    // not stored.
    if (found == m_cache->m_pins.end() || !(found->second == pin)) return;
    // Replaces the whole item, so a signing key kept with the earlier one goes too.
    m_cache->m_opened_keys.insert_or_assign(
        found->first, OpenedKey{std::string(m_row_id), std::string(m_sealed), std::move(key), {}});
}

// Null means either no matching opened key or no signing key kept with it yet. Shared ownership
// lets the caller go on using the key after the cache drops it.
std::shared_ptr<const crypto::Sm2PrivateKey> PinCache::Entry::sm2_signing_key() const {
    if (!m_scope.keeps()) return nullptr;
    std::lock_guard lock(m_cache->m_mutex);
    const OpenedKey* kept = m_cache->kept_key_of(*this);
    return kept != nullptr ? kept->sm2_signing_key : nullptr;
}

void PinCache::Entry::keep_sm2_signing_key(std::shared_ptr<const crypto::Sm2PrivateKey> key) const {
    if (!m_scope.keeps()) return;
    std::lock_guard lock(m_cache->m_mutex);
    // Attaches only to an opened key still held for this row and sealed text; otherwise nothing is
    // kept.
    if (OpenedKey* kept = m_cache->kept_key_of(*this)) kept->sm2_signing_key = std::move(key);
}

}  // namespace talv::state
