// The read-only soft routes: list, public key, certificate. No PIN, nothing written.

#include <fmt/format.h>

#include "api_server/handlers/soft.hpp"
#include "api_server/handlers/soft_common.hpp"
#include "cert/cert_info.hpp"
#include "cert/key_text.hpp"
#include "codec/base64.hpp"
#include "codec/pem.hpp"
#include "db/identity_repo.hpp"

namespace talv::api_server::handlers {
namespace asio = boost::asio;

namespace {

ApiError param_invalid_text(std::string text) { return ApiError::param_invalid(std::move(text)); }

// The certificate in the requested encoding. A stored PEM goes out as stored (PEM) or as the
// Base64 of its block (DER); a stored Base64 DER goes out as the canonical Base64 (DER) or
// wrapped into a CERTIFICATE block (PEM), so callers get the form they asked for either way.
tl::expected<std::string, ApiError> certificate_text(const std::string& stored, OutputEncoding encoding) {
    // Read before the encoding is looked at, so a stored text that does not parse is refused even
    // where it would have gone out unchanged.
    auto read = cert::read_certificate_text(stored);
    if (!read) return tl::unexpected(ApiError::internal(fmt::format("解析证书失败: {}", read.error())));
    if (read->from_pem) {
        if (encoding == OutputEncoding::Pem) return stored;
        auto body = cert::parse_cert_input(stored);
        if (!body) return tl::unexpected(ApiError::internal(fmt::format("证书 {}", body.error())));
        return std::move(*body);
    }
    // Encoded afresh from the decoded bytes instead of returning the stored text, which is what
    // makes the result canonical.
    if (encoding == OutputEncoding::Der) return codec::base64_encode(read->der);
    // Line ends are CRLF in a block built here, whereas a stored PEM keeps whatever line ends it
    // was saved with.
    auto pem = codec::pem_encode("CERTIFICATE", read->der, codec::LineEnding::CrLf);
    if (!pem) return tl::unexpected(ApiError::internal(fmt::format("证书 {}", pem.error().description())));
    return std::move(*pem);
}

// The fields are filled by position, so this order must match the declaration of CertDnData. Two
// fields of the same type swapped there would still compile and would answer with the values
// exchanged.
CertDnData dn_data(const cert::CertDnInfo& dn) {
    return CertDnData{dn.common_name, dn.organization, dn.organization_unit, dn.locality,
                      dn.state,       dn.country,      dn.email_address};
}

}  // namespace

// Lists the identities in Normal status. An empty store is a success with an empty list, not an
// error.
asio::awaitable<ApiResult> soft_list(RouterState) {
    auto listing = with_store([](db::Connection& conn) -> tl::expected<std::vector<cert::IdentityListItem>, ApiError> {
        auto items = db::list_identities(conn, cert::IdentityStatus::Normal, std::nullopt);
        if (!items) return tl::unexpected(ApiError::internal(fmt::format("查询身份列表失败: {}", items.error())));
        return std::move(*items);
    });
    auto items = co_await std::move(listing);
    if (!items) co_return tl::unexpected(std::move(items.error()));
    std::vector<SoftIdentityItem> out;
    out.reserve(items->size());
    // By now the pool job has ended and released the connection, so the conversion holds up no
    // other route. The items are ours alone, and their strings are moved out instead of copied.
    for (auto& item : *items) {
        out.push_back(SoftIdentityItem{std::move(item.name), std::move(item.cert_type), std::move(item.cn),
                                       item.is_registered, item.created_at, item.updated_at});
    }
    co_return api_success(out);
}

// Answers with the public key from the identity's row, so the private key is never unsealed. When
// no algorithm is given and several identities share the name, find_identity's choice decides
// whose key is returned.
asio::awaitable<ApiResult> soft_pubkey(RouterState, NameQuery query) {
    // The encoding is checked before the store is touched.
    auto encoding = parse_encoding(query.encoding);
    if (!encoding) co_return tl::unexpected(param_invalid_text(std::move(encoding.error())));
    auto finding = find_identity(query.name, query.alg);
    auto identity = co_await std::move(finding);
    if (!identity) co_return tl::unexpected(std::move(identity.error()));
    // The stored text goes out as it is for PEM; for DER it is cut down to the Base64 of its
    // block. A failure there lies in the stored data and not in the request, so it answers
    // INTERNAL.
    if (*encoding == OutputEncoding::Pem) co_return api_success(PublicKeyData{std::move(identity->public_key)});
    auto der = cert::parse_cert_input(identity->public_key);
    if (!der) co_return tl::unexpected(ApiError::internal(fmt::format("公钥 {}", der.error())));
    co_return api_success(PublicKeyData{std::move(*der)});
}

// Returns the certificate text together with details parsed from that same stored text, so the two
// cannot disagree. A bad encoding is refused before the store is read.
asio::awaitable<ApiResult> soft_get_cert(RouterState, NameQuery query) {
    auto encoding = parse_encoding(query.encoding);
    if (!encoding) co_return tl::unexpected(param_invalid_text(std::move(encoding.error())));
    auto finding = find_identity(query.name, query.alg);
    auto identity = co_await std::move(finding);
    if (!identity) co_return tl::unexpected(std::move(identity.error()));
    // An empty text means that the identity exists but has no certificate yet. The conflict answer
    // lets callers tell this from an unknown name, and the check has to come before the parsing
    // below, which needs a certificate to read.
    if (identity->ca_cert.empty()) co_return tl::unexpected(ApiError::conflict("未安装证书"));
    // Parsed ahead of the text conversion, so an unreadable certificate gives this error whichever
    // encoding was asked for.
    auto info = cert::load_cert_info(identity->ca_cert);
    if (!info) co_return tl::unexpected(ApiError::internal(fmt::format("解析证书失败: {}", info.error())));
    auto text = certificate_text(identity->ca_cert, *encoding);
    if (!text) co_return tl::unexpected(std::move(text.error()));
    co_return api_success(CertData{std::move(*text), info->serial_number, dn_data(info->subject),
                                   info->validity.not_before, info->validity.not_after});
}

}  // namespace talv::api_server::handlers
