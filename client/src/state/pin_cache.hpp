#pragma once
// The soft-identity PIN cache kept in the link state: one PIN per scope (the requesting page's
// origin) and identity (name, algorithm), for the life of the process, and beside each PIN the
// private key it last opened. Each operation holds the cache's lock for one map operation and
// never waits, so any thread may call it, coroutine or not. A scope that keeps nothing (the opaque
// origin "null") finds nothing and keeps nothing. Without a scope given, the scope of the requests
// that sent no Origin.

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "codec/secret.hpp"
#include "services/ws_client/link_state.hpp"

namespace talv::state {

using services::ws_client::PinScope;

// The name, the byte 0x1F, the algorithm; both taken byte for byte.
std::string pin_cache_key(std::string_view name, std::string_view alg);

std::optional<codec::SecretString> get_cached_pin(services::ws_client::LinkState& link, std::string_view name,
                                                  std::string_view alg, PinScope scope = {});

// Inserts or replaces; a replaced PIN takes its opened key with it.
void cache_pin(services::ws_client::LinkState& link, std::string_view name, std::string_view alg,
               codec::SecretString pin, PinScope scope = {});

// Forgets the identity's PIN and its opened key in every scope (the identity is gone).
void remove_cached_pin(services::ws_client::LinkState& link, std::string_view name, std::string_view alg);

// Removes the entry (and its opened key) only while it still holds `pin`: a PIN another request
// cached meanwhile stays.
void remove_cached_pin_if(services::ws_client::LinkState& link, std::string_view name, std::string_view alg,
                          const codec::SecretString& pin, PinScope scope = {});

// Forgets every PIN and every opened key.
void clear_pin_cache(services::ws_client::LinkState& link);

// The opened key kept for (name, alg), only when it was opened from exactly this row and this
// sealed text: a row replaced or a sealed text changed in the store never meets an old key.
std::optional<codec::SecretString> get_opened_key(services::ws_client::LinkState& link, std::string_view name,
                                                  std::string_view alg, std::string_view row_id,
                                                  std::string_view sealed, PinScope scope = {});

// Keeps `key`, opened by `pin` from (row_id, sealed), beside the cached PIN of (name, alg), in
// place of any key kept before. Nothing is kept unless the cache still holds that same PIN.
void keep_opened_key(services::ws_client::LinkState& link, std::string_view name, std::string_view alg,
                     const codec::SecretString& pin, std::string_view row_id, std::string_view sealed,
                     codec::SecretString key, PinScope scope = {});

// The SM2 signing key read from the opened key kept for (name, alg), row and sealed text as
// get_opened_key hands it out, when one was kept beside it; it goes wherever that opened key goes.
std::shared_ptr<const crypto::Sm2PrivateKey> get_sm2_signing_key(services::ws_client::LinkState& link,
                                                                 std::string_view name, std::string_view alg,
                                                                 std::string_view row_id, std::string_view sealed,
                                                                 PinScope scope = {});

// Keeps `key`, read from the opened key kept for (name, alg) from (row_id, sealed), beside it;
// nothing is kept when that opened key is not (or no longer) the one kept.
void keep_sm2_signing_key(services::ws_client::LinkState& link, std::string_view name, std::string_view alg,
                          std::string_view row_id, std::string_view sealed,
                          std::shared_ptr<const crypto::Sm2PrivateKey> key, PinScope scope = {});

// Forgets the opened key of (name, alg) in every scope and keeps the PINs (the identity's key was
// replaced).
void forget_opened_key(services::ws_client::LinkState& link, std::string_view name, std::string_view alg);

}  // namespace talv::state
