#include "state/pin_cache.hpp"

namespace talv::state {

std::string pin_cache_key(std::string_view name, std::string_view alg) {
    std::string key;
    key.reserve(name.size() + 1 + alg.size());
    key.append(name);
    key.push_back('\x1F');
    key.append(alg);
    return key;
}

boost::asio::awaitable<std::optional<codec::SecretString>> get_cached_pin(services::ws_client::LinkState& link,
                                                                          std::string name, std::string alg) {
    const auto key = pin_cache_key(name, alg);
    auto locking = link.pin_cache.lock();
    auto cache = co_await std::move(locking);
    const auto found = cache->find(key);
    if (found == cache->end()) co_return std::nullopt;
    co_return codec::SecretString(found->second.view());
}

boost::asio::awaitable<void> cache_pin(services::ws_client::LinkState& link, std::string name,
                                       std::string alg, codec::SecretString pin) {
    auto key = pin_cache_key(name, alg);
    auto locking = link.pin_cache.lock();
    auto cache = co_await std::move(locking);
    (*cache)[std::move(key)] = std::move(pin);
}

boost::asio::awaitable<void> remove_cached_pin(services::ws_client::LinkState& link, std::string name,
                                               std::string alg) {
    const auto key = pin_cache_key(name, alg);
    auto locking = link.pin_cache.lock();
    auto cache = co_await std::move(locking);
    cache->erase(key);
}

}  // namespace talv::state
