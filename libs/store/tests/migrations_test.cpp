/*
 * Tests the embedded database migrations against real database files, from the pinned texts up to
 * the data that survives an upgrade. One test compares the list of migrations with fixed digests
 * and opens no database. The Schema tests share a fixture that builds a fresh database at version
 * 34 with a few parent rows, then probe its constraints, defaults and one view. The MigrationData
 * tests stop at an older version, insert rows in that version's shape, migrate further on the same
 * connection and compare what is there afterwards. That order matters: the seed SQL names tables
 * and columns as they are at the stop, and some of them are gone or changed after the next step.
 */
#include "tavlo/store/migrations.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>

#include <fmt/format.h>

#include "tavlo/core/id.hpp"
#include "tavlo/store/events.hpp"
#include "tavlo/store/testing/test_util.hpp"

namespace tavlo::store {
namespace {

using test::column;
using test::exec;
using test::migrate_to;
using test::rows;
using test::scalar;
using test::TempDir;
using ::testing::ElementsAre;
using ::testing::UnorderedElementsAre;

// Pads each byte to two lowercase digits, so 0x07 becomes "07" and a 48-byte SHA-384 digest
// becomes 96 characters. Without the padding, a digest with a byte below 0x10 would come out
// shorter and never match the pinned text.
std::string hex(std::span<const std::uint8_t> bytes) {
    std::string out;
    for (auto b : bytes) out += fmt::format("{:02x}", b);
    return out;
}

// A released migration never changes: these are the SHA-384 digests of the
// embedded texts, which databases in the field have recorded.
TEST(Migrations, EmbeddedSetIsPinned) {
    // The position in this list is the version: the first entry is version 1, "kitchen" is 18 and
    // "event body" is 37. The description cannot serve as a key, because "recipes" stands at both
    // 9 and 28. A new migration is appended at the end; inserting or reordering entries would
    // shift the versions of those after it.
    const std::vector<std::pair<const char*, const char*>> expected = {
        {"init", "073ef9d123f9c32c2cf62f7c06a5b9b293cb7b3dd7be75f4384a655dcd9c96d8c674d5e8d208ff32c59bdb5eb1444034"},
        {"idempotency", "216fbd495362d94d6de9cba4f78bf277b66f51f78f67460d31596490849d1c72627f66e952b15441104e60389992d1d5"},
        {"setup", "9eb6b5e9dd0b3f3809bd7558fcb9b1c6d4159176bb06372d997d5c83a38b4caa6e409fe9b0f724642717fc8d9798093e"},
        {"staff session", "c569b793666ae2a45ecd906f18f782c6ba4b411c14e9cab5496b1b909ae4f31a57822696bb813d965ad84090c2cb23a8"},
        {"audit override", "ce59b84103622530e46581aadb3bd050084d05197a11ef7e2deea414f81446a95806066aa146559b9cb6c0bb37cf321a"},
        {"menu", "7ed27358766efa33dc030a89f6842d4a09eca589dae203cdb325318709c992b951154694c890fc21e50c6829ada79781"},
        {"modifiers", "dae7ca67f39267ca0fbd09c13176b13f063a83663cd702008ef69a61c477916480e524c6148733a29c8b5a23e2feb4bd"},
        {"inventory", "90738b2ba474cc728c28d7c5a07d539658e9a59f9921bacd1faadb2daf26fcb2433c690cd860d6ee9769c26ed341437c"},
        {"recipes", "6dbbf465dd7c2f322928bd087f9fcccc6e0151f3f50932d8cd2a1e08612262f53f58c68b36a07eeded700dd90d947b33"},
        {"orders", "0f87e727e1044dcf7d831a97f5a09b044c02e852c4773dc5129668c8afe1de16b46c4edbdab075ac347c0025eede123a"},
        {"payments", "be807f16a2cdcbf1769c3bc9a38cbf1ee97edacd88b796693f8203d23b886d0244214ade1ad4d811f0d5e5b9c7a3c95c"},
        {"discounts voids refunds", "ccd5c6f819d01caf7d1bb84450f564bcbca6529a77343e3f0d941f6dba8d053a6869654e2cd010e055498f93c5bf57ff"},
        {"printers", "a2f074bd3325ac2a544ba238310134d0e8ea1c2be912a09764b5c84923c69631fd35beb7b9d62902095899c02b3f4271"},
        {"shifts", "38500b2e37eba7ab69886d55fe177ecc87b1618e4aabae3a0176550e1419b744acd93639de2374413dab0045ff998311"},
        {"ingredient categories", "d1e80f85de4d97324ffd11c1cc4791f3d9fd03d9d731052d6d9d38b249a587066c70c4cba6b42b0a8ad8d3fe0e26e9a9"},
        {"stations", "1c2f3705783540e9cee502bd4d02ecef3c9453d97d5d4390a56ad96c81d1a39dcd30179c020b28b4eb203f7c072fc4de"},
        {"devices", "d91e4400e616fc3da3279f8ffe63ea17f3f885ed422af2663cb193050fb3183f6d24751fa3d5451e76f60fc38a72554f"},
        {"kitchen", "8126206c82e195b93ff8529ad910a2009fcd018bfeac7b5f6196ff0154df3fdf4a448f26ce531de15f2c5df0f7fa1550"},
        {"order kitchen status", "f8b0d0b29aa26cf0c72e936eedfbd2ba1ff4884ae21c4133658a19a28e2aafdb6fab3d8e2f1fcd09503d2bf8e955031d"},
        {"bluetooth printers", "a05aca1e89625720fdeddb5c84c711a7b744276ad2f7fb78ae5de3f6b2442be1c0ec4f4b7f0ae0ab2aca79423ee36861"},
        {"table devices", "cfa6ab718d5a95e26b74426ce895eb5db9bcffd91e32dc0c6f666784a3cd2daf92eab11ae1787af1bf60caf13fba5716"},
        {"service requests", "9e49bcb33f30906b335ced108d1bffd8a42dbcf4c44318214570c7bc98970d3096a6d4fa6ba63764bc083d142c03a96e"},
        {"product photos", "3df2beda3e6b1f629e07c9e772dc6f6973c1da12226e139ceb175b4619cc5247fcabf22de982c645329a6d1789126d26"},
        {"merged orders", "9efa5cd73027c92f22219b802e45d13cad73e5731ce56a01153cee57c70e79c85f8a5422266f67e8e566bb332831354f"},
        {"staff station", "311ab35215d66e0a97b8ab0bc7bcaad8db14f1f82ca9f3b28ccfde01ee7c0413a6543adec2191ddb9a23e0b23c85fd3b"},
        {"service request covers", "e844223cb12a9d0f9512bd73dd781ca34dc5b0aa9508611659b0ae385550628c2d2fc19173a41ed4dd9ddb932de614dd"},
        {"staff pin length", "c509f9b0698939538d5f619536483e4962db92f3f75d4d52609b3b3ac0ae668b7d7e21abfb9456300bffeaa4da3bec64"},
        {"recipes", "e46bbe0207c496d47ad17e4571451de55cdb3b9425ab295b322ef3dd6d0422a4f0143c279c0ea2ffba1753a6c2667d71"},
        {"product owns recipe", "1667ede8eb1c6232d3f6fd3ee84aa5881582f64d16133f395d4ef55cab37927291acc15be4308149439fd4182c9d6bdb"},
        {"photo thumbs", "1aed97890d4101aa03aeeef63ae2ec2a842bf4246b3a1dbcf7fa4e34bd9b5d37e630d8a5db7e9b0e03be2e4019aefacb"},
        {"joined tables", "01a6bc3bcf56e473ca514984e3f40b85984394a85c0a9b8019e8511323deed8189d2e4be94c96d3fcb5866c00540de9e"},
        {"plugins", "0476abf2e9b71ab8d2a1f0e1c550f2f7f146cce936b8faab071485dc9dfea24b992e5199b2d8a217c6b4a5c53ccdd8a4"},
        {"tavlo online orders", "b4695af6671ba8ea66f02df57d381b53cc5461b307707a7f89422ae56ffa2802defc969abec9c167784121e26e1294f6"},
        {"scheduled orders", "9e784d32b41621e89f8a86fda72514503783dddce85efa76e75b7d57f2187abd5a3157f055c281bd770f6338b8fc4cc7"},
        {"time indexes", "bb1340f4a17be1b29840b2332d3a56472e265b19786f8593b444e0847d3849c5e31659b879bb9cfffb3c490a75cc0a20"},
        {"unread indexes", "5ea5a1c3cb93c205bd8bfbe0610436d3e78708bfed1ba92fb19fd596466f5461ecea6701b52f98bc4769734275e933d8"},
        {"event body", "fb906d6f50efd2754f05f95ce35a0349ac6cfd0c1b5c7a6b29863e6abd0eec9e363e636f7d98144b0c251eb2a23f3318"},
        {"board and report indexes", "e1f655845f1f61818d6aa361e96ad8b87f3e790ee4cd9e7e2cce24c04b54e9bb2b37bb06eb84627b9519cddff24ce883"},
        {"staff session device", "d0add6546c69ee6185b7f0ead027c9844d4f12019cc8424f36368fc845fa1de22a7cd9809da52f3f9d3dd9ccfdcaf9b2"},
        {"order revision", "8fc93c05f22a64b9baac53f1594fa10f3d4c84c70f5ca76d94867fbc165feed6fb0227c3d962abd858c508d96991cc96"},
        {"idempotency run", "6237f70fa7b11ee664476259da279cbffaa567356317e2d1cfb1a3eb3437f67bfc66a439242f04f08d06a4a381f189f1"},
        {"printer status replies", "62b9dbe612731e85973bb4136940ebb4927647d0b421ab46b1c2d4d0e640c43fe0b94ca27909e30d2fb5546b3372ed9b"},
        {"printer status learnt", "0b3f32afd12454d9e5287d958262323fd2397234c0dab46c1a8027bae2b154ecb4240965ae0ab675b95897db5fb0f1eb"},
    };
    // The embedded set is checked as it is compiled in, without running any of its SQL.
    auto set = migrations::all();
    // This is an assertion that stops the test because the loop below indexes expected with
    // positions of set. With more migrations than entries, expected[i] would read past its end.
    ASSERT_EQ(set.size(), expected.size());
    for (std::size_t i = 0; i < set.size(); ++i) {
        // The trace prints the version number, i + 1, so a failure names the migration instead of
        // a zero-based index.
        SCOPED_TRACE(i + 1);
        // Versions have to run from 1 upwards with no gap or repeat, since entry i must carry
        // version i + 1.
        EXPECT_EQ(set[i].version, static_cast<std::int64_t>(i + 1));
        EXPECT_EQ(set[i].description, expected[i].first);
        // Compares with the pinned text, so an edit to a released migration fails here even if its
        // stored checksum was updated along with it.
        EXPECT_EQ(hex(set[i].checksum), expected[i].second);
        // Recomputes the digest from the SQL itself. Together with the line above, this ties the
        // text, the stored checksum and the pinned value to one another; comparing the stored
        // checksum alone would not notice SQL that had drifted away from it.
        EXPECT_EQ(set[i].checksum, migrations::checksum_of(set[i].sql));
    }
}

// Each case runs on a database at version 34 holding a few parent rows, in
// a savepoint that is rolled back afterwards.
struct ConstraintCase {
    // Shown in the failure trace. It states the rule being probed, so it should tell a case apart
    // from its neighbours.
    const char* name;
    // May hold several statements separated by semicolons, with the earlier ones creating rows
    // that the last one needs. It can rely on the rows from SetUp, but not on rows from another
    // case.
    const char* sql;
    // True if the whole script must succeed. For false, any error counts as the refusal, so the
    // SQL has to be correct in everything except the one rule it breaks; a misspelt column would
    // also pass as refused.
    bool accepted;
};

// Gives each test its own directory and database file, so rows written by one test are not seen by
// another. The version is fixed at 34, which means later migrations do not affect these tests.
class Schema : public ::testing::Test {
protected:
    void SetUp() override {
        // The migration has to come first, since the inserts below need the tables and columns of
        // version 34, such as recipe_id on product and the plugin table.
        migrate_to(conn, 34);
        // Parents are inserted before children because foreign keys are enforced on this
        // connection, as the missing staff cases show. Other tests lean on details here: p1
        // already uses recipe r1, so a second live product on r1 must clash, and o1 is a takeout
        // order without a table, so t1 starts with no open order.
        exec(conn, R"(
            INSERT INTO staff (id, name, pin_hash, role, created_at, updated_at) VALUES ('s1', 'Ana', 'h', 'owner', 1, 1);
            INSERT INTO category (id, name, color, created_at) VALUES ('c1', 'Food', '#fff', 1);
            INSERT INTO area (id, name) VALUES ('a1', 'Main');
            INSERT INTO dining_table (id, area_id, name) VALUES ('t1', 'a1', 'T1');
            INSERT INTO recipe (id, name, created_at, updated_at) VALUES ('r1', 'Soup', 1, 1);
            INSERT INTO product (id, category_id, name, price_cents, recipe_id, created_at, updated_at)
                VALUES ('p1', 'c1', 'Soup', 500, 'r1', 1, 1);
            INSERT INTO orders (id, number, type, status, created_at, updated_at) VALUES ('o1', '1', 'takeout', 'open', 1, 1);
            INSERT INTO order_item (id, order_id, product_id, name_snapshot, quantity, unit_price_cents, subtotal_cents, tax_cents)
                VALUES ('i1', 'o1', 'p1', 'Soup', 1, 500, 500, 0);
            INSERT INTO payment (id, order_id, method, amount_cents, tendered_cents, created_at) VALUES ('pay1', 'o1', 'cash', 500, 500, 1);
            INSERT INTO plugin (id, installed_at, updated_at) VALUES ('tavlo_online', 1, 1);
        )");
    }
    // Declared before conn because members are initialised in declaration order and conn's
    // initialiser uses dir. Destruction runs the other way round, so the connection goes away
    // before the directory object does.
    TempDir dir;
    // Opened as a member initialiser, so the connection already exists when SetUp runs the
    // migrations on it.
    Connection conn = test::connect(dir / "tavlo.db");
};

// Runs a table of small scripts and compares only whether each one succeeds. The outcome is read
// while the savepoint is still open and nothing gets committed, so a refusal must come from a
// check made as the statement runs; a foreign key deferred until commit would not show up here.
TEST_F(Schema, ConstraintsAcceptAndRefuse) {
    // Many refusals have an accepted counterpart that marks where the rule ends. Two live default
    // tax rates are refused, but an archived default beside a live one passes; two live products
    // cannot share barcode '123', yet archived ones may repeat it and NULL barcodes may repeat
    // freely. Range rules are probed just outside their limits, as with covers 0 and 51 or pin
    // length 3 and 7. The UPDATE cases need a matching row from SetUp, because an UPDATE that
    // touches no row breaks no constraint and would succeed.
    const ConstraintCase cases[] = {
        {"second location", "INSERT INTO location (id, name, currency, currency_digits, timezone, locale, tax_inclusive, created_at) VALUES ('l1', 'A', 'EUR', 2, 'UTC', 'en', 0, 1), ('l2', 'B', 'EUR', 2, 'UTC', 'en', 0, 1)", false},
        {"singleton not 1", "INSERT INTO location (id, singleton, name, currency, currency_digits, timezone, locale, tax_inclusive, created_at) VALUES ('l1', 2, 'A', 'EUR', 2, 'UTC', 'en', 0, 1)", false},
        {"two live default rates", "INSERT INTO tax_rate (id, name, rate_bp, is_default, created_at) VALUES ('x1', 'A', 1000, 1, 1), ('x2', 'B', 1000, 1, 1)", false},
        {"archived default beside live default", "INSERT INTO tax_rate (id, name, rate_bp, is_default, archived_at, created_at) VALUES ('x1', 'A', 1000, 1, 5, 1), ('x2', 'B', 1000, 1, NULL, 1), ('x3', 'C', 0, 0, NULL, 1), ('x4', 'D', 0, 0, NULL, 1)", true},
        {"rate above 10000", "INSERT INTO tax_rate (id, name, rate_bp, created_at) VALUES ('x1', 'A', 10001, 1)", false},
        {"same barcode on two live products", "INSERT INTO product (id, category_id, name, price_cents, barcode, created_at, updated_at) VALUES ('b1', 'c1', 'A', 1, '123', 1, 1), ('b2', 'c1', 'B', 1, '123', 1, 1)", false},
        {"same barcode live and archived", "INSERT INTO product (id, category_id, name, price_cents, barcode, archived_at, created_at, updated_at) VALUES ('b1', 'c1', 'A', 1, '123', NULL, 1, 1), ('b2', 'c1', 'B', 1, '123', 9, 1, 1), ('b3', 'c1', 'C', 1, '123', 9, 1, 1), ('b4', 'c1', 'D', 1, NULL, NULL, 1, 1), ('b5', 'c1', 'E', 1, NULL, NULL, 1, 1)", true},
        {"setting not JSON", "INSERT INTO setting (key, value) VALUES ('k', '{oops')", false},
        {"event payload not JSON", "INSERT INTO event (id, type, entity, entity_id, payload, created_at) VALUES ('e1', 'a.b', 'a', 'x', 'nope', 1)", false},
        {"audit details not JSON", "INSERT INTO audit_log (id, action, details, created_at) VALUES ('u1', 'a', '[', 1)", false},
        {"staff role outside the five", "INSERT INTO staff (id, name, pin_hash, role, created_at, updated_at) VALUES ('s9', 'X', 'h', 'chef', 1, 1)", false},
        {"base unit kg", "INSERT INTO ingredient (id, name, base_unit, created_at, updated_at) VALUES ('g1', 'Flour', 'kg', 1, 1)", false},
        {"movement reason outside the six", "INSERT INTO ingredient (id, name, base_unit, created_at, updated_at) VALUES ('g1', 'Flour', 'g', 1, 1); INSERT INTO inventory_movement (id, ingredient_id, delta_milli, reason, created_at) VALUES ('m1', 'g1', 1, 'theft', 1)", false},
        {"flag of 2", "UPDATE product SET available = 2 WHERE id = 'p1'", false},
        {"text in an INTEGER column", "UPDATE product SET price_cents = 'cheap' WHERE id = 'p1'", false},
        {"session for missing staff", "INSERT INTO staff_session (id, token_hash, staff_id, created_at, expires_at) VALUES ('ss1', 'h', 'nobody', 1, 2)", false},
        {"override for missing staff", "INSERT INTO override_token (token_hash, permission, approver_id, requested_by, expires_at) VALUES ('h', 'p', 'nobody', 's1', 1)", false},
        {"unreferenced ids accept any text", "INSERT INTO event (id, type, entity, entity_id, payload, staff_id, created_at) VALUES ('e1', 'a.b', 'a', 'x', '{}', 'nobody', 1); INSERT INTO ingredient (id, name, base_unit, created_at, updated_at) VALUES ('g1', 'Flour', 'g', 1, 1); INSERT INTO inventory_movement (id, ingredient_id, delta_milli, reason, order_item_id, created_at) VALUES ('m1', 'g1', 1, 'sale', 'nothing', 1)", true},
        {"second open order for a table", "INSERT INTO orders (id, number, type, status, table_id, created_at, updated_at) VALUES ('o2', '2', 'dine_in', 'open', 't1', 1, 1), ('o3', '3', 'dine_in', 'open', 't1', 1, 1)", false},
        {"closed orders for a table, open ones without", "INSERT INTO orders (id, number, type, status, table_id, created_at, updated_at) VALUES ('o2', '2', 'dine_in', 'open', 't1', 1, 1), ('o3', '3', 'dine_in', 'paid', 't1', 1, 1), ('o4', '4', 'dine_in', 'voided', 't1', 1, 1), ('o5', '5', 'dine_in', 'merged', 't1', 1, 1), ('o6', '6', 'takeout', 'open', NULL, 1, 1), ('o7', '7', 'takeout', 'open', NULL, 1, 1)", true},
        {"line paid twice", "INSERT INTO payment_item (payment_id, order_item_id) VALUES ('pay1', 'i1'), ('pay1', 'i1')", false},
        {"second open shift", "INSERT INTO shift (id, number, opening_float_cents, opened_at) VALUES ('sh1', 1, 0, 1), ('sh2', 2, 0, 1)", false},
        {"closed shifts beside an open one", "INSERT INTO shift (id, number, opening_float_cents, opened_at, closed_at) VALUES ('sh1', 1, 0, 1, 2), ('sh2', 2, 0, 1, 3), ('sh3', 3, 0, 1, NULL)", true},
        {"warn minutes 0", "INSERT INTO station (id, name, warn_minutes, created_at, updated_at) VALUES ('w1', 'Bar', 0, 1, 1)", false},
        {"late minutes 241", "INSERT INTO station (id, name, late_minutes, created_at, updated_at) VALUES ('w1', 'Bar', 241, 1, 1)", false},
        {"two live fallbacks", "INSERT INTO station (id, name, is_fallback, created_at, updated_at) VALUES ('w1', 'A', 1, 1, 1), ('w2', 'B', 1, 1, 1)", false},
        {"archived fallback beside a live one", "INSERT INTO station (id, name, is_fallback, archived_at, created_at, updated_at) VALUES ('w1', 'A', 1, 5, 1, 1), ('w2', 'B', 1, NULL, 1, 1)", true},
        {"bluetooth printer", "INSERT INTO printer (id, name, kind, address, created_at, updated_at) VALUES ('pr1', 'P', 'bluetooth', 'AA', 1, 1)", true},
        {"register naming a table", "INSERT INTO device (id, name, kind, token_hash, table_id, created_at, updated_at) VALUES ('d1', 'R', 'register', 'h', 't1', 1, 1)", false},
        {"table tablet with and without a table", "INSERT INTO device (id, name, kind, token_hash, table_id, created_at, updated_at) VALUES ('d1', 'T', 'table', 'h1', 't1', 1, 1), ('d2', 'T', 'table', 'h2', NULL, 1, 1)", true},
        {"service request lines not JSON", "INSERT INTO service_request (id, table_id, kind, lines, created_at) VALUES ('q1', 't1', 'order', 'x', 1)", false},
        {"covers 0", "INSERT INTO service_request (id, table_id, kind, covers, created_at) VALUES ('q1', 't1', 'order', 0, 1)", false},
        {"covers 51", "INSERT INTO service_request (id, table_id, kind, covers, created_at) VALUES ('q1', 't1', 'order', 51, 1)", false},
        {"covers NULL and pin length NULL", "INSERT INTO service_request (id, table_id, kind, covers, created_at) VALUES ('q1', 't1', 'order', NULL, 1); UPDATE staff SET pin_length = NULL", true},
        {"pin length 3", "UPDATE staff SET pin_length = 3", false},
        {"pin length 7", "UPDATE staff SET pin_length = 7", false},
        {"second live product on one recipe", "INSERT INTO product (id, category_id, name, price_cents, recipe_id, created_at, updated_at) VALUES ('p2', 'c1', 'B', 1, 'r1', 1, 1)", false},
        {"archived product on a used recipe", "INSERT INTO product (id, category_id, name, price_cents, recipe_id, archived_at, created_at, updated_at) VALUES ('p2', 'c1', 'B', 1, 'r1', 5, 1, 1)", true},
        {"base line without ingredient", "INSERT INTO recipe_line (id, recipe_id) VALUES ('l1', 'r1')", false},
        {"plugin settings not JSON", "UPDATE plugin SET settings = 'not json'", true},
        {"online order status outside the four", "INSERT INTO plugin_tavlo_online_order (id, number, status, customer_name, customer_phone, customer_email, lines, total_cents, placed_at, received_at, updated_at) VALUES ('x', 1, 'lost', 'a', 'b', 'c', '[]', 1, 1, 1, 1)", false},
    };
    for (const auto& c : cases) {
        // All cases share one test body, so the name in the trace is what identifies the failing
        // case.
        SCOPED_TRACE(c.name);
        // Cases reuse ids and must not see each other's rows. The case with a movement reason
        // outside the six inserts ingredient 'g1' before its second statement is refused, and a
        // later accepted case inserts 'g1' again; without the rollback that insert would fail on
        // the duplicate id.
        exec(conn, "SAVEPOINT probe");
        // The result is kept instead of going through exec, because an error is the expected
        // outcome for many of the cases.
        auto r = conn.execute_script(c.sql);
        // A plain expectation lets the remaining cases run after a mismatch. The error text is
        // read only when r holds an error, since a successful result has none; it then shows which
        // constraint refused a script that should have passed.
        EXPECT_EQ(r.has_value(), c.accepted) << (r ? "" : r.error().to_string());
        // ROLLBACK TO undoes the changes but leaves the savepoint on SQLite's stack, so RELEASE is
        // needed to remove it. Without that, each round would nest another savepoint named probe
        // and the transaction opened by the first would never end.
        exec(conn, "ROLLBACK TO probe; RELEASE probe");
    }
}

// Checks what the schema fills in when an insert leaves the optional columns out. Changing a
// default in a later migration does not alter this test, since the fixture stops at version 34.
TEST_F(Schema, DefaultsOfRowsGivenOnlyTheRequiredColumns) {
    // Names only the columns that must be given, so the values read back below come from the
    // schema and not from the test. The service request needs t1 from SetUp as its table.
    exec(conn, R"(
        INSERT INTO audit_log (id, action, created_at) VALUES ('u1', 'a', 1);
        INSERT INTO station (id, name, created_at, updated_at) VALUES ('w1', 'Bar', 1, 1);
        INSERT INTO service_request (id, table_id, kind, created_at) VALUES ('q1', 't1', 'call', 1);
        INSERT INTO plugin_tavlo_online_order (id, number, customer_name, customer_phone, customer_email, lines, total_cents, placed_at, received_at, updated_at)
            VALUES ('x', 1, 'a', 'b', 'c', '[]', 1, 1, 1, 1);
    )");
    // The default is an empty JSON object, not NULL, which also satisfies the rule that audit
    // details must be JSON.
    EXPECT_THAT(column(conn, "SELECT details FROM audit_log"), ElementsAre("{}"));
    // The rows helper returns one string per row with the columns joined by '|'. NULL is written
    // out as NULL, while an empty string leaves nothing between two bars, so the two can be told
    // apart in the expected values.
    EXPECT_THAT(rows(conn, "SELECT sort, is_fallback, is_open, when_closed, warn_minutes, late_minutes FROM station"),
                ElementsAre("0|0|1|reroute|8|15"));
    // The two list columns start as empty JSON arrays, while covers stays NULL: unknown is kept
    // distinct from a number, and 0 would be refused by the covers constraint.
    EXPECT_THAT(rows(conn, "SELECT lines, items, status, sent, covers FROM service_request"),
                ElementsAre("[]|[]|pending|0|NULL"));
    // Reads the plugin row from SetUp, which gave only the id and the two times. A plugin row
    // therefore starts disabled.
    EXPECT_THAT(rows(conn, "SELECT enabled, settings FROM plugin"), ElementsAre("0|{}"));
    EXPECT_THAT(rows(conn, "SELECT status, prep_minutes FROM plugin_tavlo_online_order"), ElementsAre("pending|20"));
    EXPECT_THAT(rows(conn, "SELECT order_mode FROM device"), ElementsAre());
}

// Deletes the event with the highest seq and expects the next one to get 3. A plain SQLite rowid
// would be the current maximum plus one, here 2 again, and a reader that had already read up to 2
// would then miss the new event.
TEST_F(Schema, EventSeqIsNeverReused) {
    exec(conn, R"(
        INSERT INTO event (id, type, entity, entity_id, payload, created_at) VALUES ('e1', 'a.b', 'a', 'x', '{}', 1);
        INSERT INTO event (id, type, entity, entity_id, payload, created_at) VALUES ('e2', 'a.b', 'a', 'x', '{}', 1);
        DELETE FROM event WHERE id = 'e2';
        INSERT INTO event (id, type, entity, entity_id, payload, created_at) VALUES ('e3', 'a.b', 'a', 'x', '{}', 1);
    )");
    EXPECT_EQ(scalar(conn, "SELECT seq FROM event WHERE id = 'e3'"), 3);
}

// Checks how the view reduces an order's lines to one status, counting only lines that were sent
// and not voided.
TEST_F(Schema, OrderKitchenStatusView) {
    // Each order covers one situation. In oa one line is ready and one new; in ob both are new; oc
    // has a ready line beside a voided one and an unsent one; od has only a voided line; oe has
    // only an unsent line.
    exec(conn, R"(
        INSERT INTO orders (id, number, type, status, created_at, updated_at) VALUES
            ('oa', '2', 'takeout', 'open', 1, 1), ('ob', '3', 'takeout', 'open', 1, 1),
            ('oc', '4', 'takeout', 'open', 1, 1), ('od', '5', 'takeout', 'open', 1, 1),
            ('oe', '6', 'takeout', 'open', 1, 1);
        INSERT INTO order_item (id, order_id, product_id, name_snapshot, quantity, unit_price_cents, subtotal_cents, tax_cents, kitchen_status, sent_at, voided_at) VALUES
            ('a1', 'oa', 'p1', 'x', 1, 1, 1, 0, 'ready', 5, NULL), ('a2', 'oa', 'p1', 'x', 1, 1, 1, 0, 'new', 5, NULL),
            ('b1', 'ob', 'p1', 'x', 1, 1, 1, 0, 'new', 5, NULL), ('b2', 'ob', 'p1', 'x', 1, 1, 1, 0, 'new', 5, NULL),
            ('c1', 'oc', 'p1', 'x', 1, 1, 1, 0, 'ready', 5, NULL), ('c2', 'oc', 'p1', 'x', 1, 1, 1, 0, 'new', 5, 9),
            ('c3', 'oc', 'p1', 'x', 1, 1, 1, 0, NULL, NULL, NULL),
            ('d1', 'od', 'p1', 'x', 1, 1, 1, 0, 'new', 5, 9),
            ('e1', 'oe', 'p1', 'x', 1, 1, 1, 0, NULL, NULL, NULL);
    )");
    // A mix of ready and new gives preparing. In oc the voided and unsent lines are ignored, which
    // leaves ready. The orders od and oe are left with no line that counts and produce no row at
    // all, and so does o1 from SetUp, so a reader of the view must treat a missing row as no
    // kitchen status.
    EXPECT_THAT(rows(conn, "SELECT order_id, kitchen_status FROM order_kitchen_status ORDER BY order_id"),
                ElementsAre("oa|preparing", "ob|new", "oc|ready"));
}

// Version 15 turns the free-text category of an ingredient into rows of ingredient_category and a
// reference to them. The data has to be seeded at 14, the last version that still has the text
// column.
TEST(MigrationData, IngredientCategoriesFromFreeText) {
    TempDir dir;
    auto conn = test::connect(dir / "tavlo.db");
    migrate_to(conn, 14);
    // The spellings cover what the grouping must cope with: a leading space in ' Dairy', a
    // trailing one in 'fruit ', differences in case, an empty string and NULL.
    exec(conn, R"(
        INSERT INTO ingredient (id, name, category, base_unit, created_at, updated_at) VALUES
            ('i1', 'Milk', ' Dairy', 'ml', 1, 1),
            ('i2', 'Cream', 'dairy', 'ml', 1, 1),
            ('i3', 'Leek', 'Veg', 'g', 1, 1),
            ('i4', 'Salt', '', 'g', 1, 1),
            ('i5', 'Egg', NULL, 'pc', 1, 1),
            ('i6', 'Apple', 'fruit ', 'pc', 1, 1),
            ('i7', 'Pear', 'Fruit', 'pc', 1, 1);
    )");
    // The two clock readings bracket the migration, so the creation time it writes can be checked
    // without knowing the exact value.
    const auto before = core::id::now_ms();
    migrate_to(conn, 15);
    const auto after = core::id::now_ms();

    // Fruit sorts before dairy without regard to case; its name is the
    // smallest spelling in byte order.
    EXPECT_THAT(rows(conn, "SELECT name, sort, color, archived_at FROM ingredient_category ORDER BY sort"),
                ElementsAre("Dairy|0|#e8452c|NULL", "Fruit|1|#f59e0b|NULL", "Veg|2|#84cc16|NULL"));
    // The LEFT JOIN keeps ingredients without a category in the result. Salt with '' and Egg with
    // NULL both end with no category, whereas an inner join would silently drop them from the
    // check. Milk and Cream share one category although their texts differed in space and case.
    EXPECT_THAT(rows(conn, "SELECT i.id, c.name FROM ingredient AS i LEFT JOIN ingredient_category AS c ON c.id = i.category_id ORDER BY i.id"),
                ElementsAre("i1|Dairy", "i2|Dairy", "i3|Veg", "i4|NULL", "i5|NULL", "i6|Fruit", "i7|Fruit"));
    // The ids are made during the migration and cannot be predicted, so only their form is
    // checked: 32 lowercase hexadecimal digits.
    for (const auto& id : column(conn, "SELECT id FROM ingredient_category")) {
        EXPECT_EQ(id.size(), 32u);
        // find_first_not_of returns npos when no character falls outside the set, so uppercase
        // digits or dashes would fail here.
        EXPECT_EQ(id.find_first_not_of("0123456789abcdef"), std::string::npos) << id;
    }
    // The creation time is the current instant in milliseconds, not NULL.
    auto created = scalar(conn, "SELECT min(created_at) FROM ingredient_category");
    // The second of slack allows for a time cut down to whole seconds. If before is 5400 and the
    // migration stores 5000, the value is still above 4400. Since the smallest created_at is used,
    // the lower limit holds for all the new rows.
    EXPECT_GE(created, before - 1000);
    EXPECT_LE(created, after + 1000);
    // Only category_id may match the pattern, which proves that the new column exists and that the
    // old text column named category is gone.
    EXPECT_THAT(column(conn, "SELECT name FROM pragma_table_info('ingredient') WHERE name LIKE 'category%'"),
                ElementsAre("category_id"));
}

// Version 18 treats lines already sent to the kitchen as finished, so that an upgrade does not
// bring old orders back as open work.
TEST(MigrationData, KitchenMarksSentLinesReady) {
    TempDir dir;
    auto conn = test::connect(dir / "tavlo.db");
    migrate_to(conn, 17);
    // The four lines combine the two inputs that matter, a status of 'new' or NULL and a sent_at
    // that is set or NULL.
    exec(conn, R"(
        INSERT INTO category (id, name, color, created_at) VALUES ('c1', 'Food', '#fff', 1);
        INSERT INTO product (id, category_id, name, price_cents, created_at, updated_at) VALUES ('p1', 'c1', 'Soup', 500, 1, 1);
        INSERT INTO orders (id, number, type, status, created_at, updated_at) VALUES ('o1', '1', 'takeout', 'open', 1, 1);
        INSERT INTO order_item (id, order_id, product_id, name_snapshot, quantity, unit_price_cents, subtotal_cents, tax_cents, kitchen_status, sent_at) VALUES
            ('i1', 'o1', 'p1', 'x', 1, 1, 1, 0, 'new', 100),
            ('i2', 'o1', 'p1', 'x', 1, 1, 1, 0, NULL, 200),
            ('i3', 'o1', 'p1', 'x', 1, 1, 1, 0, NULL, NULL),
            ('i4', 'o1', 'p1', 'x', 1, 1, 1, 0, 'new', NULL);
        INSERT INTO station (id, name, created_at, updated_at) VALUES ('w1', 'Bar', 1, 1);
    )");
    // Only this step runs on the seeded rows, so the differences seen below come from version 18
    // alone.
    migrate_to(conn, 18);
    // Being sent decides the outcome, not the old status: i1 and i2 both become ready, and their
    // status time is copied from sent_at, 100 and 200. The unsent lines i3 and i4 keep what they
    // had and get no status time.
    EXPECT_THAT(rows(conn, "SELECT id, kitchen_status, kitchen_status_at FROM order_item ORDER BY id"),
                ElementsAre("i1|ready|100", "i2|ready|200", "i3|NULL|NULL", "i4|new|NULL"));
    // A station that existed before the step reads the same 8 and 15 minutes that a new station
    // gets by default.
    EXPECT_THAT(rows(conn, "SELECT warn_minutes, late_minutes FROM station"), ElementsAre("8|15"));
}

// The three rebuilds keep every row and value, and the rows that point at
// the rebuilt table.
TEST(MigrationData, RebuildsKeepRowsAndReferences) {
    TempDir dir;
    auto conn = test::connect(dir / "tavlo.db");
    // Stops just before version 20, the first of the three steps tested here: 20 for printer, 21
    // for device and 24 for orders.
    migrate_to(conn, 19);
    // The printer and device rows mix set and NULL columns, live and retired rows. The link tables
    // point at both printers, so a reference lost in the rebuild would be noticed.
    exec(conn, R"(
        INSERT INTO staff (id, name, pin_hash, role, created_at, updated_at) VALUES ('s1', 'Ana', 'h', 'owner', 1, 1);
        INSERT INTO category (id, name, color, created_at) VALUES ('c1', 'Food', '#fff', 1);
        INSERT INTO printer (id, name, kind, address, paper_mm, is_receipt, opens_drawer, archived_at, created_at, updated_at) VALUES
            ('pr1', 'Kitchen', 'network', '10.0.0.5:9100', 58, 1, 1, NULL, 10, 11),
            ('pr2', 'Old', 'device', '/dev/usb/lp0', 80, 0, 0, 50, 12, 13);
        INSERT INTO station (id, name, created_at, updated_at) VALUES ('w1', 'Bar', 1, 1);
        INSERT INTO station_printer (station_id, printer_id) VALUES ('w1', 'pr1');
        INSERT INTO category_printer (category_id, printer_id) VALUES ('c1', 'pr1'), ('c1', 'pr2');
        INSERT INTO device (id, name, kind, token_hash, paired_by, last_seen_at, last_ip, revoked_at, created_at, updated_at) VALUES
            ('d1', 'Till', 'register', 'hash1', 's1', 5, '10.0.0.9', NULL, 1, 2),
            ('d2', 'Screen', 'kds', 'hash2', NULL, NULL, NULL, 7, 3, 4);
    )");
    // Taken before the step as plain text with SELECT *, so the comparison covers the number and
    // order of the columns as well as the values.
    const auto printers = rows(conn, "SELECT * FROM printer ORDER BY id");
    migrate_to(conn, 20);
    EXPECT_EQ(rows(conn, "SELECT * FROM printer ORDER BY id"), printers);
    // With foreign keys on, SQLite's DROP TABLE first deletes the table's rows implicitly, which
    // can trigger delete actions in tables that refer to it. A rebuild done in the wrong way could
    // therefore leave printer intact and empty these link tables.
    EXPECT_THAT(rows(conn, "SELECT * FROM station_printer"), ElementsAre("w1|pr1"));
    EXPECT_THAT(rows(conn, "SELECT * FROM category_printer ORDER BY printer_id"), ElementsAre("c1|pr1", "c1|pr2"));
    EXPECT_TRUE(rows(conn, "PRAGMA foreign_key_check").empty());
    // Temporary tables last as long as the connection, not just the migration step. One left
    // behind could hide a real table of the same name from later steps on this connection.
    EXPECT_TRUE(rows(conn, "SELECT name FROM sqlite_temp_master").empty());

    const auto devices = rows(conn, "SELECT * FROM device ORDER BY id");
    migrate_to(conn, 21);
    auto after = rows(conn, "SELECT * FROM device ORDER BY id");
    ASSERT_EQ(after.size(), 2u);
    // The device table gains one column at the end, which reads NULL for existing rows. The old
    // text plus "|NULL" must therefore equal the new text exactly; a new column placed anywhere
    // else would break the match.
    for (std::size_t i = 0; i < after.size(); ++i) EXPECT_EQ(after[i], devices[i] + "|NULL");
    // A working copy whose name starts with device, left over from the rebuild, would appear as a
    // second entry.
    EXPECT_THAT(column(conn, "SELECT name FROM sqlite_master WHERE name LIKE 'device%' AND type = 'table'"),
                ElementsAre("device"));

    // Goes on with the same database, so the category c1, staff s1 and device d1 seeded earlier
    // are there for the orders below to refer to.
    migrate_to(conn, 23);
    // Order o1 fills nearly all the listed columns, mostly with differing values, so data copied
    // into the wrong column tends to show. Order o2 leaves many of them NULL, which catches a copy
    // that turns NULL into 0 or an empty string. The item, payment, refund and service request all
    // refer to o1 and must still find it after the rebuild.
    exec(conn, R"(
        INSERT INTO area (id, name) VALUES ('a1', 'Main');
        INSERT INTO dining_table (id, area_id, name) VALUES ('t1', 'a1', 'T1');
        INSERT INTO product (id, category_id, name, price_cents, created_at, updated_at) VALUES ('p1', 'c1', 'Soup', 500, 1, 1);
        INSERT INTO shift (id, number, opening_float_cents, opened_at, closed_at) VALUES ('sh1', 1, 0, 1, 2);
        INSERT INTO orders (id, number, channel, type, status, table_id, covers, customer_name, customer_phone, customer_address,
                            notes, staff_id, device_id, subtotal_cents, tax_cents, total_cents, idempotency_key, created_at,
                            updated_at, closed_at, paid_cents, tip_cents, discount_kind, discount_value, discount_reason,
                            discount_cents, refunded_cents, void_reason, bill_printed_at, shift_id) VALUES
            ('o1', '7', 'pos', 'dine_in', 'paid', 't1', 2, 'Bo', '555', 'Street 1', 'n', 's1', 'd1', 1000, 100, 1100, 'k1',
             1, 2, 3, 1100, 50, 'percent', 1000, 'regular', 110, 200, NULL, 4, 'sh1'),
            ('o2', '8', 'pos', 'dine_in', 'open', 't1', NULL, NULL, NULL, NULL, NULL, NULL, NULL, 0, 0, 0, NULL,
             5, 5, NULL, 0, 0, NULL, NULL, NULL, 0, 0, NULL, NULL, NULL);
        INSERT INTO order_item (id, order_id, product_id, name_snapshot, quantity, unit_price_cents, subtotal_cents, tax_cents)
            VALUES ('i1', 'o1', 'p1', 'Soup', 2, 500, 1000, 100);
        INSERT INTO payment (id, order_id, method, amount_cents, tendered_cents, created_at) VALUES ('pay1', 'o1', 'card', 1100, 1100, 1);
        INSERT INTO refund (id, payment_id, order_id, amount_cents, reason, created_at) VALUES ('rf1', 'pay1', 'o1', 200, 'cold', 1);
        INSERT INTO service_request (id, table_id, kind, order_id, created_at) VALUES ('q1', 't1', 'order', 'o1', 1);
    )");
    const auto orders = rows(conn, "SELECT * FROM orders ORDER BY id");
    migrate_to(conn, 24);
    after = rows(conn, "SELECT * FROM orders ORDER BY id");
    // Stops the test on a wrong row count, because the loop uses the same index for the older
    // snapshot.
    ASSERT_EQ(after.size(), 2u);
    for (std::size_t i = 0; i < after.size(); ++i) EXPECT_EQ(after[i], orders[i] + "|NULL");
    // Counts the children through their order_id, so rows removed along with the old orders table
    // would give 0.
    EXPECT_EQ(scalar(conn, "SELECT count(*) FROM order_item WHERE order_id = 'o1'"), 1);
    EXPECT_EQ(scalar(conn, "SELECT count(*) FROM refund WHERE order_id = 'o1'"), 1);
    EXPECT_TRUE(rows(conn, "PRAGMA foreign_key_check").empty());
    // Dropping a table drops its indexes too, so the rebuild has to create these four again. The
    // sql IS NOT NULL condition leaves out the indexes SQLite makes by itself for primary keys and
    // unique columns, which have no SQL text.
    EXPECT_THAT(column(conn, "SELECT name FROM sqlite_master WHERE tbl_name = 'orders' AND type = 'index' AND sql IS NOT NULL ORDER BY name"),
                ElementsAre("orders_created", "orders_open_table", "orders_shift", "orders_status"));
    // Order o2 is still open on t1, so a second open order there must be refused. This checks that
    // the recreated index still enforces its rule and does not merely carry the right name.
    EXPECT_FALSE(conn.execute_script(
        "INSERT INTO orders (id, number, type, status, table_id, created_at, updated_at) VALUES ('o3', '9', 'dine_in', 'open', 't1', 1, 1)"));
    // The rebuilt table accepts the status 'merged' and a reference to the order that took over.
    // This has to follow the refusal above, since it ends o2's hold on table t1.
    EXPECT_TRUE(conn.execute_script(
        "UPDATE orders SET status = 'merged', merged_into = 'o1' WHERE id = 'o2'"));
}

// A database at version 27 with the first recipe tables and choice groups.
void seed_old_recipes(Connection& conn) {
    // Needs a database at exactly version 27, because version 28 drops or reshapes these tables.
    // Product p1 has recipe lines, notes and a live group; p2 has only a link to that same group;
    // p3 has only an archived group; p4 is archived but has a line. The awkward rows are
    // deliberate inputs: a line hidden from customers (l2), an archived modifier (m3), a modifier
    // with two ingredients (m1), repeated order choices on i1, a bacon extra that matches no line
    // of p1, and i2 with its stock already deducted.
    exec(conn, R"(
        INSERT INTO category (id, name, color, created_at) VALUES ('c1', 'Food', '#fff', 1);
        INSERT INTO product (id, category_id, name, price_cents, archived_at, created_at, updated_at) VALUES
            ('p1', 'c1', 'Burger', 900, NULL, 10, 11),
            ('p2', 'c1', 'Wrap', 800, NULL, 20, 21),
            ('p3', 'c1', 'Water', 200, NULL, 30, 31),
            ('p4', 'c1', 'Old soup', 500, 99, 40, 41);
        INSERT INTO ingredient (id, name, base_unit, created_at, updated_at) VALUES
            ('bun', 'Bun', 'pc', 1, 1), ('pat', 'Patty', 'g', 1, 1), ('che', 'Cheese', 'g', 1, 1),
            ('bac', 'Bacon', 'g', 1, 1), ('sau', 'Sauce', 'ml', 1, 1);
        INSERT INTO recipe_line (id, product_id, ingredient_id, qty_milli, removable, extra_allowed, extra_qty_milli, extra_price_cents, customer_visible, sort) VALUES
            ('l1', 'p1', 'bun', 1000, 1, 0, 0, 0, 1, 0),
            ('l2', 'p1', 'pat', 150000, 1, 1, 75000, 250, 0, 1),
            ('l3', 'p1', 'che', 20000, 1, 1, 20000, 100, 1, 2),
            ('l4', 'p4', 'sau', 50000, 0, 0, 0, 0, 1, 0);
        INSERT INTO product_prep (product_id, notes) VALUES ('p1', 'Toast the bun');
        INSERT INTO modifier_group (id, name, min_select, max_select, sort, archived_at, created_at) VALUES
            ('g1', 'Add-ons', 0, 2, 0, NULL, 1),
            ('g2', 'Gone', 0, 1, 0, 50, 1);
        INSERT INTO modifier (id, group_id, name, price_delta_cents, sort, archived_at, created_at) VALUES
            ('m1', 'g1', 'Bacon', 150, 0, NULL, 1),
            ('m2', 'g1', 'Extra sauce', 50, 1, NULL, 1),
            ('m3', 'g1', 'Truffle', 900, 2, 7, 1),
            ('m4', 'g2', 'Pickles', 0, 0, NULL, 1);
        INSERT INTO modifier_recipe_line (id, modifier_id, ingredient_id, qty_milli) VALUES
            ('mr1', 'm1', 'bac', 30000),
            ('mr2', 'm1', 'sau', 5000),
            ('mr3', 'm3', 'che', 1000);
        INSERT INTO product_modifier_group (product_id, group_id, sort) VALUES ('p1', 'g1', 3), ('p2', 'g1', 4), ('p3', 'g2', 0);
        INSERT INTO orders (id, number, type, status, created_at, updated_at) VALUES ('o1', '1', 'takeout', 'open', 1, 1);
        INSERT INTO order_item (id, order_id, product_id, name_snapshot, quantity, unit_price_cents, subtotal_cents, tax_cents, stock_deducted_at) VALUES
            ('i1', 'o1', 'p1', 'Burger', 1, 900, 900, 0, NULL),
            ('i2', 'o1', 'p1', 'Burger', 1, 900, 900, 0, 5),
            ('i3', 'o1', 'p3', 'Water', 1, 200, 200, 0, NULL);
        INSERT INTO order_item_ingredient (order_item_id, ingredient_id, name_snapshot, change, price_cents) VALUES
            ('i1', 'bun', 'Bun', 'remove', 0),
            ('i1', 'che', 'Cheese', 'extra', 100),
            ('i1', 'che', 'Cheese', 'extra', 100),
            ('i1', 'bac', 'Bacon', 'extra', 0),
            ('i2', 'bun', 'Bun', 'remove', 0);
        INSERT INTO order_item_modifier (order_item_id, modifier_id, name_snapshot, price_delta_cents) VALUES
            ('i1', 'm1', 'Bacon', 150),
            ('i1', 'm1', 'Bacon', 150),
            ('i1', 'm3', 'Truffle', 900),
            ('i2', 'm2', 'Extra sauce', 50);
    )");
}

// Version 28 moves recipe data off the product into recipes, sizes, groups and lines. For order
// line i1, the removed bun maps to l1, the cheese extra to l3 and the picked modifier m1 to the
// line of the same id. The bacon extra has no matching base line and m3 was archived, so neither
// leaves a row. Line i2 had its stock deducted already and gets none either.
TEST(MigrationData, RecipesBecomeTheirOwnLayer) {
    TempDir dir;
    auto conn = test::connect(dir / "tavlo.db");
    // The seed has to sit between these two versions, so the calls cannot be merged into one
    // migration to 28.
    migrate_to(conn, 27);
    seed_old_recipes(conn);
    migrate_to(conn, 28);

    // p2's link to the live group qualifies it, though the group goes to p1
    // only; p3's only group is archived; p4 is archived but has lines.
    EXPECT_THAT(rows(conn, "SELECT id, name, prep_notes, archived_at, created_at, updated_at FROM recipe ORDER BY id"),
                ElementsAre("rcp-p1|Burger|Toast the bun|NULL|10|11", "rcp-p2|Wrap|NULL|NULL|20|21",
                            "rcp-p4|Old soup|NULL|NULL|40|41"));
    // Each new recipe gets one size with an empty name, shown as the gap between the two bars. Its
    // id is the recipe's id with "sz-" in front, so the links are predictable.
    EXPECT_THAT(rows(conn, "SELECT id, recipe_id, name, sort FROM recipe_size ORDER BY id"),
                ElementsAre("sz-rcp-p1|rcp-p1||0", "sz-rcp-p2|rcp-p2||0", "sz-rcp-p4|rcp-p4||0"));
    // Product p3 has no recipe at this point and keeps NULL; version 29 gives it one. The archived
    // p4 is linked like a live product.
    EXPECT_THAT(rows(conn, "SELECT id, recipe_id FROM product ORDER BY id"),
                ElementsAre("p1|rcp-p1", "p2|rcp-p2", "p3|NULL", "p4|rcp-p4"));
    // Base lines keep their ids and have no group, while live modifiers become lines of group g1
    // under their own ids. Line l2 allowed removal and a paid extra of 75000 for 250, but was
    // hidden from customers, so all of that is cleared. Modifier m1 keeps only bacon of its two
    // ingredients, and m2 had none and stays without. The archived m3 and m4 from the archived
    // group are left out.
    EXPECT_THAT(rows(conn, "SELECT id, recipe_id, group_id, ingredient_id, label, is_default, price_delta_cents, removable, "
                           "extra_allowed, extra_qty_milli, extra_price_cents, sort FROM recipe_line ORDER BY id"),
                ElementsAre("l1|rcp-p1|NULL|bun|NULL|0|0|1|0|0|0|0",
                            "l2|rcp-p1|NULL|pat|NULL|0|0|0|0|0|0|1",  // hidden: no removal, no extra
                            "l3|rcp-p1|NULL|che|NULL|0|0|1|1|20000|100|2",
                            "l4|rcp-p4|NULL|sau|NULL|0|0|0|0|0|0|0",
                            "m1|rcp-p1|g1|bac|Bacon|0|150|0|0|0|0|0",
                            "m2|rcp-p1|g1|NULL|Extra sauce|0|50|0|0|0|0|1"));
    // Quantities now belong to a pair of line and size. The modifier line m2 has no ingredient and
    // so no quantity row, and m1 carries only bacon's 30000.
    EXPECT_THAT(rows(conn, "SELECT line_id, size_id, qty_milli FROM recipe_line_qty ORDER BY line_id"),
                ElementsAre("l1|sz-rcp-p1|1000", "l2|sz-rcp-p1|150000", "l3|sz-rcp-p1|20000", "l4|sz-rcp-p4|50000",
                            "m1|sz-rcp-p1|30000"));
    // The sort value 3 comes from p1's link to the group, not from the group's own 0 or p2's link
    // with 4. A group now belongs to a single recipe, so the group that p1 and p2 shared appears
    // once.
    EXPECT_THAT(rows(conn, "SELECT id, recipe_id, name, min_select, max_select, free_count, sort FROM recipe_group"),
                ElementsAre("g1|rcp-p1|Add-ons|0|2|0|3"));
    // Not-yet-deducted lines keep their stock choices; the repeated cheese
    // extra and the repeated pick are kept once each.
    EXPECT_THAT(rows(conn, "SELECT order_item_id, line_id, state FROM order_item_line ORDER BY order_item_id, line_id"),
                ElementsAre("i1|l1|removed", "i1|l3|extra", "i1|m1|picked"));
    // The size is filled in for i2 as well, although its stock choices were not carried over. Line
    // i3 is for p3, which has no recipe, so it has no size to point at.
    EXPECT_THAT(rows(conn, "SELECT id, recipe_size_id FROM order_item ORDER BY id"),
                ElementsAre("i1|sz-rcp-p1", "i2|sz-rcp-p1", "i3|NULL"));
    // The old tables must be gone by name. The name recipe_line is not in the list because a table
    // of that name still exists in the new shape.
    for (const char* gone : {"recipe_line_old", "modifier_recipe_line", "product_modifier_group", "modifier",
                             "modifier_group", "product_prep"})
        EXPECT_EQ(scalar(conn, fmt::format("SELECT count(*) FROM sqlite_master WHERE name = '{}'", gone)), 0) << gone;
    EXPECT_TRUE(rows(conn, "PRAGMA foreign_key_check").empty());
}

// Version 29 ends the sharing of recipes: a recipe used by several live products is copied for all
// but one of them, and a product without a recipe receives an empty one.
TEST(MigrationData, EveryProductOwnsOneRecipe) {
    TempDir dir;
    auto conn = test::connect(dir / "tavlo.db");
    migrate_to(conn, 28);
    // Recipe r1 is shared by three live products and the archived p4, p5 has no recipe, and r2 is
    // used only by the archived p6. The sizes include an archived one (s3), and not every line has
    // a quantity for every size, so the copy has to preserve gaps as well as rows.
    exec(conn, R"(
        INSERT INTO category (id, name, color, created_at) VALUES ('c1', 'Food', '#fff', 1);
        INSERT INTO ingredient (id, name, base_unit, created_at, updated_at) VALUES ('tea', 'Tea', 'g', 1, 1), ('milk', 'Milk', 'ml', 1, 1);
        INSERT INTO recipe (id, name, prep_notes, archived_at, created_at, updated_at) VALUES
            ('r1', 'Tea', 'Steep', NULL, 5, 6),
            ('r2', 'Gone', NULL, NULL, 7, 8);
        INSERT INTO recipe_size (id, recipe_id, name, sort, archived_at) VALUES
            ('s1', 'r1', 'Small', 0, NULL), ('s2', 'r1', 'Large', 1, NULL), ('s3', 'r1', 'Huge', 2, 9), ('s4', 'r2', '', 0, NULL);
        INSERT INTO recipe_group (id, recipe_id, name, min_select, max_select, free_count, sort, archived_at) VALUES
            ('g1', 'r1', 'Milk', 0, NULL, 1, 0, NULL);
        INSERT INTO recipe_line (id, recipe_id, group_id, ingredient_id, label, price_delta_cents, sort) VALUES
            ('l1', 'r1', NULL, 'tea', NULL, 0, 0),
            ('l2', 'r1', 'g1', 'milk', 'Oat milk', 40, 1);
        INSERT INTO recipe_line_qty (line_id, size_id, qty_milli) VALUES ('l1', 's1', 2000), ('l1', 's2', 3000), ('l2', 's2', 50000);
        INSERT INTO product (id, category_id, name, price_cents, recipe_id, archived_at, created_at, updated_at) VALUES
            ('p1', 'c1', 'Black tea', 300, 'r1', NULL, 1, 1),
            ('p2', 'c1', 'Green tea', 320, 'r1', NULL, 2, 2),
            ('p3', 'c1', 'Chai', 350, 'r1', NULL, 3, 3),
            ('p4', 'c1', 'Old tea', 100, 'r1', 50, 4, 4),
            ('p5', 'c1', 'Cookie', 150, NULL, NULL, 11, 12),
            ('p6', 'c1', 'Gone tea', 100, 'r2', 60, 13, 14);
        INSERT INTO product_size_price (product_id, size_id, price_cents) VALUES ('p1', 's2', 400), ('p2', 's2', 420);
        INSERT INTO orders (id, number, type, status, created_at, updated_at) VALUES ('o1', '1', 'takeout', 'paid', 1, 1);
        INSERT INTO order_item (id, order_id, product_id, name_snapshot, quantity, unit_price_cents, subtotal_cents, tax_cents, recipe_size_id)
            VALUES ('i1', 'o1', 'p2', 'Green tea', 1, 320, 320, 0, 's1');
    )");
    // Read before the migration, so it serves as the lower limit for the time at which r2 gets
    // archived.
    const auto before = core::id::now_ms();
    migrate_to(conn, 29);

    // Product p1 keeps the original r1, while p2 and p3 get copies whose ids are the old id, a dot
    // and the product id. The archived p4 may go on pointing at r1, because the one-product rule
    // counts only live products. For p5 the id is "own-" plus the product id.
    EXPECT_THAT(rows(conn, "SELECT id, recipe_id FROM product ORDER BY id"),
                ElementsAre("p1|r1", "p2|r1.p2", "p3|r1.p3", "p4|r1", "p5|own-p5", "p6|r2"));
    // A copy takes its name from the product but its notes and times from the shared recipe, hence
    // 5 and 6. The recipe made for p5 has no source, so it uses the product's own times, 11 and
    // 12.
    EXPECT_THAT(rows(conn, "SELECT id, name, prep_notes, created_at, updated_at FROM recipe WHERE id LIKE 'r1.%' OR id LIKE 'own-%' ORDER BY id"),
                ElementsAre("own-p5|Cookie|NULL|11|12", "r1.p2|Green tea|Steep|5|6", "r1.p3|Chai|Steep|5|6"));
    // Archived sizes are copied too, with their archive time: s3.p2 keeps 9. The new recipe for p5
    // gets a single unnamed size, in the same form as in version 28.
    EXPECT_THAT(rows(conn, "SELECT id, recipe_id, name, sort, archived_at FROM recipe_size WHERE recipe_id = 'r1.p2' OR recipe_id = 'own-p5' ORDER BY id"),
                ElementsAre("s1.p2|r1.p2|Small|0|NULL", "s2.p2|r1.p2|Large|1|NULL", "s3.p2|r1.p2|Huge|2|9",
                            "sz-own-p5|own-p5||0|NULL"));
    // A max_select of NULL must stay NULL in the copy and not turn into a number.
    EXPECT_THAT(rows(conn, "SELECT id, recipe_id, name, max_select, free_count FROM recipe_group WHERE recipe_id = 'r1.p3'"),
                ElementsAre("g1.p3|r1.p3|Milk|NULL|1"));
    // References inside the recipe have to move to the copies: l2.p2 points at g1.p2, not at g1,
    // which belongs to p1's recipe. The ingredient is shared stock and keeps its id.
    EXPECT_THAT(rows(conn, "SELECT id, group_id, ingredient_id, label, price_delta_cents FROM recipe_line WHERE recipe_id = 'r1.p2' ORDER BY id"),
                ElementsAre("l1.p2|NULL|tea|NULL|0", "l2.p2|g1.p2|milk|Oat milk|40"));
    // Both halves of the key are rewritten. The original l2 had a quantity for s2 only, so l2.p3
    // has no row for s1.p3 either.
    EXPECT_THAT(rows(conn, "SELECT line_id, size_id, qty_milli FROM recipe_line_qty WHERE line_id LIKE '%.p3' ORDER BY line_id, size_id"),
                ElementsAre("l1.p3|s1.p3|2000", "l1.p3|s2.p3|3000", "l2.p3|s2.p3|50000"));
    // The price of p2 follows to its own copy of the size, while p1 keeps s2. Left on s2, the
    // price of 420 would hang on a size of another product's recipe.
    EXPECT_THAT(rows(conn, "SELECT product_id, size_id, price_cents FROM product_size_price ORDER BY product_id"),
                ElementsAre("p1|s2|400", "p2|s2.p2|420"));
    // Past orders keep the shared rows, which stay.
    EXPECT_THAT(rows(conn, "SELECT recipe_size_id FROM order_item"), ElementsAre("s1"));
    // Only archived products use r2: archived at a whole second.
    auto archived = scalar(conn, "SELECT archived_at FROM recipe WHERE id = 'r2'");
    // A remainder of 0 shows that the time was made from seconds times 1000, so it can lie earlier
    // than a clock reading taken just before it.
    EXPECT_EQ(archived % 1000, 0);
    // Rounds the limit down to a whole second and allows one more. With before at 12345 the limit
    // is 11000, so a stamp of 12000 from the same second passes, which a direct comparison with
    // before would reject.
    EXPECT_GE(archived, before - 1000 - before % 1000);
    // Exactly one live recipe remains for each of the four live products p1, p2, p3 and p5. Recipe
    // r1 stays live although the archived p4 uses it as well.
    EXPECT_THAT(column(conn, "SELECT id FROM recipe WHERE archived_at IS NULL ORDER BY id"),
                ElementsAre("own-p5", "r1", "r1.p2", "r1.p3"));
    EXPECT_TRUE(rows(conn, "SELECT name FROM sqlite_temp_master").empty());
    EXPECT_TRUE(rows(conn, "PRAGMA foreign_key_check").empty());
    // Recipe r1 still belongs to the live p1, so moving p2 back to it must be refused. This shows
    // that the rule is enforced by the schema afterwards and is not just true of the migrated
    // rows.
    EXPECT_FALSE(conn.execute_script("UPDATE product SET recipe_id = 'r1' WHERE id = 'p2'"));
}

// Runs versions 28 to 34 in one call over old data, so a step that only works on an empty
// database, or that trips over what an earlier step left behind, fails here.
TEST(MigrationData, WholeChainOnAFilledDatabase) {
    TempDir dir;
    auto conn = test::connect(dir / "tavlo.db");
    migrate_to(conn, 27);
    seed_old_recipes(conn);
    migrate_to(conn, 34);
    // Every product ends with a recipe of its own; the archived p4's is archived.
    EXPECT_THAT(rows(conn, "SELECT id, recipe_id FROM product ORDER BY id"),
                ElementsAre("p1|rcp-p1", "p2|rcp-p2", "p3|own-p3", "p4|rcp-p4"));
    // Version 28 creates rcp-p4 as a live recipe even though p4 is archived; version 29 then
    // archives it, because no live product uses it.
    EXPECT_THAT(column(conn, "SELECT id FROM recipe WHERE archived_at IS NOT NULL"), ElementsAre("rcp-p4"));
    // This check is needed beside the next one, as SQLite's integrity_check does not look for
    // broken foreign keys.
    EXPECT_TRUE(rows(conn, "PRAGMA foreign_key_check").empty());
    // Unlike foreign_key_check, which returns no rows on success, integrity_check returns a single
    // row reading ok.
    EXPECT_THAT(column(conn, "PRAGMA integrity_check"), ElementsAre("ok"));
}

// The log's rows keep their text, sequence and readers across the move to
// stored bodies, and the sequence goes on past a deleted last event.
TEST(MigrationData, EventLogKeepsItsRows) {
    TempDir dir;
    auto conn = test::connect(dir / "tavlo.db");
    // Stops one version before the step that moves the event text into event_log.
    migrate_to(conn, 36);
    // Event e3 is inserted and deleted to push the sequence counter to 3 while the highest
    // remaining seq is 2. The other two rows each leave a different one of device_id and staff_id
    // NULL.
    exec(conn, R"(
        INSERT INTO event (id, type, entity, entity_id, payload, device_id, staff_id, created_at) VALUES
            ('e1', 'order.created', 'order', 'o1', '{"id":"o1","lines":[]}', 'd1', NULL, 10),
            ('e2', 'order.sent', 'order', 'o1', '{"id":"o1","lines":[1]}', NULL, 's1', 20),
            ('e3', 'x.y', 'x', '1', '7', NULL, NULL, 30);
        DELETE FROM event WHERE id = 'e3';
    )");
    // The same text runs before and after the step, so it also proves that readers can go on
    // querying event with its old columns.
    const std::string before = "SELECT seq, id, type, entity, entity_id, payload, device_id, staff_id, created_at "
                               "FROM event ORDER BY seq";
    const auto old_rows = rows(conn, before);
    migrate_to(conn, 37);
    EXPECT_EQ(rows(conn, before), old_rows);
    // The moved rows keep their body as text, under the same seq, and have no base.
    EXPECT_THAT(rows(conn, "SELECT seq, typeof(body), base FROM event_log ORDER BY seq"),
                ElementsAre("1|text|NULL", "2|text|NULL"));
    // Reads the migrated rows through the store's own function too, because plain SQL would not
    // show whether it can still decode them.
    auto page = events::since(Db(conn), 0, -1);
    // Must stop the test on an error, since the lines below read the page's contents.
    ASSERT_TRUE(page) << page.error().to_string();
    ASSERT_EQ(page->size(), 2u);
    // Compares parsed JSON, so key order and spacing do not matter here; the exact text was
    // already compared through old_rows.
    EXPECT_EQ(page->at(1).payload, nlohmann::json::parse(R"({"id":"o1","lines":[1]})"));
    EXPECT_EQ(page->at(1).staff_id, "s1");
    // Inserts through event, not event_log, so writing under the old name is covered as well.
    exec(conn, "INSERT INTO event (id, type, entity, entity_id, payload, created_at) VALUES ('e4', 'a.b', 'a', 'x', '{}', 1)");
    // The counter has to survive the move. If it were rebuilt from the remaining rows, the next
    // seq would be 3, the number already used by the deleted e3.
    EXPECT_EQ(scalar(conn, "SELECT seq FROM event WHERE id = 'e4'"), 4);
    EXPECT_THAT(column(conn, "PRAGMA integrity_check"), ElementsAre("ok"));
}

}  // namespace
}  // namespace tavlo::store
