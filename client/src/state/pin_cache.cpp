#include "state/pin_cache.hpp"

#include <mutex>

namespace talv::state {
using services::ws_client::OpenedKey;
using services::ws_client::PinCache;
using services::ws_client::ScopedPinKey;
using services::ws_client::ScopedPinKeyView;

namespace {

ScopedPinKeyView view_of(PinScope scope, std::string_view name, std::string_view alg) {
    return ScopedPinKeyView{scope.origin, name, alg};
}

ScopedPinKey owned_key(PinScope scope, std::string_view name, std::string_view alg) {
    return ScopedPinKey{scope.origin ? std::optional<std::string>(*scope.origin) : std::nullopt,
                        pin_cache_key(name, alg)};
}

// The opened key kept for that cache key, row and sealed text; null otherwise. Under the lock.
OpenedKey* kept_key_of(PinCache& cache, const ScopedPinKeyView& key, std::string_view row_id, std::string_view sealed) {
    const auto found = cache.opened_keys.find(key);
    if (found == cache.opened_keys.end() || found->second.row_id != row_id || found->second.sealed != sealed) {
        return nullptr;
    }
    return &found->second;
}

}  // namespace

std::string pin_cache_key(std::string_view name, std::string_view alg) {
    std::string key;
    key.reserve(name.size() + 1 + alg.size());
    key.append(name);
    key.push_back('\x1F');
    key.append(alg);
    return key;
}

std::optional<codec::SecretString> get_cached_pin(services::ws_client::LinkState& link, std::string_view name,
                                                  std::string_view alg, PinScope scope) {
    if (scope.keeps_nothing()) return std::nullopt;
    std::lock_guard lock(link.pin_cache.mutex);
    const auto found = link.pin_cache.pins.find(view_of(scope, name, alg));
    if (found == link.pin_cache.pins.end()) return std::nullopt;
    return codec::SecretString(found->second.view());
}

void cache_pin(services::ws_client::LinkState& link, std::string_view name, std::string_view alg,
               codec::SecretString pin, PinScope scope) {
    if (scope.keeps_nothing()) return;
    auto key = owned_key(scope, name, alg);
    PinCache& cache = link.pin_cache;
    std::lock_guard lock(cache.mutex);
    cache.opened_keys.erase(key);
    cache.pins.insert_or_assign(std::move(key), std::move(pin));
}

void remove_cached_pin(services::ws_client::LinkState& link, std::string_view name, std::string_view alg) {
    PinCache& cache = link.pin_cache;
    const auto of_identity = [&](const auto& entry) { return services::ws_client::same_identity(entry.first, name, alg); };
    std::lock_guard lock(cache.mutex);
    std::erase_if(cache.opened_keys, of_identity);
    std::erase_if(cache.pins, of_identity);
}

void remove_cached_pin_if(services::ws_client::LinkState& link, std::string_view name, std::string_view alg,
                          const codec::SecretString& pin, PinScope scope) {
    const auto key = view_of(scope, name, alg);
    PinCache& cache = link.pin_cache;
    std::lock_guard lock(cache.mutex);
    const auto found = cache.pins.find(key);
    if (found == cache.pins.end() || !(found->second == pin)) return;
    if (const auto opened = cache.opened_keys.find(key); opened != cache.opened_keys.end()) cache.opened_keys.erase(opened);
    cache.pins.erase(found);
}

void clear_pin_cache(services::ws_client::LinkState& link) {
    PinCache& cache = link.pin_cache;
    std::lock_guard lock(cache.mutex);
    cache.opened_keys.clear();
    cache.pins.clear();
}

std::optional<codec::SecretString> get_opened_key(services::ws_client::LinkState& link, std::string_view name,
                                                  std::string_view alg, std::string_view row_id,
                                                  std::string_view sealed, PinScope scope) {
    PinCache& cache = link.pin_cache;
    std::lock_guard lock(cache.mutex);
    const OpenedKey* kept = kept_key_of(cache, view_of(scope, name, alg), row_id, sealed);
    if (kept == nullptr) return std::nullopt;
    return codec::SecretString(kept->key.view());
}

std::shared_ptr<const crypto::Sm2PrivateKey> get_sm2_signing_key(services::ws_client::LinkState& link,
                                                                 std::string_view name, std::string_view alg,
                                                                 std::string_view row_id, std::string_view sealed,
                                                                 PinScope scope) {
    PinCache& cache = link.pin_cache;
    std::lock_guard lock(cache.mutex);
    const OpenedKey* kept = kept_key_of(cache, view_of(scope, name, alg), row_id, sealed);
    return kept != nullptr ? kept->sm2_signing_key : nullptr;
}

void keep_sm2_signing_key(services::ws_client::LinkState& link, std::string_view name, std::string_view alg,
                          std::string_view row_id, std::string_view sealed,
                          std::shared_ptr<const crypto::Sm2PrivateKey> key, PinScope scope) {
    PinCache& cache = link.pin_cache;
    std::lock_guard lock(cache.mutex);
    if (OpenedKey* kept = kept_key_of(cache, view_of(scope, name, alg), row_id, sealed)) {
        kept->sm2_signing_key = std::move(key);
    }
}

void keep_opened_key(services::ws_client::LinkState& link, std::string_view name, std::string_view alg,
                     const codec::SecretString& pin, std::string_view row_id, std::string_view sealed,
                     codec::SecretString key, PinScope scope) {
    PinCache& cache = link.pin_cache;
    std::lock_guard lock(cache.mutex);
    const auto found = cache.pins.find(view_of(scope, name, alg));
    if (found == cache.pins.end() || !(found->second == pin)) return;
    cache.opened_keys.insert_or_assign(found->first,
                                       OpenedKey{std::string(row_id), std::string(sealed), std::move(key)});
}

void forget_opened_key(services::ws_client::LinkState& link, std::string_view name, std::string_view alg) {
    PinCache& cache = link.pin_cache;
    std::lock_guard lock(cache.mutex);
    std::erase_if(cache.opened_keys,
                  [&](const auto& entry) { return services::ws_client::same_identity(entry.first, name, alg); });
}

}  // namespace talv::state
