#pragma once
// The soft-identity PIN cache kept in the link state: one PIN per (identity name, algorithm),
// for the life of the process. Each operation holds the cache's lock for one map operation.

#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "codec/secret.hpp"
#include "services/ws_client/link_state.hpp"

namespace talv::state {

// The name, the byte 0x1F, the algorithm; both taken byte for byte.
std::string pin_cache_key(std::string_view name, std::string_view alg);

boost::asio::awaitable<std::optional<codec::SecretString>> get_cached_pin(services::ws_client::LinkState& link,
                                                                          std::string name, std::string alg);

// Inserts or replaces.
boost::asio::awaitable<void> cache_pin(services::ws_client::LinkState& link, std::string name,
                                       std::string alg, codec::SecretString pin);

boost::asio::awaitable<void> remove_cached_pin(services::ws_client::LinkState& link, std::string name,
                                               std::string alg);

}  // namespace talv::state
