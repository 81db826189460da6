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

using talv::state::PinCache;
using talv::state::PinScope;

const auto kLocal = PinScope::local_programs();

codec::SecretString secret(std::string_view text) { return codec::SecretString(text); }

// An identity ("demo", "sm2") with its PIN cached, the key opened from row "row-1" and the signing
// key read from it.
struct Kept {
    Kept() {
        cache.keep_pin(kLocal, "demo", "sm2", secret("1234"));
        cache.entry(kLocal, "demo", "sm2", "row-1", "sealed-1").keep_opened_key(secret("1234"), secret("KEY"));
        cache.entry(kLocal, "demo", "sm2", "row-1", "sealed-1").keep_sm2_signing_key(signing_key);
    }
    bool has_key() {
        const bool opened = cache.entry(kLocal, "demo", "sm2", "row-1", "sealed-1").opened_key().has_value();
        EXPECT_EQ(cache.entry(kLocal, "demo", "sm2", "row-1", "sealed-1").sm2_signing_key() == signing_key, opened);
        return opened;
    }
    std::shared_ptr<const talv::crypto::Sm2PrivateKey> signing_key = std::make_shared<talv::crypto::Sm2PrivateKey>();
    bool has_pin() { return cache.pin(kLocal, "demo", "sm2").has_value(); }
    PinCache cache;
};

TEST(OpenedKeys, HandedOutOnlyForTheRowAndSealedTextTheyCameFrom) {
    Kept kept;
    auto key = kept.cache.entry(kLocal, "demo", "sm2", "row-1", "sealed-1").opened_key();
    ASSERT_TRUE(key);
    EXPECT_EQ(key->view(), "KEY");
    EXPECT_FALSE(kept.cache.entry(kLocal, "demo", "sm2", "row-1", "sealed-2").opened_key());  // sealed text changed
    EXPECT_FALSE(kept.cache.entry(kLocal, "demo", "sm2", "row-2", "sealed-1").opened_key());  // row replaced
    EXPECT_FALSE(kept.cache.entry(kLocal, "demo", "rsa", "row-1", "sealed-1").opened_key());
    EXPECT_FALSE(kept.cache.entry(kLocal, "demo\x1Fsm2", "", "row-1", "sealed-1").opened_key());
    EXPECT_EQ(kept.cache.entry(kLocal, "demo", "sm2", "row-1", "sealed-1").sm2_signing_key(), kept.signing_key);
    EXPECT_FALSE(kept.cache.entry(kLocal, "demo", "sm2", "row-1", "sealed-2").sm2_signing_key());
    EXPECT_FALSE(kept.cache.entry(kLocal, "demo", "sm2", "row-2", "sealed-1").sm2_signing_key());
    // A signing key goes only beside the opened key it was read from.
    kept.cache.entry(kLocal, "demo", "sm2", "row-1", "sealed-2")
        .keep_sm2_signing_key(std::make_shared<talv::crypto::Sm2PrivateKey>());
    EXPECT_EQ(kept.cache.entry(kLocal, "demo", "sm2", "row-1", "sealed-1").sm2_signing_key(), kept.signing_key);

    // A key opened from the new text replaces the old one, and the signing key read from the old.
    kept.cache.entry(kLocal, "demo", "sm2", "row-1", "sealed-2").keep_opened_key(secret("1234"), secret("NEW"));
    EXPECT_FALSE(kept.has_key());
    EXPECT_EQ(kept.cache.entry(kLocal, "demo", "sm2", "row-1", "sealed-2").opened_key()->view(), "NEW");
    EXPECT_FALSE(kept.cache.entry(kLocal, "demo", "sm2", "row-1", "sealed-2").sm2_signing_key());
}

TEST(OpenedKeys, NotKeptUnlessTheSamePinIsStillCached) {
    PinCache cache;
    cache.entry(kLocal, "demo", "sm2", "row-1", "sealed-1").keep_opened_key(secret("1234"), secret("KEY"));
    EXPECT_FALSE(cache.entry(kLocal, "demo", "sm2", "row-1", "sealed-1").opened_key());
    // Opened with a PIN that another request replaced meanwhile.
    cache.keep_pin(kLocal, "demo", "sm2", secret("5678"));
    cache.entry(kLocal, "demo", "sm2", "row-1", "sealed-1").keep_opened_key(secret("1234"), secret("KEY"));
    EXPECT_FALSE(cache.entry(kLocal, "demo", "sm2", "row-1", "sealed-1").opened_key());
}

TEST(OpenedKeys, GoWithEveryPathThatForgetsOrReplacesThePin) {
    struct Path {
        const char* name;
        std::function<void(PinCache&)> run;
        bool pin_stays;
    };
    const std::vector<Path> paths{
        {"eviction of the failed PIN", [](PinCache& c) { c.forget_pin_if(kLocal, "demo", "sm2", secret("1234")); },
         false},
        {"deletion", [](PinCache& c) { c.forget_identity("demo", "sm2"); }, false},
        {"clear", [](PinCache& c) { c.clear(); }, false},
        {"PIN replaced", [](PinCache& c) { c.keep_pin(kLocal, "demo", "sm2", secret("5678")); }, true},
        {"key replaced by genkey", [](PinCache& c) { c.forget_opened_keys("demo", "sm2"); }, true},
    };
    for (const auto& path : paths) {
        Kept kept;
        path.run(kept.cache);
        EXPECT_FALSE(kept.has_key()) << path.name;
        EXPECT_EQ(kept.has_pin(), path.pin_stays) << path.name;
    }

    // An eviction for a PIN that is no longer the cached one leaves both.
    Kept kept;
    kept.cache.forget_pin_if(kLocal, "demo", "sm2", secret("0000"));
    EXPECT_TRUE(kept.has_key() && kept.has_pin());
    // Forgetting one identity leaves the others.
    kept.cache.keep_pin(kLocal, "demo", "rsa", secret("1"));
    kept.cache.entry(kLocal, "demo", "rsa", "row-9", "sealed-9").keep_opened_key(secret("1"), secret("RSA"));
    kept.cache.forget_identity("demo", "sm2");
    EXPECT_TRUE(kept.cache.entry(kLocal, "demo", "rsa", "row-9", "sealed-9").opened_key());
}

TEST(OpenedKeys, PlainThreadsShareTheCache) {
    // No caller needs to be a coroutine: threads race keeping, reading and forgetting.
    Kept kept;
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < 2000; ++i) {
                if (t == 0 && i % 100 == 0) kept.cache.keep_pin(kLocal, "demo", "sm2", secret("1234"));
                kept.cache.entry(kLocal, "demo", "sm2", "row-1", "sealed-1")
                    .keep_opened_key(secret("1234"), secret("KEY"));
                auto key = kept.cache.entry(kLocal, "demo", "sm2", "row-1", "sealed-1").opened_key();
                if (key) {
                    EXPECT_EQ(key->view(), "KEY");
                }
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
    const auto bank = PinScope::of_origin("https://bank.example"), shop = PinScope::of_origin("https://shop.example"),
               local = kLocal, empty = PinScope::of_origin(""), opaque = PinScope::of_origin("null");
    PinCache cache;
    cache.keep_pin(bank, "demo", "sm2", secret("1111"));
    cache.entry(bank, "demo", "sm2", "row-1", "sealed-1").keep_opened_key(secret("1111"), secret("KEY"));
    ASSERT_TRUE(cache.entry(bank, "demo", "sm2", "row-1", "sealed-1").opened_key());
    EXPECT_EQ(cache.pin(bank, "demo", "sm2")->view(), "1111");
    for (const auto& other : {shop, local, empty, opaque}) {
        SCOPED_TRACE(other.origin().value_or("(none)"));
        EXPECT_FALSE(cache.pin(other, "demo", "sm2"));
        EXPECT_FALSE(cache.entry(other, "demo", "sm2", "row-1", "sealed-1").opened_key());
    }
    cache.keep_pin(opaque, "demo", "sm2", secret("2222"));
    cache.entry(opaque, "demo", "sm2", "row-1", "sealed-1").keep_opened_key(secret("2222"), secret("KEY"));
    EXPECT_FALSE(cache.pin(opaque, "demo", "sm2"));
    EXPECT_FALSE(cache.entry(opaque, "demo", "sm2", "row-1", "sealed-1").opened_key());
    // An origin that holds the identity's separator is no other identity's scope.
    EXPECT_FALSE(cache.pin(kLocal, "https://bank.example", "demo\x1Fsm2"));

    cache.keep_pin(local, "demo", "sm2", secret("3333"));
    cache.entry(local, "demo", "sm2", "row-1", "sealed-1").keep_opened_key(secret("3333"), secret("KEY"));
    cache.forget_pin_if(local, "demo", "sm2", secret("3333"));
    EXPECT_FALSE(cache.pin(local, "demo", "sm2"));
    EXPECT_TRUE(cache.pin(bank, "demo", "sm2"));

    cache.keep_pin(local, "demo", "sm2", secret("3333"));
    cache.entry(local, "demo", "sm2", "row-1", "sealed-1").keep_opened_key(secret("3333"), secret("KEY"));
    cache.forget_opened_keys("demo", "sm2");
    EXPECT_FALSE(cache.entry(bank, "demo", "sm2", "row-1", "sealed-1").opened_key());
    EXPECT_FALSE(cache.entry(local, "demo", "sm2", "row-1", "sealed-1").opened_key());
    EXPECT_TRUE(cache.pin(bank, "demo", "sm2") && cache.pin(local, "demo", "sm2"));

    cache.keep_pin(shop, "demo", "rsa", secret("4444"));
    cache.forget_identity("demo", "sm2");
    EXPECT_FALSE(cache.pin(bank, "demo", "sm2") || cache.pin(local, "demo", "sm2"));
    EXPECT_TRUE(cache.pin(shop, "demo", "rsa"));
}

}  // namespace
