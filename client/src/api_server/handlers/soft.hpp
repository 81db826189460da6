#pragma once
// The routes of soft identities: keys generated, sealed under the user's PIN and kept in the
// identity store; certificates installed, read and requested; data signed; identities deleted.

#include "api_server/handlers/handler.hpp"
#include "api_server/request_types.hpp"

namespace talv::api_server::handlers {

boost::asio::awaitable<ApiResult> soft_genkey(SharedLink link, GenKeyRequest request);
boost::asio::awaitable<ApiResult> soft_install_cert(SharedLink link, InstallCertRequest request);
boost::asio::awaitable<ApiResult> soft_sign(SharedLink link, SignRequest request);
boost::asio::awaitable<ApiResult> soft_csr(SharedLink link, SoftCsrRequest request);
boost::asio::awaitable<ApiResult> soft_delete(SharedLink link, DeleteQuery query);
boost::asio::awaitable<ApiResult> soft_pubkey(SharedLink link, NameQuery query);
boost::asio::awaitable<ApiResult> soft_get_cert(SharedLink link, NameQuery query);
boost::asio::awaitable<ApiResult> soft_list(SharedLink link);

}  // namespace talv::api_server::handlers
