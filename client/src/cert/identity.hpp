#pragma once
// The soft identity as it lives in table `identities`: the full record, its list form, its key
// row, its state and its registration information, with their rules.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <tl/expected.hpp>

namespace talv::cert {

enum class IdentityStatus : std::int64_t { Normal = 0, Deleted = 1 };

// Every text but `uuid` is non-NULL in rows the client writes: absent values are empty texts.
struct Identity {
    std::string id;                   // UUID version 7, hyphenated lower case
    std::optional<std::string> uuid;  // identifier of the creating request
    std::string name;
    bool is_registered = false;
    IdentityStatus status = IdentityStatus::Normal;
    std::int64_t sort_order = 0;
    std::string public_key;   // "PUBLIC KEY" PEM
    std::string private_key;  // sealed under the PIN
    std::string api_url;
    std::string cert_type;  // "sm2" or "rsa"
    std::string ca_cert;
    std::string cn;
    std::string ca_identity;
    std::string reg_info;  // RegInfo JSON, or empty
    std::string csr;
    std::int64_t created_at = 0;  // Unix seconds, UTC
    std::int64_t updated_at = 0;
    std::optional<std::int64_t> deleted_at;

    friend bool operator==(const Identity&, const Identity&) = default;
};

struct IdentityListItem {
    std::string id;
    std::string name;
    std::string cn;
    std::string cert_type;
    bool is_registered = false;
    IdentityStatus status = IdentityStatus::Normal;
    std::int64_t sort_order = 0;
    std::int64_t created_at = 0;
    std::int64_t updated_at = 0;

    friend bool operator==(const IdentityListItem&, const IdentityListItem&) = default;
};

// The algorithm (`cert_type`) and the sealed private key of one identity.
struct IdentityKeyRow {
    std::string cert_type;
    std::string private_key;

    friend bool operator==(const IdentityKeyRow&, const IdentityKeyRow&) = default;
};

// One subject attribute of a certificate request.
struct SubjectItem {
    std::string name;
    std::string value;

    friend bool operator==(const SubjectItem&, const SubjectItem&) = default;
};

// Registration information, kept as JSON text in column `reg_info`.
struct RegInfo {
    std::string uuid;
    std::string key_name;  // JSON key "keyName"
    std::vector<SubjectItem> subject;
    std::string identity_dir_name;  // "identityDirName"
    std::string csr_json;           // "csrJson"
    std::int64_t ts = 0;
    std::string cert_type;    // "certType"
    std::string resolve_url;  // "resolveUrl"

    friend bool operator==(const RegInfo&, const RegInfo&) = default;
};

// The current Unix time in whole seconds, UTC: the clock of every identity timestamp.
std::int64_t unix_now_secs();

// The record a fresh soft identity gets: a new UUID version 7 id, the name and algorithm, the
// keys, created and updated now, everything else empty. Error: "生成身份 ID 失败".
tl::expected<Identity, std::string> new_soft_identity(std::string name, std::string cert_type, std::string public_key,
                                                      std::string sealed_private_key);

IdentityListItem identity_to_list_item(const Identity& identity);

// RegInfo JSON: an object with all eight keys (others ignored, none twice), or an array of the
// eight values in order. Errors are the reader's texts ("missing field `ts`").
tl::expected<RegInfo, std::string> parse_reg_info(std::string_view json);
// The longest subject text parse_subject_items reads: far beyond any real subject.
inline constexpr std::size_t kMaxSubjectBytes = 64 * 1024;
// The deepest nesting of arrays and objects parse_subject_items reads: items may carry other keys
// holding anything, so the bound sits far beyond any real subject and only stops a text built to nest.
inline constexpr std::size_t kMaxSubjectDepth = 64;

// A subject alone: a JSON array of SubjectItem under the same rules (object with `name` and `value`,
// other keys skipped whatever they hold, none twice; or a two-text array). Errors are the reader's
// texts; a text longer than kMaxSubjectBytes, or nested deeper than kMaxSubjectDepth, is
// refused (the latter with "recursion limit exceeded", as soon as it is met).
tl::expected<std::vector<SubjectItem>, std::string> parse_subject_items(std::string_view json);
// Compact JSON with the eight keys in order.
tl::expected<std::string, std::string> reg_info_to_json(const RegInfo& info);

}  // namespace talv::cert
