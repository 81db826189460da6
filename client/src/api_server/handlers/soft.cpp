/*
 * Answers each of the eight soft identity routes with the error value of not_yet_available(). The
 * handlers are coroutines that finish without suspending once awaited; they read neither the
 * shared state nor their input, so the parameters are unnamed. Where a route has input, its
 * adapter extracts it first, and a malformed one gets the extractor's refusal instead.
 */
#include "api_server/handlers/soft.hpp"

namespace talv::api_server::handlers {

boost::asio::awaitable<ApiResult> soft_genkey(SharedLink, GenKeyRequest) { co_return tl::unexpected(not_yet_available()); }
boost::asio::awaitable<ApiResult> soft_install_cert(SharedLink, InstallCertRequest) {
    co_return tl::unexpected(not_yet_available());
}
boost::asio::awaitable<ApiResult> soft_sign(SharedLink, SignRequest) { co_return tl::unexpected(not_yet_available()); }
boost::asio::awaitable<ApiResult> soft_csr(SharedLink, SoftCsrRequest) { co_return tl::unexpected(not_yet_available()); }
boost::asio::awaitable<ApiResult> soft_delete(SharedLink, DeleteQuery) { co_return tl::unexpected(not_yet_available()); }
boost::asio::awaitable<ApiResult> soft_pubkey(SharedLink, NameQuery) { co_return tl::unexpected(not_yet_available()); }
boost::asio::awaitable<ApiResult> soft_get_cert(SharedLink, NameQuery) { co_return tl::unexpected(not_yet_available()); }
boost::asio::awaitable<ApiResult> soft_list(SharedLink) { co_return tl::unexpected(not_yet_available()); }

}  // namespace talv::api_server::handlers
