-- 001_initial_schema.sql
-- The identity store's first schema: the migration record and the identities table.
--
-- Migration scripts are named NNN_short_description.sql: a three-digit, zero-padded version, an
-- underscore and a short description in lower-case English words joined by underscores, for
-- example 001_initial_schema.sql, 002_add_email.sql, 010_fix_index.sql, so that the names sort
-- alphabetically in version order. Each version runs once and is recorded in schema_migrations,
-- inside a transaction of its own: a script must not begin, commit or roll back one itself.

CREATE TABLE IF NOT EXISTS schema_migrations (
    version INTEGER PRIMARY KEY,
    applied_at INTEGER NOT NULL
);

CREATE TABLE IF NOT EXISTS identities (
    id TEXT PRIMARY KEY,
    uuid TEXT,
    name TEXT NOT NULL,
    is_registered INTEGER NOT NULL DEFAULT 0,
    cn TEXT DEFAULT '',
    status INTEGER NOT NULL DEFAULT 0,
    sort_order INTEGER NOT NULL DEFAULT 0,
    public_key TEXT NOT NULL,
    private_key TEXT NOT NULL,
    cert_type TEXT DEFAULT '',
    ca_cert TEXT DEFAULT '',
    api_url TEXT DEFAULT '',
    reg_info TEXT DEFAULT '',
    ca_identity TEXT DEFAULT '',
    csr TEXT DEFAULT '',
    created_at INTEGER NOT NULL,
    updated_at INTEGER,
    deleted_at INTEGER,
    UNIQUE (name, cert_type)
);

CREATE INDEX IF NOT EXISTS idx_identities_status ON identities (status);
CREATE INDEX IF NOT EXISTS idx_identities_sort ON identities (sort_order);
CREATE INDEX IF NOT EXISTS idx_identities_deleted_at ON identities (deleted_at) WHERE deleted_at IS NOT NULL;
CREATE INDEX IF NOT EXISTS idx_identities_status_sort_updated ON identities (status, sort_order, updated_at);
CREATE INDEX IF NOT EXISTS idx_identities_uuid_registered_status ON identities (uuid, is_registered, status);
CREATE INDEX IF NOT EXISTS idx_identities_public_key ON identities (public_key);
