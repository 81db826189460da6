#pragma once
// The routes of soft identities: keys generated, sealed under the user's PIN and kept in the
// identity store; certificates installed, read and requested; data signed; identities deleted.

#include "api_server/handlers/handler.hpp"
#include "api_server/request_types.hpp"

namespace talv::api_server::handlers {

boost::asio::awaitable<ApiResult> soft_genkey(RouterState shared, GenKeyRequest request);
boost::asio::awaitable<ApiResult> soft_install_cert(RouterState shared, InstallCertRequest request);
boost::asio::awaitable<ApiResult> soft_sign(RouterState shared, SignRequest request);
boost::asio::awaitable<ApiResult> soft_csr(RouterState shared, SoftCsrRequest request);
boost::asio::awaitable<ApiResult> soft_delete(RouterState shared, DeleteQuery query);
boost::asio::awaitable<ApiResult> soft_pubkey(RouterState shared, NameQuery query);
boost::asio::awaitable<ApiResult> soft_get_cert(RouterState shared, NameQuery query);
boost::asio::awaitable<ApiResult> soft_list(RouterState shared);

}  // namespace talv::api_server::handlers
