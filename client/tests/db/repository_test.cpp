/*
 * Exercises the identity repository against a real SQLite file: the exact statements it sends, the
 * order and filters of its lists, its lookups, and the operations that change rows. Each test
 * starts with a new database, fills it through insert_identity or raw SQL, calls the functions and
 * then reads the table back to see what was stored. Three rules recur: a name is unique per
 * algorithm, deleted identities included; finding nothing is a success with an empty result; and a
 * failed operation on several rows leaves them as they were.
 */
#include <gtest/gtest.h>

#include <functional>
#include <random>

#include <fmt/format.h>

#include "db/identity_ops.hpp"
#include "db/identity_repo.hpp"
#include "db_helpers.hpp"

using namespace talv;
using cert::Identity;
using cert::IdentityStatus;
using talv::test::exec;
using talv::test::rows_of;
using Rows = std::vector<std::vector<std::string>>;

namespace {

// The directory is declared first so that the path exists when the connection opens and the
// connection closes before the directory object is destroyed.
struct RepoFixture : ::testing::Test {
    test::TempDir dir{"repo"};
    db::Connection conn = test::open_test_db(dir / "data.db");

    // Both keys are derived from the id, so make("r", ...) stores "sealed-r". Tests rely on this
    // when they compare keys or build key rows by hand. Fields not set here keep the defaults of
    // Identity.
    static Identity make(const std::string& id, const std::string& name, const std::string& alg,
                         std::int64_t created_at = 100, std::int64_t sort_order = 0) {
        Identity r;
        r.id = id;
        r.name = name;
        r.cert_type = alg;
        r.public_key = "pub-" + id;
        r.private_key = "sealed-" + id;
        r.created_at = created_at;
        r.updated_at = created_at;
        r.sort_order = sort_order;
        return r;
    }
    // A failed ASSERT in a helper returns from the helper alone; the calling test goes on after
    // the failure is recorded.
    void put(const Identity& r) {
        auto done = db::insert_identity(conn, r);
        ASSERT_TRUE(done) << done.error();
    }
    std::vector<std::string> ids(const std::vector<cert::IdentityListItem>& items) {
        std::vector<std::string> out;
        for (const auto& i : items) out.push_back(i.id);
        return out;
    }
    // ASSERT needs a function that returns void, so a missing row is recorded with EXPECT and an
    // empty Identity comes back. The caller's comparisons can then go on without dereferencing
    // nothing.
    Identity get(const std::string& id) {
        auto found = db::get_identity_by_id(conn, id);
        EXPECT_TRUE(found && *found) << id;
        return found && *found ? **found : Identity{};
    }
};

}  // namespace

// Each statement's text exactly as it reaches SQLite, values bound apart from it.
TEST_F(RepoFixture, StatementTexts) {
    // The texts are compared character by character, including line breaks, indentation and the
    // double space before reg_info in one of them. A change of layout in the repository has to be
    // repeated here.
    const std::string kSelectKey = "SELECT cert_type, private_key FROM identities WHERE name = ?";
    const std::string kList =
        "SELECT id, name, cn, cert_type, is_registered, status, sort_order, created_at, updated_at FROM identities \n"
        "                 WHERE status = ? ";
    const std::string kFullById =
        "SELECT id, name, cn, is_registered, status, sort_order, reg_info, ca_identity,\n"
        "                    ca_cert, public_key, private_key, api_url, cert_type, csr, created_at, updated_at, "
        "deleted_at, uuid\n             FROM identities WHERE id = ?";
    // The first nine columns are those of the list in the same order, which lets a bad value in
    // them report the list's index. The unary plus in "+status = ?", added in the cases below,
    // keeps SQLite from using an index for that term, so the search goes by name.
    const std::string kNormalByName =
        "SELECT id, name, cn, cert_type, is_registered, status, sort_order, created_at, updated_at,\n"
        "       public_key, private_key, api_url, reg_info, csr, ca_identity, ca_cert, deleted_at, uuid\n"
        "  FROM identities WHERE ";
    // updated_at and rowid settle ties that sort order and creation time leave open, so the first
    // match is well defined.
    const std::string kNormalOrder = "\n ORDER BY sort_order ASC, created_at DESC, updated_at ASC, rowid ASC";
    const std::string kFullOther =
        "SELECT id, name, cn, is_registered, status, sort_order, public_key, private_key, cert_type,\n"
        "                    ca_cert, api_url,  reg_info, ca_identity, csr, created_at, updated_at, deleted_at, uuid\n"
        "             FROM identities WHERE ";
    // INSERT and REPLACE share everything after the verb. deleted_at is not among the 17 columns,
    // so writing an identity never stores a deletion time, even when its status is Deleted.
    const std::string kColumns =
        " INTO identities (id, uuid, name, cn, is_registered, status, sort_order, reg_info, ca_identity,\n"
        "                                ca_cert, public_key, private_key, api_url, cert_type, csr, created_at, "
        "updated_at)\n         VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)";
    // created_at and deleted_at are absent from the SET list: a full update leaves both as stored,
    // whatever the record holds.
    const std::string kUpdate =
        "UPDATE identities SET\n            uuid = ?,\n            name = ?,\n            cn = ?,\n"
        "            is_registered = ?,\n            status = ?,\n            sort_order = ?,\n"
        "            reg_info = ?,\n            ca_identity = ?,\n            ca_cert = ?,\n"
        "            public_key = ?,\n            private_key = ?,\n            api_url = ?,\n"
        "            cert_type = ?,\n            csr = ?,\n            updated_at = ?\n         WHERE id = ?";
    const Identity r = make("a", "n", "sm2");
    const std::vector<cert::IdentityKeyRow> seen = {{"sm2", "sealed-a"}};
    const std::vector<std::string> order = {"a"};

    struct Case {
        const char* name;
        std::function<bool(db::Connection&)> run;
        std::vector<std::string> sql;
    };
    // The cases share one database and their order matters. "write" puts in the row "a" that
    // "replace" overwrites, and "reorder" needs that row to reach COMMIT, so the deleting cases
    // have to come after it.
    const std::vector<Case> cases = {
        {"write", [&](auto& c) { return bool(db::write_identity(c, db::kInsertIdentitySql, r)); }, {"INSERT" + kColumns}},
        {"replace", [&](auto& c) { return bool(db::replace_identity(c, r)); }, {"REPLACE" + kColumns}},
        {"key", [&](auto& c) { return bool(db::find_identity_key_by_name(c, "n", std::nullopt)); }, {kSelectKey}},
        {"key+alg", [&](auto& c) { return bool(db::find_identity_key_by_name(c, "n", "sm2")); },
         {kSelectKey + " AND cert_type = ?"}},
        {"list", [&](auto& c) { return bool(db::list_identities(c, IdentityStatus::Normal, std::nullopt)); },
         {kList + "\n                 ORDER BY sort_order ASC, created_at DESC"}},
        {"list deleted registered", [&](auto& c) { return bool(db::list_identities(c, IdentityStatus::Deleted, true)); },
         {kList + "AND is_registered = ?\n                 ORDER BY deleted_at DESC"}},
        {"normal by name", [&](auto& c) { return bool(db::find_normal_identity_by_name(c, "n", std::nullopt)); },
         {kNormalByName + "name = ? AND +status = ?" + kNormalOrder}},
        {"normal by name+alg", [&](auto& c) { return bool(db::find_normal_identity_by_name(c, "n", "sm2")); },
         {kNormalByName + "name = ? AND cert_type = ? AND +status = ?" + kNormalOrder}},
        {"by id", [&](auto& c) { return bool(db::get_identity_by_id(c, "a")); }, {kFullById}},
        {"by uuid", [&](auto& c) { return bool(db::find_identity_by_uuid(c, "u")); },
         {kFullOther + "uuid = ? AND is_registered = 0 AND status = 0"}},
        {"by key", [&](auto& c) { return bool(db::find_identity_by_public_key(c, "p")); },
         {kFullOther + "public_key = ?"}},
        {"update", [&](auto& c) { return bool(db::update_identity_row(c, r)); }, {kUpdate}},
        {"mark", [&](auto& c) { return bool(db::mark_identity_deleted(c, "a")); },
         {"UPDATE identities SET status = ?, deleted_at = ? WHERE id = ?"}},
        {"restore", [&](auto& c) { return bool(db::restore_identity_row(c, "a")); },
         {"UPDATE identities SET status = ?, deleted_at = NULL, updated_at = ? WHERE id = ?"}},
        {"sort", [&](auto& c) { return bool(db::set_identity_sort_order(c, "a", 4)); },
         {"UPDATE identities SET sort_order = ?, updated_at = ? WHERE id = ?"}},
        {"max", [&](auto& c) { return bool(db::max_sort_order(c)); },
         {"SELECT COALESCE(MAX(sort_order), 0) as max_order FROM identities"}},
        {"taken", [&](auto& c) { return bool(db::identity_name_taken(c, "n", "sm2", std::nullopt)); },
         {"SELECT COUNT(*) FROM identities WHERE name = ? AND cert_type = ?"}},
        {"taken except", [&](auto& c) { return bool(db::identity_name_taken(c, "n", "sm2", "a")); },
         {"SELECT COUNT(*) FROM identities WHERE name = ? AND cert_type = ? AND id != ?"}},
        {"reorder", [&](auto& c) { return bool(db::reorder_identities(c, order)); },
         {"BEGIN DEFERRED", kFullById, "UPDATE identities SET sort_order = ?, updated_at = ? WHERE id = ?", "COMMIT"}},
        {"purge", [&](auto& c) { return bool(db::purge_deleted_identities(c, 5)); },
         {"DELETE FROM identities WHERE status = ? AND deleted_at < ?"}},
        {"delete seen", [&](auto& c) { return bool(db::delete_identities_as_seen(c, "n", seen)); },
         {"BEGIN DEFERRED", "DELETE FROM identities WHERE name = ? AND cert_type = ? AND private_key = ?", "COMMIT"}},
        {"delete name+alg", [&](auto& c) { return bool(db::delete_identities_by_name(c, "n", "sm2")); },
         {"DELETE FROM identities WHERE name = ? AND cert_type = ?"}},
        {"delete name", [&](auto& c) { return bool(db::delete_identities_by_name(c, "n", std::nullopt)); },
         {"DELETE FROM identities WHERE name = ?"}},
        {"delete id", [&](auto& c) { return bool(db::delete_identity_by_id(c, "a")); },
         {"DELETE FROM identities WHERE id = ?"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::string> traced;
        // The traced text is a view, so it is copied. The callback refers to a vector local to
        // this loop pass and must be taken off again before that vector goes.
        conn.trace_statements([&](std::string_view sql) { traced.emplace_back(sql); });
        EXPECT_TRUE(c.run(conn));
        conn.trace_statements({});
        // Comparing the whole sequence also catches an extra statement, a missing one, or a
        // ROLLBACK in place of a COMMIT.
        EXPECT_EQ(traced, c.sql);
    }
}

// Normal lists go by sort order first and then newest first. "one" is the newest at 300 but comes
// last for its sort order 1; the three with sort order 0 follow by time: 200, 100, 50.
TEST_F(RepoFixture, ListOrdersAndFilters) {
    put(make("old0", "a", "sm2", 100, 0));
    put(make("new0", "b", "sm2", 200, 0));
    put(make("one", "c", "sm2", 300, 1));
    Identity registered = make("reg", "d", "rsa", 50, 0);
    registered.is_registered = true;
    put(registered);

    auto normal = db::list_identities(conn, IdentityStatus::Normal, std::nullopt);
    ASSERT_TRUE(normal) << normal.error();
    EXPECT_EQ(ids(*normal), (std::vector<std::string>{"new0", "old0", "reg", "one"}));
    // The filter has three states: no value gives both kinds, false gives the unregistered, true
    // the registered.
    auto unregistered = db::list_identities(conn, IdentityStatus::Normal, false);
    ASSERT_TRUE(unregistered);
    EXPECT_EQ(ids(*unregistered), (std::vector<std::string>{"new0", "old0", "one"}));
    auto only_registered = db::list_identities(conn, IdentityStatus::Normal, true);
    ASSERT_TRUE(only_registered);
    EXPECT_EQ(ids(*only_registered), (std::vector<std::string>{"reg"}));

    // Deleted lists go by deletion time, latest first, and ignore the sort order: "one" (9) now
    // precedes "old0" (5), the reverse of their places in the normal list.
    exec(conn, "UPDATE identities SET status = 1, deleted_at = 5 WHERE id = 'old0';"
               "UPDATE identities SET status = 1, deleted_at = 9 WHERE id = 'one'");
    auto deleted = db::list_identities(conn, IdentityStatus::Deleted, std::nullopt);
    ASSERT_TRUE(deleted);
    EXPECT_EQ(ids(*deleted), (std::vector<std::string>{"one", "old0"}));
}

// The lookup by name gives what a walk of the normal list gives: the first match in list order
// (ties in sort order and creation time included) and the number of matches, on a table of rows
// that share names, algorithms, states, sort orders and times, inserted in random order.
TEST_F(RepoFixture, LookupByNameAgreesWithTheNormalList) {
    // The fixed seed makes the drawn values repeatable. The order std::shuffle makes of them may
    // still differ between standard libraries, so nothing below depends on a particular order.
    std::mt19937 random(7);
    const std::vector<std::string> names = {"a", "b", "c", "d", "e", "f"};
    const std::vector<std::string> algs = {"sm2", "rsa", "x"};
    std::vector<Identity> rows;
    int next = 0;
    for (const auto& name : names) {
        for (const auto& alg : algs) {
            // The loops give at most one row per name and algorithm, as the unique constraint
            // demands. Leaving some pairs out produces names with fewer matches, possibly none.
            if (random() % 4 == 0) continue;
            // Creation time and sort order take just two values each, so ties are frequent and the
            // later ordering terms come into play.
            Identity r = make(fmt::format("id{:03}", next++), name, alg, 100 + static_cast<std::int64_t>(random() % 2),
                              static_cast<std::int64_t>(random() % 2));
            r.updated_at = 5 + static_cast<std::int64_t>(random() % 2);
            // insert_identity stores the status it is given, so a deleted row can be made
            // directly, though without a deletion time.
            if (random() % 5 == 0) r.status = IdentityStatus::Deleted;
            rows.push_back(r);
        }
    }
    // Filler names such as "other0" match none of the lookups. They enlarge the table and mix with
    // the wanted rows in the list's order.
    for (int filler = 0; filler < 200; ++filler) {
        rows.push_back(make(fmt::format("fill{:03}", filler), fmt::format("other{}", filler), "sm2",
                            100 + filler % 2, filler % 3));
    }
    std::shuffle(rows.begin(), rows.end(), random);
    for (const auto& r : rows) put(r);

    // Read once as the model for all lookups below, which is valid because nothing changes the
    // table from here on.
    auto list = db::list_identities(conn, IdentityStatus::Normal, std::nullopt);
    ASSERT_TRUE(list) << list.error();
    for (const auto& name : names) {
        // Algorithm "x" is not asked for by itself; its rows count only when no algorithm is
        // given.
        for (const std::optional<std::string>& alg : {std::optional<std::string>{}, std::optional<std::string>{"sm2"},
                                                      std::optional<std::string>{"rsa"}}) {
            SCOPED_TRACE(name + "/" + alg.value_or("-"));
            // The expected ids are taken from the list in its own order, so the front one is the
            // match the lookup must return.
            std::vector<std::string> expected;
            for (const auto& item : *list) {
                if (item.name == name && (!alg || item.cert_type == *alg)) expected.push_back(item.id);
            }
            auto found = db::find_normal_identity_by_name(conn, name, alg);
            ASSERT_TRUE(found) << found.error();
            EXPECT_EQ(found->matches, expected.size());
            // This has to be an ASSERT: the front of `expected` is read below and must not be
            // touched when the vector is empty.
            ASSERT_EQ(found->first.has_value(), !expected.empty());
            if (found->first) {
                EXPECT_EQ(found->first->id, expected.front());
                // The lookup by name reads its columns in another order than the read by id, and
                // both must give the same full record.
                EXPECT_EQ(*found->first, get(expected.front()));
            }
        }
    }
    // Names are matched by exact case, so "A" does not find rows named "a".
    auto none = db::find_normal_identity_by_name(conn, "A", std::nullopt);
    ASSERT_TRUE(none);
    EXPECT_FALSE(none->first);
    EXPECT_EQ(none->matches, 0u);
}

// The lookup walks the rows of its name, not the table: its plan searches the (name, cert_type)
// index whatever the planner would make of the status index.
TEST_F(RepoFixture, LookupByNameSearchesTheNameIndex) {
    for (const std::optional<std::string>& alg : {std::optional<std::string>{}, std::optional<std::string>{"sm2"}}) {
        std::string sql;
        // Takes the statement text from the lookup itself, so the plan examined is that of the
        // real query and not of a copy kept here. The lookup sends a single statement, so the last
        // text seen is the right one.
        conn.trace_statements([&](std::string_view text) { sql = text; });
        ASSERT_TRUE(db::find_normal_identity_by_name(conn, "n", alg));
        // The trace must be off before the next query runs, or the callback would go on writing to
        // `sql`.
        conn.trace_statements({});
        // The placeholders stay unbound; the statement is only planned, not run for its rows.
        const auto plan = rows_of(conn, "EXPLAIN QUERY PLAN " + sql);
        ASSERT_FALSE(plan.empty());
        // The last column of a plan row is its description. The searched text stops after
        // "(name=?", so it fits both the plan by name alone and the one that adds cert_type. The
        // index is one SQLite creates by itself for a constraint of the table, and its number
        // follows the order of the constraints there, so changing them can rename it.
        EXPECT_NE(plan.front().back().find("USING INDEX sqlite_autoindex_identities_2 (name=?"), std::string::npos)
            << plan.front().back();
    }
}

// A missing row is not an error: single lookups succeed with an empty optional and the key lookup
// with an empty vector. Callers have to test both layers.
TEST_F(RepoFixture, LookupsReturnNothingRatherThanFailing) {
    auto none = db::get_identity_by_id(conn, "nope");
    ASSERT_TRUE(none);
    EXPECT_FALSE(*none);
    auto keys = db::find_identity_key_by_name(conn, "nope", std::nullopt);
    ASSERT_TRUE(keys);
    EXPECT_TRUE(keys->empty());

    Identity mine = make("u1", "n", "sm2");
    mine.uuid = "req-1";
    put(mine);
    auto by_uuid = db::find_identity_by_uuid(conn, "req-1");
    ASSERT_TRUE(by_uuid && *by_uuid);
    EXPECT_EQ(**by_uuid, mine);
    // Only an unregistered normal identity answers for its request.
    exec(conn, "UPDATE identities SET is_registered = 1");
    by_uuid = db::find_identity_by_uuid(conn, "req-1");
    ASSERT_TRUE(by_uuid);
    EXPECT_FALSE(*by_uuid);
}

// The same name may exist once for sm2 and once for rsa. The name alone finds both, and adding the
// algorithm narrows it to one.
TEST_F(RepoFixture, NamesPerAlgorithmReplaceAndDelete) {
    put(make("s", "n", "sm2"));
    put(make("r", "n", "rsa"));
    auto keys = db::find_identity_key_by_name(conn, "n", std::nullopt);
    ASSERT_TRUE(keys);
    EXPECT_EQ(keys->size(), 2u);
    auto rsa_keys = db::find_identity_key_by_name(conn, "n", "rsa");
    ASSERT_TRUE(rsa_keys);
    EXPECT_EQ(*rsa_keys, (std::vector<cert::IdentityKeyRow>{{"rsa", "sealed-r"}}));

    // A new id does not help: the pair of name and algorithm is already taken by "s", and a plain
    // insert refuses to overwrite it.
    auto clash = db::insert_identity(conn, make("s2", "n", "sm2"));
    ASSERT_FALSE(clash);
    EXPECT_EQ(clash.error(), "写入身份失败: UNIQUE constraint failed: identities.name, identities.cert_type");

    // Generating again for a name and algorithm replaces that identity entirely.
    ASSERT_TRUE(db::replace_identity(conn, make("s2", "n", "sm2")));
    // REPLACE removes the row that stood in the way, so the old id "s" is gone and not merely
    // updated.
    EXPECT_EQ(rows_of(conn, "SELECT id FROM identities WHERE name = 'n' AND cert_type = 'sm2'"), (Rows{{"s2"}}));

    auto removed = db::delete_identities_by_name(conn, "n", std::nullopt);
    ASSERT_TRUE(removed);
    // Two rows go: the replacement "s2" and the rsa row "r", which the replacement did not touch.
    // A second delete finds nothing and still succeeds with 0.
    EXPECT_EQ(*removed, 2);
    removed = db::delete_identities_by_name(conn, "n", std::nullopt);
    ASSERT_TRUE(removed);
    EXPECT_EQ(*removed, 0);
}

// A row is deleted only if its name, algorithm and private key are still those the caller looked
// up. A key that has changed since then keeps its row.
TEST_F(RepoFixture, DeleteAsSeenSparesRowsReplacedMeanwhile) {
    put(make("s", "n", "sm2"));
    put(make("r", "n", "rsa"));
    put(make("o", "other", "sm2"));
    auto seen = db::find_identity_key_by_name(conn, "n", std::nullopt);
    ASSERT_TRUE(seen);
    // Another request generates a new sm2 key (another PIN) between the lookup and the delete.
    ASSERT_TRUE(db::replace_identity(conn, make("s-new", "n", "sm2")));

    auto removed = db::delete_identities_as_seen(conn, "n", *seen);
    ASSERT_TRUE(removed) << removed.error();
    // `seen` holds "sealed-s" and "sealed-r". The sm2 row now has "sealed-s-new" and does not
    // match, so the rsa row is the one removed.
    EXPECT_EQ(*removed, 1);
    EXPECT_EQ(rows_of(conn, "SELECT id FROM identities ORDER BY id"), (Rows{{"o"}, {"s-new"}}));

    // The same key text under another name is not this identity.
    const std::vector<cert::IdentityKeyRow> foreign = {{"sm2", "sealed-o"}};
    removed = db::delete_identities_as_seen(conn, "n", foreign);
    ASSERT_TRUE(removed);
    EXPECT_EQ(*removed, 0);
}

// update_identity stamps the caller's record with the current time as well as the row. That is why
// r.updated_at has moved on from 100 and the stored row equals `r` without reading it again first.
TEST_F(RepoFixture, UpdateReportsChangedRows) {
    Identity r = make("a", "n", "sm2");
    put(r);
    r.ca_cert = "cert";
    r.cn = "张三";
    r.is_registered = true;
    auto changed = db::update_identity(conn, r);
    ASSERT_TRUE(changed) << changed.error();
    EXPECT_EQ(*changed, 1);
    EXPECT_GT(r.updated_at, 100);
    EXPECT_EQ(get("a"), r);

    // An unknown id changes no row, which is reported as 0 and not as an error. Callers that need
    // the row to exist must look at the count.
    Identity gone = make("missing", "m", "sm2");
    changed = db::update_identity(conn, gone);
    ASSERT_TRUE(changed);
    EXPECT_EQ(*changed, 0);

    // "a" already holds the name "n" for sm2, so giving it to "b" breaks the unique pair, and the
    // update fails instead of replacing "a".
    put(make("b", "other", "sm2"));
    Identity b = get("b");
    b.name = "n";
    auto clash = db::update_identity(conn, b);
    ASSERT_FALSE(clash);
    EXPECT_EQ(clash.error(), "更新身份失败: UNIQUE constraint failed: identities.name, identities.cert_type");
}

// The new sort order is the position in the given list, counted from 0: c, a, b become 0, 1, 2
// whatever they had before.
TEST_F(RepoFixture, ReorderIsAllOrNothing) {
    put(make("a", "a", "sm2", 100, 7));
    put(make("b", "b", "sm2", 100, 8));
    put(make("c", "c", "sm2", 100, 9));
    const std::vector<std::string> abc = {"c", "a", "b"};
    ASSERT_TRUE(db::reorder_identities(conn, abc));
    EXPECT_EQ(rows_of(conn, "SELECT id, sort_order FROM identities ORDER BY id"),
              (Rows{{"a", "1"}, {"b", "2"}, {"c", "0"}}));

    // "b" is set to 0 and "a" to 1 before "zz" turns out to be missing. "b" is the telling row: it
    // must be back at 2, while "a" has 1 either way.
    const std::vector<std::string> with_missing = {"b", "a", "zz"};
    auto failed = db::reorder_identities(conn, with_missing);
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error(), "身份不存在: zz");
    // The failure path has to end its transaction, or the next BEGIN on this connection would
    // fail.
    EXPECT_FALSE(conn.in_transaction());
    EXPECT_EQ(rows_of(conn, "SELECT id, sort_order FROM identities ORDER BY id"),
              (Rows{{"a", "1"}, {"b", "2"}, {"c", "0"}}));
}

// Follows two identities through create, soft delete, restore and final delete. An empty table
// gives a maximum of 0, so the first one created gets 1; the 42 set by the caller is overwritten,
// in the record as well.
TEST_F(RepoFixture, RecordLifecycle) {
    auto max = db::max_sort_order(conn);
    ASSERT_TRUE(max);
    EXPECT_EQ(*max, 0);
    Identity first = make("a", "n", "sm2", 0, 42);
    ASSERT_TRUE(db::create_identity(conn, first));
    EXPECT_EQ(first.sort_order, 1);
    EXPECT_EQ(first.created_at, first.updated_at);
    Identity second = make("b", "m", "sm2");
    ASSERT_TRUE(db::create_identity(conn, second));
    EXPECT_EQ(second.sort_order, 2);

    // Restoring is for deleted identities; a normal one is refused instead of being passed over
    // silently.
    auto not_deleted = db::restore_identity(conn, first);
    ASSERT_FALSE(not_deleted);
    EXPECT_EQ(not_deleted.error(), "身份不在回收站中");

    // Soft deletion keeps the row and sets its status and deletion time. The caller's record gets
    // the new status too.
    ASSERT_TRUE(db::soft_delete_identity(conn, first));
    EXPECT_EQ(first.status, IdentityStatus::Deleted);
    EXPECT_EQ(get("a").status, IdentityStatus::Deleted);
    EXPECT_TRUE(get("a").deleted_at);

    // A deleted identity still holds its name.
    auto taken = db::identity_name_taken(conn, "n", "sm2", std::nullopt);
    ASSERT_TRUE(taken);
    EXPECT_TRUE(*taken);
    // The id given last is left out of the count, so an identity does not collide with its own
    // name.
    taken = db::identity_name_taken(conn, "n", "sm2", std::string_view{"a"});
    ASSERT_TRUE(taken);
    EXPECT_FALSE(*taken);

    // The record asks for a name another identity holds: restoring must not clash with it.
    Identity renamed = get("a");
    // Only the record in memory is renamed; the row still says "n". The refusal shows that
    // restoring checks the name in the record it is given, here "m", which "b" holds for sm2.
    renamed.name = "m";
    auto blocked = db::restore_identity(conn, renamed);
    ASSERT_FALSE(blocked);
    EXPECT_EQ(blocked.error(), "已存在名为 'm' 且算法为 sm2 的身份，请先修改名称后再恢复");
    EXPECT_EQ(get("a").status, IdentityStatus::Deleted);

    // With the stored name nothing clashes. Restoring makes the status normal again and clears the
    // deletion time.
    ASSERT_TRUE(db::restore_identity(conn, get("a")));
    Identity restored = get("a");
    EXPECT_EQ(restored.status, IdentityStatus::Normal);
    EXPECT_FALSE(restored.deleted_at);

    // This deletion is final: the row itself goes, and the lookup by id then finds nothing.
    ASSERT_TRUE(db::delete_identity(conn, restored));
    EXPECT_FALSE(*db::get_identity_by_id(conn, "a"));
}

// The name is stored twice, in its own column and as keyName inside reg_info. Renaming has to
// change both, and it rewrites the JSON by parsing it and writing it again.
TEST_F(RepoFixture, RenameChecksTheNameAndRewritesKeyName) {
    Identity a = make("a", "n", "sm2");
    a.reg_info = R"({"uuid":"u","keyName":"n","subject":[],"identityDirName":"d","csrJson":"","ts":3,"certType":"sm2","resolveUrl":"","x":1})";
    put(a);
    put(make("b", "m", "sm2"));
    put(make("c", "free", "rsa"));

    Identity c = get("c");
    ASSERT_TRUE(db::rename_identity(conn, c, "m"));  // same name, other algorithm
    Identity renamed = get("c");
    EXPECT_EQ(renamed.name, "m");
    // "c" had an empty reg_info. The rename does not fail on that but writes a record of default
    // values with keyName filled in.
    EXPECT_EQ(renamed.reg_info,
              R"({"uuid":"","keyName":"m","subject":[],"identityDirName":"","csrJson":"","ts":0,"certType":"","resolveUrl":""})");
    // A rename does not count as an update: the time stays at 100.
    EXPECT_EQ(renamed.updated_at, 100);

    Identity record = get("a");
    auto clash = db::rename_identity(conn, record, "m");
    ASSERT_FALSE(clash);
    EXPECT_EQ(clash.error(), "已存在名为 'm' 且算法为 sm2 的身份");
    EXPECT_EQ(record.name, "m");  // the record keeps the new name

    // Read again because the refused rename left "m" in the record; the row still has the old
    // name.
    record = get("a");
    ASSERT_TRUE(db::rename_identity(conn, record, "新名"));
    // The other fields survive the rewrite, uuid "u" and ts 3 among them, but the unknown key "x"
    // is lost because the record has no place for it.
    EXPECT_EQ(get("a").reg_info,
              R"({"uuid":"u","keyName":"新名","subject":[],"identityDirName":"d","csrJson":"","ts":3,"certType":"sm2","resolveUrl":""})");

    // "{}" is valid JSON without the required fields. Unlike an empty text it is not replaced by
    // defaults, so the rename fails.
    exec(conn, "UPDATE identities SET reg_info = '{}' WHERE id = 'b'");
    Identity b = get("b");
    test::LogCapture log;
    auto bad = db::rename_identity(conn, b, "again");
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error(), "解析reg_info失败: missing field `uuid`");
    EXPECT_TRUE(log.has("error 更新reg_info中的keyName失败: 解析reg_info失败: missing field `uuid`"));
    // The failure comes before anything is written, so the row keeps its name.
    EXPECT_EQ(get("b").name, "m");
}

// With a span of 30 days, an identity deleted 31 days ago goes and one deleted 29 days ago stays.
// The full day on either side keeps the result independent of the seconds that pass during the
// test. "old-normal" has a very old deletion time but a normal status, and the status alone
// protects it.
TEST_F(RepoFixture, PurgeRemovesOnlyOldDeletedIdentities) {
    const std::int64_t now = cert::unix_now_secs();
    put(make("old-deleted", "a", "sm2"));
    put(make("new-deleted", "b", "sm2"));
    put(make("old-normal", "c", "sm2", 1));
    exec(conn, "UPDATE identities SET status = 1, deleted_at = " + std::to_string(now - 31 * 86400) +
                   " WHERE id = 'old-deleted';"
                   "UPDATE identities SET status = 1, deleted_at = " + std::to_string(now - 29 * 86400) +
                   " WHERE id = 'new-deleted';"
                   "UPDATE identities SET deleted_at = 1 WHERE id = 'old-normal'");
    auto purged = db::purge_deleted_identities_older_than(conn, 30);
    ASSERT_TRUE(purged) << purged.error();
    EXPECT_EQ(*purged, 1);
    EXPECT_EQ(rows_of(conn, "SELECT id FROM identities ORDER BY id"), (Rows{{"new-deleted"}, {"old-normal"}}));

    // Spans beyond the clock's range neither overflow nor purge more than they say.
    purged = db::purge_deleted_identities_older_than(conn, INT64_MAX);
    ASSERT_TRUE(purged);
    EXPECT_EQ(*purged, 0);
    // A hugely negative span puts the cutoff far in the future, so "new-deleted" goes as well. The
    // count of 1 shows that the normal identity is still spared.
    purged = db::purge_deleted_identities_older_than(conn, INT64_MIN);
    ASSERT_TRUE(purged);
    EXPECT_EQ(*purged, 1);
}

// Each operation puts its own prefix before SQLite's message. Dropping the table gives all of them
// the same cause, so only the prefix differs between the cases.
TEST_F(RepoFixture, StoreFailuresCarryTheirPrefixes) {
    const Identity r = make("a", "n", "sm2");
    // Reads keep their statements prepared; once the table is gone those no longer compile, and
    // each read fails as a statement prepared now does.
    put(r);
    // These calls have to succeed before the table is dropped: they leave prepared statements
    // behind, and the cases below then meet a statement that was good once.
    ASSERT_TRUE(db::find_identity_key_by_name(conn, "n", std::nullopt));
    ASSERT_TRUE(db::list_identities(conn, IdentityStatus::Normal, std::nullopt));
    ASSERT_TRUE(db::get_identity_by_id(conn, "a"));
    ASSERT_TRUE(db::find_normal_identity_by_name(conn, "n", std::nullopt));
    ASSERT_TRUE(db::max_sort_order(conn));
    exec(conn, "DROP TABLE identities");
    struct Case {
        const char* name;
        std::function<std::string()> error;
        const char* expected;
    };
    // Works for results of different types. An unexpected success becomes the text "(succeeded)"
    // and shows up as a mismatch, since a success has no error to read.
    auto err = [](const auto& result) { return result ? std::string{"(succeeded)"} : result.error(); };
    const std::vector<Case> cases = {
        {"keys", [&] { return err(db::find_identity_key_by_name(conn, "n", std::nullopt)); }, "准备查询失败: "},
        {"list", [&] { return err(db::list_identities(conn, IdentityStatus::Normal, std::nullopt)); }, "准备查询失败: "},
        {"get", [&] { return err(db::get_identity_by_id(conn, "a")); }, "准备查询失败: "},
        {"by name", [&] { return err(db::find_normal_identity_by_name(conn, "n", std::nullopt)); }, "准备查询失败: "},
        {"write", [&] { return err(db::insert_identity(conn, r)); }, "写入身份失败: "},
        {"update", [&] { return err(db::update_identity_row(conn, r)); }, "更新身份失败: "},
        {"mark", [&] { return err(db::mark_identity_deleted(conn, "a")); }, "删除身份失败: "},
        {"restore", [&] { return err(db::restore_identity_row(conn, "a")); }, "恢复身份失败: "},
        {"delete id", [&] { return err(db::delete_identity_by_id(conn, "a")); }, "永久删除身份失败: "},
        {"delete name", [&] { return err(db::delete_identities_by_name(conn, "n", std::nullopt)); }, "永久删除身份失败: "},
        {"purge", [&] { return err(db::purge_deleted_identities(conn, 1)); }, "清理过期身份失败: "},
        {"sort", [&] { return err(db::set_identity_sort_order(conn, "a", 1)); }, "更新排序序号失败: "},
        {"max", [&] { return err(db::max_sort_order(conn)); }, "查询失败: "},
        {"taken", [&] { return err(db::identity_name_taken(conn, "n", "sm2", std::nullopt)); }, "查询失败: "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.error(), std::string{c.expected} + "no such table: identities");
    }

    // Inside an open transaction BEGIN itself fails.
    exec(conn, "BEGIN");
    // Even an empty order list opens a transaction, so the failing BEGIN is reached without any
    // identity to look up.
    const std::vector<std::string> none;
    auto begun = db::reorder_identities(conn, none);
    ASSERT_FALSE(begun);
    EXPECT_EQ(begun.error(), "开始事务失败: cannot start a transaction within a transaction");
    // Ends the transaction this test opened itself; the failed call has not closed it.
    exec(conn, "ROLLBACK");
}
