#pragma once
// How the identity records of table `identities` are read from a result row.

#include <tl/expected.hpp>

#include "cert/identity.hpp"
#include "db/sqlite.hpp"

namespace talv::db {

// Row readers: the full record and the list form look their columns up by name; the key row is
// read by position (0 `cert_type`, 1 `private_key`). The first unreadable column is the error.
tl::expected<cert::Identity, DbError> identity_from_row(const Statement& row);
tl::expected<cert::IdentityListItem, DbError> identity_list_item_from_row(const Statement& row);
tl::expected<cert::IdentityKeyRow, DbError> identity_key_row_from_row(const Statement& row);

}  // namespace talv::db
