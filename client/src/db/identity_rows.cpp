/*
 * Turns the current row of a statement into identity records. The full and list readers assign
 * field after field through NamedColumns, which keeps the first failure and answers later reads
 * with default values, so each reader checks for an error once, at its end, and drops the
 * half-filled record. The key reader goes straight to the statement by position. None of them
 * steps the statement: the caller must already have stepped it onto a row.
 */
#include "db/identity_rows.hpp"

#include <algorithm>
#include <string_view>
#include <vector>

namespace talv::db {

namespace {

template <class T>
using DbResult = tl::expected<T, DbError>;

// Reads named columns of one row, stopping at the first failure. The row's column names are
// taken once: each read finds its column among them, the first of that name, as require_column.
class NamedColumns {
public:
    // The row is held by reference and the names are views into memory the statement owns, so the
    // statement must outlive this object.
    explicit NamedColumns(const Statement& row) : m_row(row) {
        const int count = row.column_count();
        m_names.reserve(static_cast<std::size_t>(count));
        for (int i = 0; i < count; ++i) m_names.push_back(row.column_name_view(i));
    }

    // Empty while all reads have succeeded. Once set it is not replaced, so it names the first
    // failing column in the order the reader asks for them.
    std::optional<DbError> error;

    std::string text(std::string_view name) {
        return read<std::string>(name, [&](int i) { return m_row.column_text(i); });
    }
    std::optional<std::string> optional_text(std::string_view name) {
        return read<std::optional<std::string>>(name, [&](int i) { return m_row.column_optional_text(i); });
    }
    std::int64_t int64(std::string_view name) {
        return read<std::int64_t>(name, [&](int i) { return m_row.column_int64(i); });
    }
    std::optional<std::int64_t> optional_int64(std::string_view name) {
        return read<std::optional<std::int64_t>>(name, [&](int i) { return m_row.column_optional_int64(i); });
    }
    // Any non-zero integer counts as true. NULL, text or a number outside 32 bits is an error, not
    // false.
    bool flag(std::string_view name) {
        return read<bool>(name, [&](int i) { return m_row.column_int32(i).map([](std::int32_t v) { return v != 0; }); });
    }
    cert::IdentityStatus status() {
        return read<cert::IdentityStatus>("status", [&](int i) -> DbResult<cert::IdentityStatus> {
            auto value = m_row.column_int32(i);
            if (!value) return tl::unexpected(value.error());
            // Only 0 and 1 are known states; a stored 2 fails the whole row instead of passing as
            // a normal identity.
            if (*value == 0) return cert::IdentityStatus::Normal;
            if (*value == 1) return cert::IdentityStatus::Deleted;
            // The conversion of the stored integer fails as such, without the column's position.
            return tl::unexpected(invalid_column_type(0, "status", ValueType::Integer));
        });
    }

private:
    // Common path of the typed readers: `read_at` receives the column's position and returns a
    // value or an error. T must be default-constructible, because a T{} stands in for the value
    // after a failure.
    template <class T, class Read>
    T read(std::string_view name, Read&& read_at) {
        if (error) return T{};
        const auto found = std::ranges::find(m_names, name);
        if (found == m_names.end()) {
            // Repeats the lookup only to obtain its error text. It searches the same names, so it
            // fails here too and `.error()` may be taken unchecked.
            error = m_row.require_column(name).error();
            return T{};
        }
        // The names were collected from column 0 upwards, so the distance from the beginning is
        // the column's position: a name found third gives 2.
        auto value = read_at(static_cast<int>(found - m_names.begin()));
        if (!value) {
            error = value.error();
            return T{};
        }
        return std::move(*value);
    }

    const Statement& m_row;
    std::vector<std::string_view> m_names;
};

}  // namespace

tl::expected<cert::Identity, DbError> identity_from_row(const Statement& row) {
    NamedColumns col{row};
    cert::Identity identity;
    identity.id = col.text("id");
    identity.uuid = col.optional_text("uuid");
    identity.name = col.text("name");
    identity.is_registered = col.flag("is_registered");
    identity.status = col.status();
    identity.sort_order = col.int64("sort_order");
    identity.public_key = col.text("public_key");
    identity.private_key = col.text("private_key");
    identity.api_url = col.text("api_url");
    identity.cert_type = col.text("cert_type");
    identity.ca_cert = col.text("ca_cert");
    identity.cn = col.text("cn");
    identity.ca_identity = col.text("ca_identity");
    identity.reg_info = col.text("reg_info");
    identity.csr = col.text("csr");
    identity.created_at = col.int64("created_at");
    identity.updated_at = col.int64("updated_at");
    identity.deleted_at = col.optional_int64("deleted_at");
    // Has to come before the record is returned: after a failure the remaining fields hold only
    // defaults.
    if (col.error) return tl::unexpected(std::move(*col.error));
    return identity;
}

tl::expected<cert::IdentityListItem, DbError> identity_list_item_from_row(const Statement& row) {
    NamedColumns col{row};
    cert::IdentityListItem item;
    item.id = col.text("id");
    item.name = col.text("name");
    item.cn = col.text("cn");
    item.cert_type = col.text("cert_type");
    item.is_registered = col.flag("is_registered");
    item.status = col.status();
    item.sort_order = col.int64("sort_order");
    item.created_at = col.int64("created_at");
    item.updated_at = col.int64("updated_at");
    if (col.error) return tl::unexpected(std::move(*col.error));
    return item;
}

// Works by position, so the SELECT must list the algorithm first and the key second; swapped text
// columns would be accepted unnoticed. NULL in either column is an error.
tl::expected<cert::IdentityKeyRow, DbError> identity_key_row_from_row(const Statement& row) {
    auto cert_type = row.column_text(0);
    if (!cert_type) return tl::unexpected(cert_type.error());
    auto private_key = row.column_text(1);
    if (!private_key) return tl::unexpected(private_key.error());
    return cert::IdentityKeyRow{std::move(*cert_type), std::move(*private_key)};
}

}  // namespace talv::db
