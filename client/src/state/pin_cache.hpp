#pragma once
// The soft-identity PIN cache kept in the link state: one PIN per (identity name, algorithm),
// for the life of the process. Each operation holds the cache's lock for one map operation and
// never waits, so any thread may call it.

#include <optional>
#include <string>
#include <string_view>

#include "codec/secret.hpp"
#include "services/ws_client/link_state.hpp"

namespace talv::state {

// The name, the byte 0x1F, the algorithm; both taken byte for byte.
std::string pin_cache_key(std::string_view name, std::string_view alg);

std::optional<codec::SecretString> get_cached_pin(services::ws_client::LinkState& link, std::string_view name,
                                                  std::string_view alg);

// Inserts or replaces.
void cache_pin(services::ws_client::LinkState& link, std::string_view name, std::string_view alg,
               codec::SecretString pin);

void remove_cached_pin(services::ws_client::LinkState& link, std::string_view name, std::string_view alg);

// Removes the entry only while it still holds `pin`: a PIN another request cached meanwhile stays.
void remove_cached_pin_if(services::ws_client::LinkState& link, std::string_view name, std::string_view alg,
                          const codec::SecretString& pin);

}  // namespace talv::state
