// The PIN cache and the opened keys kept beside its PINs: every way a PIN is forgotten or
// replaced takes its key (and the SM2 signing key read from it) along, and a key is only handed
// out for the row and sealed text it was opened from.

#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "client_crypto/sm2/p256_ecc_keys.hpp"
#include "state/pin_cache.hpp"

namespace {

using talv::services::ws_client::LinkState;
using talv::services::ws_client::PinScope;
using talv::state::cache_pin;
using talv::state::get_cached_pin;
using talv::state::get_opened_key;
using talv::state::keep_opened_key;
using talv::state::get_sm2_signing_key;
using talv::state::keep_sm2_signing_key;

codec::SecretString secret(std::string_view text) { return codec::SecretString(text); }

// An identity ("demo", "sm2") with its PIN cached, the key opened from row "row-1" and the signing
// key read from it.
struct Kept {
    Kept() {
        cache_pin(*link, "demo", "sm2", secret("1234"));
        keep_opened_key(*link, "demo", "sm2", secret("1234"), "row-1", "sealed-1", secret("KEY"));
        keep_sm2_signing_key(*link, "demo", "sm2", "row-1", "sealed-1", signing_key);
    }
    bool has_key() const {
        const bool opened = get_opened_key(*link, "demo", "sm2", "row-1", "sealed-1").has_value();
        EXPECT_EQ(get_sm2_signing_key(*link, "demo", "sm2", "row-1", "sealed-1") == signing_key, opened);
        return opened;
    }
    std::shared_ptr<const talv::crypto::Sm2PrivateKey> signing_key = std::make_shared<talv::crypto::Sm2PrivateKey>();
    bool has_pin() const { return get_cached_pin(*link, "demo", "sm2").has_value(); }
    std::shared_ptr<LinkState> link = talv::services::ws_client::new_link_state();
};

TEST(OpenedKeys, HandedOutOnlyForTheRowAndSealedTextTheyCameFrom) {
    Kept kept;
    auto key = get_opened_key(*kept.link, "demo", "sm2", "row-1", "sealed-1");
    ASSERT_TRUE(key);
    EXPECT_EQ(key->view(), "KEY");
    EXPECT_FALSE(get_opened_key(*kept.link, "demo", "sm2", "row-1", "sealed-2"));  // sealed text changed
    EXPECT_FALSE(get_opened_key(*kept.link, "demo", "sm2", "row-2", "sealed-1"));  // row replaced
    EXPECT_FALSE(get_opened_key(*kept.link, "demo", "rsa", "row-1", "sealed-1"));
    EXPECT_FALSE(get_opened_key(*kept.link, "demo\x1Fsm2", "", "row-1", "sealed-1"));
    EXPECT_EQ(get_sm2_signing_key(*kept.link, "demo", "sm2", "row-1", "sealed-1"), kept.signing_key);
    EXPECT_FALSE(get_sm2_signing_key(*kept.link, "demo", "sm2", "row-1", "sealed-2"));
    EXPECT_FALSE(get_sm2_signing_key(*kept.link, "demo", "sm2", "row-2", "sealed-1"));
    // A signing key goes only beside the opened key it was read from.
    keep_sm2_signing_key(*kept.link, "demo", "sm2", "row-1", "sealed-2", std::make_shared<talv::crypto::Sm2PrivateKey>());
    EXPECT_EQ(get_sm2_signing_key(*kept.link, "demo", "sm2", "row-1", "sealed-1"), kept.signing_key);

    // A key opened from the new text replaces the old one, and the signing key read from the old.
    keep_opened_key(*kept.link, "demo", "sm2", secret("1234"), "row-1", "sealed-2", secret("NEW"));
    EXPECT_FALSE(kept.has_key());
    EXPECT_EQ(get_opened_key(*kept.link, "demo", "sm2", "row-1", "sealed-2")->view(), "NEW");
    EXPECT_FALSE(get_sm2_signing_key(*kept.link, "demo", "sm2", "row-1", "sealed-2"));
}

TEST(OpenedKeys, NotKeptUnlessTheSamePinIsStillCached) {
    auto link = talv::services::ws_client::new_link_state();
    keep_opened_key(*link, "demo", "sm2", secret("1234"), "row-1", "sealed-1", secret("KEY"));
    EXPECT_FALSE(get_opened_key(*link, "demo", "sm2", "row-1", "sealed-1"));
    // Opened with a PIN that another request replaced meanwhile.
    cache_pin(*link, "demo", "sm2", secret("5678"));
    keep_opened_key(*link, "demo", "sm2", secret("1234"), "row-1", "sealed-1", secret("KEY"));
    EXPECT_FALSE(get_opened_key(*link, "demo", "sm2", "row-1", "sealed-1"));
}

TEST(OpenedKeys, GoWithEveryPathThatForgetsOrReplacesThePin) {
    struct Path {
        const char* name;
        std::function<void(LinkState&)> run;
        bool pin_stays;
    };
    const std::vector<Path> paths{
        {"eviction of the failed PIN", [](LinkState& l) { talv::state::remove_cached_pin_if(l, "demo", "sm2", secret("1234")); },
         false},
        {"deletion", [](LinkState& l) { talv::state::remove_cached_pin(l, "demo", "sm2"); }, false},
        {"clear", [](LinkState& l) { talv::state::clear_pin_cache(l); }, false},
        {"PIN replaced", [](LinkState& l) { cache_pin(l, "demo", "sm2", secret("5678")); }, true},
        {"key replaced by genkey", [](LinkState& l) { talv::state::forget_opened_key(l, "demo", "sm2"); }, true},
    };
    for (const auto& path : paths) {
        Kept kept;
        path.run(*kept.link);
        EXPECT_FALSE(kept.has_key()) << path.name;
        EXPECT_EQ(kept.has_pin(), path.pin_stays) << path.name;
    }

    // An eviction for a PIN that is no longer the cached one leaves both.
    Kept kept;
    talv::state::remove_cached_pin_if(*kept.link, "demo", "sm2", secret("0000"));
    EXPECT_TRUE(kept.has_key() && kept.has_pin());
    // Forgetting one identity leaves the others.
    cache_pin(*kept.link, "demo", "rsa", secret("1"));
    keep_opened_key(*kept.link, "demo", "rsa", secret("1"), "row-9", "sealed-9", secret("RSA"));
    talv::state::remove_cached_pin(*kept.link, "demo", "sm2");
    EXPECT_TRUE(get_opened_key(*kept.link, "demo", "rsa", "row-9", "sealed-9"));
}

TEST(OpenedKeys, PlainThreadsShareTheCache) {
    // No caller needs to be a coroutine: threads race keeping, reading and forgetting.
    Kept kept;
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < 2000; ++i) {
                if (t == 0 && i % 100 == 0) cache_pin(*kept.link, "demo", "sm2", secret("1234"));
                keep_opened_key(*kept.link, "demo", "sm2", secret("1234"), "row-1", "sealed-1", secret("KEY"));
                auto key = get_opened_key(*kept.link, "demo", "sm2", "row-1", "sealed-1");
                if (key) EXPECT_EQ(key->view(), "KEY");
            }
        });
    }
    for (auto& thread : threads) thread.join();
    EXPECT_TRUE(kept.has_pin());
}

// Each origin has PINs of its own: a PIN cached for one page, and the key it opened, are not there
// for another origin, for a request without Origin, nor for an empty Origin; the opaque origin
// "null" keeps nothing. What ends with the identity (its deletion, a new key) ends in every scope;
// a failed PIN is evicted from its own scope only.
TEST(PinScopes, EachOriginKeepsItsOwnPinsAndOpenedKeys) {
    const PinScope bank{"https://bank.example"}, shop{"https://shop.example"}, local{}, empty{""}, opaque{"null"};
    auto link = talv::services::ws_client::new_link_state();
    cache_pin(*link, "demo", "sm2", secret("1111"), bank);
    keep_opened_key(*link, "demo", "sm2", secret("1111"), "row-1", "sealed-1", secret("KEY"), bank);
    ASSERT_TRUE(get_opened_key(*link, "demo", "sm2", "row-1", "sealed-1", bank));
    EXPECT_EQ(get_cached_pin(*link, "demo", "sm2", bank)->view(), "1111");
    for (const auto& other : {shop, local, empty, opaque}) {
        SCOPED_TRACE(other.origin.value_or("(none)"));
        EXPECT_FALSE(get_cached_pin(*link, "demo", "sm2", other));
        EXPECT_FALSE(get_opened_key(*link, "demo", "sm2", "row-1", "sealed-1", other));
    }
    cache_pin(*link, "demo", "sm2", secret("2222"), opaque);
    keep_opened_key(*link, "demo", "sm2", secret("2222"), "row-1", "sealed-1", secret("KEY"), opaque);
    EXPECT_FALSE(get_cached_pin(*link, "demo", "sm2", opaque));
    EXPECT_FALSE(get_opened_key(*link, "demo", "sm2", "row-1", "sealed-1", opaque));
    // An origin that holds the identity's separator is no other identity's scope.
    EXPECT_FALSE(get_cached_pin(*link, "https://bank.example", "demo\x1Fsm2"));

    cache_pin(*link, "demo", "sm2", secret("3333"), local);
    keep_opened_key(*link, "demo", "sm2", secret("3333"), "row-1", "sealed-1", secret("KEY"), local);
    talv::state::remove_cached_pin_if(*link, "demo", "sm2", secret("3333"), local);
    EXPECT_FALSE(get_cached_pin(*link, "demo", "sm2", local));
    EXPECT_TRUE(get_cached_pin(*link, "demo", "sm2", bank));

    cache_pin(*link, "demo", "sm2", secret("3333"), local);
    keep_opened_key(*link, "demo", "sm2", secret("3333"), "row-1", "sealed-1", secret("KEY"), local);
    talv::state::forget_opened_key(*link, "demo", "sm2");
    EXPECT_FALSE(get_opened_key(*link, "demo", "sm2", "row-1", "sealed-1", bank));
    EXPECT_FALSE(get_opened_key(*link, "demo", "sm2", "row-1", "sealed-1", local));
    EXPECT_TRUE(get_cached_pin(*link, "demo", "sm2", bank) && get_cached_pin(*link, "demo", "sm2", local));

    cache_pin(*link, "demo", "rsa", secret("4444"), shop);
    talv::state::remove_cached_pin(*link, "demo", "sm2");
    EXPECT_FALSE(get_cached_pin(*link, "demo", "sm2", bank) || get_cached_pin(*link, "demo", "sm2", local));
    EXPECT_TRUE(get_cached_pin(*link, "demo", "rsa", shop));
}

}  // namespace
