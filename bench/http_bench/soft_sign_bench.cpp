// POST /soft/sign of a page with its PIN already cached, through the whole stack, on a store of the two
// benchmark identities and on one of 10,000 identities, and the costly steps on their own: opening
// the sealed key (PBKDF2-HMAC-SHA256, 100000 rounds, then AES-256-GCM), which only the first
// request of an identity pays now that the opened key stays beside its PIN, and the signature.
// What the round trip costs beyond the signature is the rest of the request: HTTP, routing, store
// lookup, pool hops and the envelope. And the first request after a PIN is typed: a page whose
// Origin is "null" keeps no PIN, so each of its requests meets the window, whose verifier opens the
// key; the route then signs with that key.

#include <benchmark/benchmark.h>

#include <stdlib.h>

#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/beast/http.hpp>
#include <nlohmann/json.hpp>
#include <openssl/evp.h>
#include <openssl/pem.h>

#include "async/runtime.hpp"
#include "cert/identity.hpp"
#include "cert/key_text.hpp"
#include "cert/sm2_signer.hpp"
#include "cipher/pin_seal.hpp"
#include "codec/base64.hpp"
#include "client_crypto/rsa/rsa_keys.hpp"
#include "db/global_db.hpp"
#include "db/identity_repo.hpp"
#include "db/sqlite.hpp"
#include "platform/folders.hpp"
#include "round_trip.hpp"
#include "state/pin_state.hpp"
#include "utils/pin_channel.hpp"

namespace {

namespace asio = boost::asio;
namespace http = boost::beast::http;
namespace fs = std::filesystem;

constexpr std::string_view kPin = "135790";

struct SoftKey {
    std::string private_pem;
    std::string sealed;
};

// A temporary store holding one SM2 and one RSA identity, their PINs cached for the page, served on the
// benchmark's runtime as the client serves it. The first request of each identity opens its key;
// the later ones find it beside the cached PIN.
class SoftSignWorld {
public:
    SoftSignWorld() {
        char pattern[] = "/tmp/talv-sign-bench-XXXXXX";
        if (::mkdtemp(pattern) == nullptr) throw std::runtime_error("mkdtemp");
        m_dir = pattern;
        ::setenv("TALV_DATA_DIR", pattern, 1);
        const auto scripts = *::platform::executable_dir() / "scripts" / "sql";
        fs::create_directories(scripts);
        for (const auto& entry : fs::directory_iterator(TALV_CLIENT_SQL_DIR)) {
            fs::copy_file(entry.path(), scripts / entry.path().filename(), fs::copy_options::overwrite_existing);
        }
        talv::bench::runtime();
        m_link = talv::services::ws_client::new_link_state();
        m_pins = talv::state::new_pin_state();
        for (const auto* alg : {"sm2", "rsa"}) add_identity(alg);

        m_port = talv::bench::serve_api(talv::bench::runtime().executor(), m_link, m_pins);
        asio::co_spawn(talv::bench::runtime().executor(), type_pins(talv::utils::init_pin_channel()), asio::detached);
    }
    ~SoftSignWorld() {
        std::error_code ec;
        fs::remove_all(m_dir, ec);
    }

    std::uint16_t port() const { return m_port; }
    const SoftKey& key(const std::string& alg) const { return alg == "sm2" ? m_sm2 : m_rsa; }

    // The process has one store: a case that wants the large one fills it with other identities
    // beside the two of the benchmark (one transaction), every other case empties it again and
    // compacts the file, before its timing starts. Either way the journal is then folded into the
    // file and emptied, so both sizes are read from the file alone.
    enum class StoreSize { Two, TenThousand };
    void hold(StoreSize size) {
        if (size == m_size) return;
        auto changed = talv::db::with_connection([&](talv::db::Connection& conn) -> std::string {
            auto resized = size == StoreSize::Two ? empty(conn) : fill(conn);
            if (!resized.empty()) return resized;
            auto folded = conn.execute_batch("PRAGMA wal_checkpoint(TRUNCATE)");
            return folded ? "" : folded.error().message;
        });
        if (!changed || !changed->empty()) throw std::runtime_error("store not resized");
        m_size = size;
    }

private:
    static constexpr int kLargeStore = 10'000;

    // The user at the PIN window: types the PIN into each window, which runs the request's verifier
    // on the blocking pool as the GUI does.
    static asio::awaitable<void> type_pins(talv::utils::PinReceiver receiver) {
        while (true) {
            auto receiving = receiver.receive();
            auto request = co_await std::move(receiving);
            if (!request) co_return;
            auto verifying = talv::async::run_blocking([verifier = request->verifier] { return verifier(kPin); });
            // A refused PIN cancels the window: the round trip then reports its status.
            auto verified = co_await std::move(verifying);
            request->reply.send(verified ? std::optional(codec::SecretString(kPin)) : std::nullopt);
        }
    }

    std::string empty(talv::db::Connection& conn) {
        auto emptied = conn.execute_batch("DELETE FROM identities WHERE name LIKE 'filler-%'; VACUUM");
        return emptied ? "" : emptied.error().message;
    }
    std::string fill(talv::db::Connection& conn) {
        auto tx = talv::db::Transaction::begin(conn);
        if (!tx) return tx.error().message;
        for (int i = 0; i < kLargeStore - 2; ++i) {
            auto filler =
                talv::cert::new_soft_identity(fmt::format("filler-{:05}", i), "sm2", m_sm2_public, m_sm2.sealed);
            if (!filler) return filler.error();
            if (auto put = talv::db::insert_identity(conn, *filler); !put) return put.error();
        }
        auto committed = tx->commit();
        return committed ? "" : committed.error().message;
    }

    void add_identity(const std::string& alg) {
        auto pair = talv::cert::generate_keypair_pem(alg);
        auto sealed = talv::cipher::seal_private_key(pair->private_key, kPin);
        auto identity = talv::cert::new_soft_identity("bench", alg, pair->public_key, *sealed);
        auto written = talv::db::with_connection([&](auto& conn) { return talv::db::replace_identity(conn, *identity); });
        if (!written || !*written) throw std::runtime_error("identity not stored");
        m_pins->cache.keep_pin(talv::state::PinScope::of_origin(talv::bench::kPageOrigin), "bench", alg,
                               codec::SecretString(kPin));
        (alg == "sm2" ? m_sm2 : m_rsa) = SoftKey{pair->private_key, *sealed};
        if (alg == "sm2") m_sm2_public = pair->public_key;
    }

    fs::path m_dir;
    std::shared_ptr<talv::services::ws_client::LinkState> m_link;
    std::shared_ptr<talv::state::PinState> m_pins;
    std::uint16_t m_port = 0;
    SoftKey m_sm2, m_rsa;
    std::string m_sm2_public;
    StoreSize m_size = StoreSize::Two;
};

SoftSignWorld& world() {
    static SoftSignWorld instance;
    return instance;
}

const std::string& message() {
    static const std::string text(32, 'm');
    return text;
}

void BM_soft_sign_round_trip(benchmark::State& state, const std::string& alg,
                             SoftSignWorld::StoreSize size = SoftSignWorld::StoreSize::Two,
                             std::string_view origin = talv::bench::kPageOrigin) {
    world().hold(size);
    http::request<http::string_body> request{http::verb::post, "/soft/sign", 11};
    request.set(http::field::content_type, "application/json");
    request.set(http::field::origin, origin);
    const auto data = codec::base64_encode({reinterpret_cast<const std::uint8_t*>(message().data()), message().size()});
    request.body() = nlohmann::json{{"name", "bench"}, {"alg", alg}, {"data", data}, {"fmt", "base64"}}.dump();
    request.prepare_payload();
    talv::bench::run_round_trips(state, world().port(), std::move(request));
}
BENCHMARK_CAPTURE(BM_soft_sign_round_trip, sm2, std::string("sm2"))->Name("soft_sign_round_trip_sm2/ours")->UseRealTime();
BENCHMARK_CAPTURE(BM_soft_sign_round_trip, sm2_10k, std::string("sm2"), SoftSignWorld::StoreSize::TenThousand)
    ->Name("soft_sign_round_trip_sm2_10k/ours")->UseRealTime();
BENCHMARK_CAPTURE(BM_soft_sign_round_trip, sm2x8, std::string("sm2"))
    ->Name("soft_sign_round_trip_sm2/ours")->Threads(8)->UseRealTime();
BENCHMARK_CAPTURE(BM_soft_sign_round_trip, rsa, std::string("rsa"))->Name("soft_sign_round_trip_rsa/ours")->UseRealTime();
BENCHMARK_CAPTURE(BM_soft_sign_round_trip, typed_pin, std::string("sm2"), SoftSignWorld::StoreSize::Two, "null")
    ->Name("soft_sign_typed_pin_sm2/ours")
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

// The identity lookup alone, as a request makes it on the connection it holds.
void BM_lookup(benchmark::State& state, SoftSignWorld::StoreSize size) {
    world().hold(size);
    auto conn = talv::db::global_db();
    if (!conn) throw std::runtime_error(conn.error());
    for (auto _ : state) {
        auto found = talv::db::find_normal_identity_by_name(**conn, "bench", std::string_view("sm2"));
        if (!found || !found->first) {
            state.SkipWithError("not found");
            break;
        }
        benchmark::DoNotOptimize(found->first->private_key.data());
    }
}
BENCHMARK_CAPTURE(BM_lookup, two, SoftSignWorld::StoreSize::Two)->Name("soft_sign_lookup/ours");
BENCHMARK_CAPTURE(BM_lookup, ten_thousand, SoftSignWorld::StoreSize::TenThousand)->Name("soft_sign_lookup_10k/ours");

void BM_open_sealed_key(benchmark::State& state) {
    const auto& sealed = world().key("sm2").sealed;
    for (auto _ : state) {
        auto opened = talv::cipher::open_private_key(sealed, kPin);
        if (!opened) state.SkipWithError("not opened");
        benchmark::DoNotOptimize(opened->view().data());
    }
}
BENCHMARK(BM_open_sealed_key)->Name("soft_sign_open_sealed_key/ours")->Unit(benchmark::kMillisecond);

codec::ByteView message_bytes() {
    return {reinterpret_cast<const std::uint8_t*>(message().data()), message().size()};
}

void BM_sm2_sign_ours(benchmark::State& state) {
    const auto& pem = world().key("sm2").private_pem;
    for (auto _ : state) {
        auto signature = talv::cert::sign_sm2_base64(message_bytes(), pem, std::nullopt);
        if (!signature) state.SkipWithError("not signed");
        benchmark::DoNotOptimize(signature->data());
    }
}
BENCHMARK(BM_sm2_sign_ours)->Name("soft_sign_sm2_from_pem/ours");

void BM_rsa_sign_ours(benchmark::State& state) {
    const auto& pem = world().key("rsa").private_pem;
    for (auto _ : state) {
        auto signature = talv::crypto::rsa_sign_sha256(message_bytes(), pem);
        if (!signature) state.SkipWithError("not signed");
        benchmark::DoNotOptimize(signature->data());
    }
}
BENCHMARK(BM_rsa_sign_ours)->Name("soft_sign_rsa_from_pem/ours");

// The same work on OpenSSL alone: read the PKCS#8 text, sign with SM3 and the default ID.
void BM_sm2_sign_openssl(benchmark::State& state) {
    const auto& pem = world().key("sm2").private_pem;
    static constexpr std::string_view kId = "1234567812345678";
    for (auto _ : state) {
        BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
        EVP_PKEY* key = PEM_read_bio_PrivateKey(bio, nullptr, nullptr, nullptr);
        BIO_free(bio);
        if (key == nullptr) {
            state.SkipWithError("key not read");
            break;
        }
        EVP_MD_CTX* md = EVP_MD_CTX_new();
        EVP_PKEY_CTX* pctx = EVP_PKEY_CTX_new(key, nullptr);
        EVP_PKEY_CTX_set1_id(pctx, kId.data(), kId.size());
        EVP_MD_CTX_set_pkey_ctx(md, pctx);
        EVP_DigestSignInit(md, nullptr, EVP_sm3(), nullptr, key);
        unsigned char signature[80];
        std::size_t length = sizeof signature;
        if (EVP_DigestSign(md, signature, &length, message_bytes().data(), message_bytes().size()) != 1) {
            state.SkipWithError("not signed");
        }
        benchmark::DoNotOptimize(signature);
        EVP_MD_CTX_free(md);
        EVP_PKEY_CTX_free(pctx);
        EVP_PKEY_free(key);
    }
}
BENCHMARK(BM_sm2_sign_openssl)->Name("soft_sign_sm2_from_pem/openssl");

}  // namespace
