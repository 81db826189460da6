// POST /soft/genkey and /soft/install-cert: creating a soft identity with a new key pair sealed
// under its PIN, and completing it with a certificate issued for its public key.

#include <boost/asio/this_coro.hpp>
#include <fmt/format.h>

#include "api_server/handlers/soft.hpp"
#include "api_server/handlers/soft_common.hpp"
#include "api_server/pin_guard.hpp"
#include "async/runtime.hpp"
#include "cert/cert_info.hpp"
#include "cert/key_text.hpp"
#include "cipher/pin_seal.hpp"
#include "codec/pem.hpp"
#include "codec/utf8.hpp"
#include "db/identity_ops.hpp"
#include "db/identity_repo.hpp"
#include "logging/log.hpp"
#include "logging/outside_text.hpp"

namespace talv::api_server::handlers {
namespace asio = boost::asio;

namespace {

const std::shared_ptr<spdlog::logger>& cert_log() {
    static const auto log = logging::logger("talv_client::api_server::handlers::soft_cert");
    return log;
}

// The sealed key of the identity (name, alg) when one exists, whatever its state.
asio::awaitable<tl::expected<std::optional<std::string>, ApiError>> existing_sealed_key(std::string name,
                                                                                        std::string alg) {
    auto reading = with_store([name = std::move(name), alg = std::move(alg)](
                                  db::Connection& conn) -> tl::expected<std::optional<std::string>, ApiError> {
        auto rows = db::find_identity_key_by_name(conn, name, alg);
        if (!rows) return tl::unexpected(ApiError::internal(std::move(rows.error())));
        if (rows->empty()) return std::optional<std::string>{};
        return std::optional<std::string>{std::move(rows->front().private_key)};
    });
    co_return co_await std::move(reading);
}

// The key pair with its private half already sealed; the clear private key lives only in here.
struct SealedKeyPair {
    std::string public_key;
    std::string sealed_private_key;
};

asio::awaitable<tl::expected<SealedKeyPair, ApiError>> store_identity(const GenKeyRequest& request, SealedKeyPair keys) {
    auto identity = cert::new_soft_identity(request.name, request.alg, std::move(keys.public_key),
                                            std::move(keys.sealed_private_key));
    if (!identity) co_return tl::unexpected(ApiError::internal(fmt::format("保存身份失败: {}", identity.error())));
    auto writing = with_store([identity = std::move(*identity)](db::Connection& conn) mutable
                              -> tl::expected<SealedKeyPair, ApiError> {
        if (auto written = db::replace_identity(conn, identity); !written) {
            return tl::unexpected(ApiError::internal(fmt::format("保存身份失败: {}", written.error())));
        }
        return SealedKeyPair{std::move(identity.public_key), {}};
    });
    co_return co_await std::move(writing);
}

std::string comparable_pem(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') continue;
        out.push_back(text[i]);
    }
    return std::string(codec::trim_whitespace(out));
}

// The certificate must carry the identity's own public key. Errors: "解析证书失败: {}",
// "提取证书公钥失败: {}", "公钥不匹配" (all PARAM_INVALID); the common name on success.
tl::expected<std::string, ApiError> check_certificate(const std::string& cert_text, const cert::Identity& identity) {
    auto info = cert::load_cert_info(cert_text);
    if (!info) return tl::unexpected(ApiError::param_invalid(fmt::format("解析证书失败: {}", info.error())));
    auto spki = cert::extract_cert_public_key(cert_text);
    if (!spki) return tl::unexpected(ApiError::param_invalid(fmt::format("提取证书公钥失败: {}", spki.error())));
    auto pem = codec::pem_encode("PUBLIC KEY", *spki, codec::LineEnding::CrLf);
    if (!pem) {
        return tl::unexpected(
            ApiError::param_invalid(fmt::format("提取证书公钥失败: {}", pem.error().description())));
    }
    if (comparable_pem(*pem) != comparable_pem(identity.public_key)) {
        return tl::unexpected(ApiError::param_invalid("公钥不匹配"));
    }
    return std::move(info->subject.common_name);
}

// The record as it was written (updated_at now).
asio::awaitable<tl::expected<cert::Identity, ApiError>> save_identity(cert::Identity identity) {
    auto writing = with_store([identity = std::move(identity)](db::Connection& conn) mutable
                              -> tl::expected<cert::Identity, ApiError> {
        auto changed = db::update_identity(conn, identity);
        if (!changed) return tl::unexpected(ApiError::internal(fmt::format("更新身份失败: {}", changed.error())));
        // The row was replaced (a new key by /soft/genkey) or removed while the PIN was asked for.
        if (*changed != 1) return tl::unexpected(ApiError::identity_not_found());
        return std::move(identity);
    });
    co_return co_await std::move(writing);
}

// The result of a pool job, or INTERNAL with `task_template` around the failure of the job itself.
template <class T>
asio::awaitable<tl::expected<T, ApiError>> pool_result(asio::awaitable<T> job, std::string_view task_template) {
    std::string failure;
    try {
        co_return co_await std::move(job);
    } catch (const std::exception& error) {
        failure = error.what();
    } catch (...) {
        failure = "未知异常";
    }
    co_return tl::unexpected(ApiError::internal(fmt::format(fmt::runtime(task_template), failure)));
}

}  // namespace

asio::awaitable<ApiResult> soft_genkey(RouterState shared, GenKeyRequest request) {
    if (request.alg != "sm2" && request.alg != "rsa") co_return tl::unexpected(ApiError::param_invalid("不支持的算法"));
    auto encoding = parse_encoding(request.encoding);
    if (!encoding) co_return tl::unexpected(ApiError::param_invalid(std::move(encoding.error())));
    auto looking = existing_sealed_key(request.name, request.alg);
    auto existing = co_await std::move(looking);
    if (!existing) co_return tl::unexpected(std::move(existing.error()));
    if (*existing) {
        cert_log()->info("genkey: 身份已存在，验证 PIN 后覆盖重新生成 name={} alg={}", logging::bounded(request.name),
                          request.alg);
    }

    cert_log()->info("genkey: 开始 PIN 验证 name={} alg={}", logging::bounded(request.name), request.alg);
    // Over an existing identity the window says that its key and certificate go.
    const auto operation = *existing ? utils::PinOperation::ReplaceKey : utils::PinOperation::GenerateKey;
    auto guarding = obtain_pin(*shared.pins, request.name, request.alg, std::move(*existing),
                               pin_scope(shared), operation, std::nullopt, shared.deadline);
    auto pin = co_await std::move(guarding);
    if (!pin) co_return tl::unexpected(guard_refusal(pin.error()));
    cert_log()->info("genkey: PIN 验证通过，开始生成 {} 密钥对", request.alg);

    auto generating = async::run_blocking([alg = request.alg] { return cert::generate_keypair_pem(alg); });
    auto pair = co_await pool_result(std::move(generating), "密钥生成任务异常: {}");
    if (!pair) co_return tl::unexpected(std::move(pair.error()));
    if (!*pair) co_return tl::unexpected(ApiError::internal(std::move(pair->error())));
    // Wiped whichever way the request ends from here.
    codec::SecretString private_pem(std::move((*pair)->private_key));
    cert_log()->info("genkey: 密钥对生成完成");

    auto sealing = async::run_blocking([key = std::move(private_pem), pin = std::move(*pin)] {
        return cipher::seal_private_key(key.view(), pin.view());
    });
    auto sealed = co_await pool_result(std::move(sealing), "私钥加密任务异常: {}");
    // Checked right before the write: a request whose time limit passed during the sealing has
    // been answered already and must not replace the identity now.
    const auto state = co_await asio::this_coro::cancellation_state;
    if (state.cancelled() != asio::cancellation_type::none) co_return tl::unexpected(ApiError::internal("请求已超时"));
    if (!sealed) co_return tl::unexpected(std::move(sealed.error()));
    if (!*sealed) co_return tl::unexpected(ApiError::internal(fmt::format("私钥加密失败: {}", sealed->error())));
    cert_log()->info("genkey: 私钥加密完成，写入数据库");

    auto storing = store_identity(request, SealedKeyPair{std::move((*pair)->public_key), std::move(**sealed)});
    auto stored = co_await std::move(storing);
    if (!stored) co_return tl::unexpected(std::move(stored.error()));
    // The PIN stays for the new key; the old key opened with it goes.
    shared.pins->cache.forget_opened_keys(request.name, request.alg);
    cert_log()->info("genkey: 完成 name={}", logging::bounded(request.name));

    if (*encoding == OutputEncoding::Pem) co_return api_success(PublicKeyData{std::move(stored->public_key)});
    auto der = cert::parse_cert_input(stored->public_key);
    if (!der) co_return tl::unexpected(ApiError::internal(fmt::format("公钥 {}", der.error())));
    co_return api_success(PublicKeyData{std::move(*der)});
}

asio::awaitable<ApiResult> soft_install_cert(RouterState shared, InstallCertRequest request) {
    auto finding = find_identity(request.name, request.alg);
    auto identity = co_await std::move(finding);
    if (!identity) co_return tl::unexpected(std::move(identity.error()));
    // Checked before the guard: a wrong certificate never asks the user for a PIN.
    auto common_name = check_certificate(request.cert, *identity);
    if (!common_name) co_return tl::unexpected(std::move(common_name.error()));
    auto guarding = ensure_pin(*shared.pins, identity->name, identity->cert_type, identity->private_key,
                               pin_scope(shared), utils::PinOperation::InstallCert, std::nullopt, shared.deadline);
    if (auto guarded = co_await std::move(guarding); !guarded) co_return tl::unexpected(guard_refusal(guarded.error()));

    identity->ca_cert = std::move(request.cert);
    identity->cn = std::move(*common_name);
    identity->is_registered = true;
    auto saving = save_identity(std::move(*identity));
    if (auto saved = co_await std::move(saving); !saved) co_return tl::unexpected(std::move(saved.error()));
    co_return api_success(SuccessData{true});
}

}  // namespace talv::api_server::handlers
