/*
 * Checks how stored identity rows turn into records, how registration info travels to and from
 * JSON, and how version 7 UUIDs are laid out. The row tests write with raw SQL and read back
 * through the repository functions, so a row can hold values of the wrong type, size or encoding.
 * Failures are compared by their full text, which makes column indexes and message prefixes part
 * of what is fixed here. The JSON and UUID tests use no database and call the functions of `cert`
 * directly.
 */
#include <gtest/gtest.h>

#include <regex>

#include "cert/identity.hpp"
#include "cert/uuid.hpp"
#include "db/identity_repo.hpp"
#include "db_helpers.hpp"

using namespace talv;
using talv::test::exec;

namespace {

// Members are built in order and destroyed in reverse: the directory exists before the connection
// opens a file in it, and the connection closes before the directory object goes. The tests run no
// migrations themselves, so opening the database must already leave an identities table behind.
struct RowFixture : ::testing::Test {
    test::TempDir dir{"rows"};
    db::Connection conn = test::open_test_db(dir / "data.db");

    // A row as the client writes it, then changed by `tweak` as a foreign writer might.
    void insert_row(const std::string& tweak = "") {
        exec(conn,
             "INSERT INTO identities (id, uuid, name, is_registered, cn, status, sort_order, public_key, private_key, "
             "cert_type, ca_cert, api_url, reg_info, ca_identity, csr, created_at, updated_at, deleted_at) VALUES "
             "('id1', NULL, 'n', 0, 'cn', 0, 3, 'pub', 'sealed', 'sm2', 'cert', 'url', '', 'ca', 'csr', 10, 11, NULL)");
        // The tweak is pasted in as SQL assignments and the UPDATE has no WHERE, so it changes all
        // rows present. Call this on an empty table, or earlier rows change too.
        if (!tweak.empty()) exec(conn, "UPDATE identities SET " + tweak);
    }
};

}  // namespace

TEST_F(RowFixture, ReadsEveryColumnByName) {
    // The columns checked below hold values that differ from one another (10, 11 and 12 for the
    // three times, for instance), so a reader that swaps two of them is caught.
    insert_row("uuid = 'req', status = 1, deleted_at = 12");
    auto found = db::get_identity_by_id(conn, "id1");
    // The result has two layers: the outer one tells whether the read worked, the inner one
    // whether a row was found. Both must hold before the record is used.
    ASSERT_TRUE(found) << found.error();
    ASSERT_TRUE(*found);
    const cert::Identity& r = **found;
    EXPECT_EQ(r.id, "id1");
    EXPECT_EQ(r.uuid, "req");
    EXPECT_EQ(r.status, cert::IdentityStatus::Deleted);
    EXPECT_EQ(r.sort_order, 3);
    EXPECT_EQ(r.public_key, "pub");
    EXPECT_EQ(r.private_key, "sealed");
    EXPECT_EQ(r.cert_type, "sm2");
    EXPECT_EQ(r.ca_cert, "cert");
    EXPECT_EQ(r.api_url, "url");
    EXPECT_EQ(r.ca_identity, "ca");
    EXPECT_EQ(r.csr, "csr");
    EXPECT_EQ(r.created_at, 10);
    EXPECT_EQ(r.updated_at, 11);
    EXPECT_EQ(r.deleted_at, 12);
    // The other statement orders its columns differently and reads the same record.
    auto by_key = db::find_identity_by_public_key(conn, "pub");
    ASSERT_TRUE(by_key && *by_key);
    EXPECT_EQ(**by_key, r);
    // The list item carries nine values, none of them a key or a certificate.
    EXPECT_EQ(cert::identity_to_list_item(r),
              (cert::IdentityListItem{"id1", "n", "cn", "sm2", false, cert::IdentityStatus::Deleted, 3, 10, 11}));
}

// A flag is true for a nonzero value such as 5, while a status outside the known ones is refused.
// The index in a message is the column's position in the SELECT by id (cn 2, csr 13, updated_at
// 15), except for an unknown status, which is reported at index 0.
TEST_F(RowFixture, ColumnRulesOfTheRowReaders) {
    struct Case {
        const char* tweak;
        const char* error;  // empty: readable
        bool registered = false;
    };
    // 4294967296 is 2 to the power of 32, so cutting it to 32 bits would give 0 and pass for "not
    // registered" or a normal status; the range check must come before any narrowing. The two csr
    // cases hold the same byte: as a blob it fails on its type, as text it gets past the type
    // check and fails on its encoding.
    const Case cases[] = {
        {"is_registered = 5", "", true},
        {"is_registered = 0", "", false},
        {"uuid = NULL, deleted_at = NULL", ""},
        {"status = 2", "查询失败: Invalid column type Integer at index: 0, name: status"},
        {"cn = NULL", "查询失败: Invalid column type Null at index: 2, name: cn"},
        {"updated_at = NULL", "查询失败: Invalid column type Null at index: 15, name: updated_at"},
        {"is_registered = 4294967296", "查询失败: Integral value out of range at index: 3, name: is_registered: 4294967296"},
        {"status = -4294967296", "查询失败: Integral value out of range at index: 4, name: status: -4294967296"},
        {"sort_order = 'x'", "查询失败: Invalid column type Text at index: 5, name: sort_order"},
        {"csr = x'ff'", "查询失败: Invalid column type Blob at index: 13, name: csr"},
        {"csr = CAST(x'ff' AS TEXT)", "查询失败: Invalid UTF-8 at index: 13, name: csr: invalid utf-8 sequence of 1 bytes from index 0"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.tweak);
        // The row must go first: the next insert reuses its id and its name and algorithm, a pair
        // the table keeps unique.
        exec(conn, "DELETE FROM identities");
        insert_row(c.tweak);
        auto found = db::get_identity_by_id(conn, "id1");
        if (*c.error == '\0') {
            ASSERT_TRUE(found) << found.error();
            ASSERT_TRUE(*found);
            EXPECT_EQ((*found)->is_registered, c.registered);
            // The readable cases all leave uuid and deleted_at NULL, which must come back as empty
            // optionals and not as an empty string or 0.
            EXPECT_FALSE((*found)->uuid);
            EXPECT_FALSE((*found)->deleted_at);
        } else {
            ASSERT_FALSE(found);
            EXPECT_EQ(found.error(), c.error);
        }
    }
}

// The list is all or nothing: a good row beside a bad one is not returned by itself. The message
// has the list's own prefix and index 8, the place of updated_at among the list's nine columns,
// where the read by id reports 15.
TEST_F(RowFixture, OneUnreadableRowFailsTheWholeList) {
    insert_row();
    exec(conn, "INSERT INTO identities (id, name, status, public_key, private_key, created_at, updated_at) "
               "VALUES ('id2', 'm', 0, 'p', 'k', 1, NULL)");
    auto list = db::list_identities(conn, cert::IdentityStatus::Normal, std::nullopt);
    ASSERT_FALSE(list);
    EXPECT_EQ(list.error(), "收集结果失败: Invalid column type Null at index: 8, name: updated_at");
    // A lookup by name reads only the rows of its name.
    auto found = db::find_normal_identity_by_name(conn, "n", std::nullopt);
    ASSERT_TRUE(found) << found.error();
    ASSERT_TRUE(found->first);
    EXPECT_EQ(found->first->id, "id1");
}

// A matching row that cannot be read fails the lookup by name with the text the list (its nine
// columns) or the lookup by id (the rest) gives for it.
TEST_F(RowFixture, UnreadableMatchFailsTheLookupByNameAsTheListOrTheFullRead) {
    // The prefix tells which group of columns failed: the nine list columns give the list's text,
    // the others give the text of the read by id.
    struct Case {
        const char* tweak;
        const char* error;  // empty: found
    };
    // Indexes follow the group as well: sort_order is 6 here but 5 in the read by id. csr,
    // private_key and uuid stand at 13, 10 and 17 in both the statement by name and the one by id,
    // so their messages agree without any translation.
    const Case cases[] = {
        {"uuid = NULL, deleted_at = NULL", ""},
        {"cn = NULL", "收集结果失败: Invalid column type Null at index: 2, name: cn"},
        {"sort_order = 'x'", "收集结果失败: Invalid column type Text at index: 6, name: sort_order"},
        {"updated_at = NULL", "收集结果失败: Invalid column type Null at index: 8, name: updated_at"},
        {"is_registered = 4294967296",
         "收集结果失败: Integral value out of range at index: 4, name: is_registered: 4294967296"},
        {"csr = x'ff'", "查询失败: Invalid column type Blob at index: 13, name: csr"},
        {"private_key = x'00'", "查询失败: Invalid column type Blob at index: 10, name: private_key"},
        {"uuid = x'01'", "查询失败: Invalid column type Blob at index: 17, name: uuid"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.tweak);
        exec(conn, "DELETE FROM identities");
        insert_row(c.tweak);
        auto found = db::find_normal_identity_by_name(conn, "n", "sm2");
        if (*c.error == '\0') {
            ASSERT_TRUE(found) << found.error();
            ASSERT_TRUE(found->first);
            EXPECT_EQ(found->matches, 1u);
        } else {
            ASSERT_FALSE(found);
            EXPECT_EQ(found.error(), c.error);
        }
    }
}

// Parsing accepts an object or a positional array and is strict about the record's own fields;
// writing gives one fixed form. Comparing the written text with `full` pins down both the key
// order and the absence of spaces.
TEST(RegInfo, JsonRules) {
    const std::string full =
        R"({"uuid":"u","keyName":"k","subject":[{"name":"CN","value":"张三"}],"identityDirName":"d",)"
        R"("csrJson":"c","ts":-5,"certType":"sm2","resolveUrl":"r"})";
    auto info = cert::parse_reg_info(full);
    ASSERT_TRUE(info) << info.error();
    EXPECT_EQ(info->subject, (std::vector<cert::SubjectItem>{{"CN", "张三"}}));
    EXPECT_EQ(info->ts, -5);
    EXPECT_EQ(cert::reg_info_to_json(*info), full);  // compact, keys in order, UTF-8 kept

    // An extra key is read and gone when the record is written back; keys may come in any order.
    auto extra = cert::parse_reg_info(
        R"({"resolveUrl":"r","extra":{"a":[1]},"uuid":"u","keyName":"k","subject":[{"value":"张三","name":"CN","x":1}],)"
        R"("identityDirName":"d","csrJson":"c","ts":-5,"certType":"sm2"})");
    ASSERT_TRUE(extra) << extra.error();
    EXPECT_EQ(cert::reg_info_to_json(*extra), full);

    // In the array form the position stands for the key, in the order the writer uses, and a
    // subject item is likewise a pair of name and value. It must give the same record as the
    // object form.
    auto array = cert::parse_reg_info(R"(["u","k",[["CN","张三"]],"d","c",-5,"sm2","r"])");
    ASSERT_TRUE(array) << array.error();
    EXPECT_EQ(*array, *info);

    struct Case {
        const char* json;
        const char* error;
    };
    // Missing and duplicate fields are refused in the subject items as well as at the top level. A
    // fraction such as 1.5 is not rounded to fit `ts`, and an array with 7 of the 8 elements is
    // not filled up with a default.
    const Case bad[] = {
        {R"({"uuid":"u","keyName":"k","subject":[],"identityDirName":"d","csrJson":"c","certType":"s","resolveUrl":"r"})",
         "missing field `ts`"},
        {R"({"uuid":"u","uuid":"v","keyName":"k","subject":[],"identityDirName":"d","csrJson":"c","ts":1,"certType":"s","resolveUrl":"r"})",
         "duplicate field `uuid`"},
        {R"({"uuid":"u","keyName":"k","subject":[{"name":"a","name":"b","value":"c"}],"identityDirName":"d","csrJson":"c","ts":1,"certType":"s","resolveUrl":"r"})",
         "duplicate field `name`"},
        {R"({"uuid":"u","keyName":"k","subject":[{"name":"a"}],"identityDirName":"d","csrJson":"c","ts":1,"certType":"s","resolveUrl":"r"})",
         "missing field `value`"},
        {R"({"uuid":"u","keyName":"k","subject":[],"identityDirName":"d","csrJson":"c","ts":1.5,"certType":"s","resolveUrl":"r"})",
         "invalid type: number, expected i64"},
        {R"({"uuid":1,"keyName":"k","subject":[],"identityDirName":"d","csrJson":"c","ts":1,"certType":"s","resolveUrl":"r"})",
         "invalid type: number, expected a string"},
        {R"(["u","k",[],"d","c",1,"s"])", "invalid length 7, expected struct RegInfo with 8 elements"},
        {R"("text")", "invalid type: string, expected struct RegInfo"},
    };
    for (const auto& c : bad) {
        SCOPED_TRACE(c.json);
        auto parsed = cert::parse_reg_info(c.json);
        ASSERT_FALSE(parsed);
        EXPECT_EQ(parsed.error(), c.error);
    }
    // Unknown keys may repeat; only the record's own keys may not.
    EXPECT_TRUE(cert::parse_reg_info(R"({"z":1,"z":2,"uuid":"u","keyName":"k","subject":[],"identityDirName":"d",)"
                                     R"("csrJson":"c","ts":1,"certType":"s","resolveUrl":"r"})"));
    // Stored records have neither the subject's length cap nor its depth limit.
    const std::string long_value(70000, 'x');
    auto stored = cert::parse_reg_info(R"({"extra":[[[[1]]]],"uuid":"u","keyName":"k","subject":[{"name":"CN","value":")" +
                                       long_value + R"("}],"identityDirName":"d","csrJson":"c","ts":1,"certType":"s","resolveUrl":"r"})");
    ASSERT_TRUE(stored) << stored.error();
    EXPECT_EQ(stored->subject, (std::vector<cert::SubjectItem>{{"CN", long_value}}));
    // Broken JSON is told apart from the field errors above by the words "parse error"; the rest
    // of that text is not compared.
    auto syntax = cert::parse_reg_info("{");
    ASSERT_FALSE(syntax);
    EXPECT_NE(syntax.error().find("parse error"), std::string::npos);

    // The byte 0xff cannot occur in UTF-8. Writing such a record must come back as an error
    // instead of producing altered text.
    cert::RegInfo not_utf8;
    not_utf8.uuid = "\xff";
    EXPECT_FALSE(cert::reg_info_to_json(not_utf8));
}

// The first 48 bits are the time in milliseconds and the ten fill bytes supply the rest, except
// for the version digit 7 and the two variant bits 10, which overwrite the fill. Fill of all ones
// therefore gives 7fff and bfff, fill of all zeros 7000 and 8000.
TEST(Uuid, VersionSevenLayout) {
    const std::array<std::uint8_t, 10> fill = {0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff};
    EXPECT_EQ(cert::format_uuid_v7(0x017F22E279B0ull, fill), "017f22e2-79b0-7fff-bfff-ffffffffffff");
    EXPECT_EQ(cert::format_uuid_v7(0, {}), "00000000-0000-7000-8000-000000000000");

    // The fourth group starts with 8, 9, a or b because its two top bits are fixed at 10 and the
    // two below them are free.
    const std::regex shape{"[0-9a-f]{8}-[0-9a-f]{4}-7[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}"};
    auto a = cert::uuid_v7();
    auto b = cert::uuid_v7();
    ASSERT_TRUE(a && b);
    EXPECT_TRUE(std::regex_match(*a, shape)) << *a;
    EXPECT_NE(*a, *b);
    // Time-ordered: the 48-bit millisecond prefix never goes backwards.
    EXPECT_LE(a->substr(0, 13), b->substr(0, 13));

    // A new identity gets a UUID as its id and one clock reading for both times. Its `uuid` field
    // stays empty, and sort order 0 is a starting value that create_identity replaces.
    auto fresh = cert::new_soft_identity("n", "rsa", "pub", "sealed");
    ASSERT_TRUE(fresh);
    EXPECT_TRUE(std::regex_match(fresh->id, shape));
    EXPECT_EQ(fresh->created_at, fresh->updated_at);
    EXPECT_EQ(fresh->status, cert::IdentityStatus::Normal);
    EXPECT_FALSE(fresh->is_registered);
    EXPECT_FALSE(fresh->uuid);
    EXPECT_EQ(fresh->sort_order, 0);
    EXPECT_TRUE(fresh->cn.empty() && fresh->ca_cert.empty() && fresh->reg_info.empty() && fresh->csr.empty());
}
