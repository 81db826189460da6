#include "state/pin_cache.hpp"

#include <mutex>

namespace talv::state {

std::string pin_cache_key(std::string_view name, std::string_view alg) {
    std::string key;
    key.reserve(name.size() + 1 + alg.size());
    key.append(name);
    key.push_back('\x1F');
    key.append(alg);
    return key;
}

std::optional<codec::SecretString> get_cached_pin(services::ws_client::LinkState& link, std::string_view name,
                                                  std::string_view alg) {
    const auto key = pin_cache_key(name, alg);
    std::lock_guard lock(link.pin_cache.mutex);
    const auto found = link.pin_cache.pins.find(key);
    if (found == link.pin_cache.pins.end()) return std::nullopt;
    return codec::SecretString(found->second.view());
}

void cache_pin(services::ws_client::LinkState& link, std::string_view name, std::string_view alg,
               codec::SecretString pin) {
    auto key = pin_cache_key(name, alg);
    std::lock_guard lock(link.pin_cache.mutex);
    link.pin_cache.pins[std::move(key)] = std::move(pin);
}

void remove_cached_pin(services::ws_client::LinkState& link, std::string_view name, std::string_view alg) {
    const auto key = pin_cache_key(name, alg);
    std::lock_guard lock(link.pin_cache.mutex);
    link.pin_cache.pins.erase(key);
}

void remove_cached_pin_if(services::ws_client::LinkState& link, std::string_view name, std::string_view alg,
                          const codec::SecretString& pin) {
    const auto key = pin_cache_key(name, alg);
    std::lock_guard lock(link.pin_cache.mutex);
    const auto found = link.pin_cache.pins.find(key);
    if (found != link.pin_cache.pins.end() && found->second == pin) link.pin_cache.pins.erase(found);
}

}  // namespace talv::state
