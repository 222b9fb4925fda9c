/*
 * Sets the contract of staff accounts: what a role may do, how staff records and inputs look as
 * JSON, which values validation refuses, and how a PIN is hashed and checked. The permission tests
 * build Staff values directly and compare the answers with a table, while the input tests follow
 * the path of a request, from JSON text through a reader to validate(). Reading decides about
 * shape and enumeration names; validation decides about content and returns a cleaned copy or a
 * list of errors. The tests share no state, so they can run in any order.
 */
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "tavlo/core/json/schema.hpp"
#include "tavlo/core/pin.hpp"
#include "tavlo/core/staff.hpp"
#include "errors_of.hpp"

using namespace tavlo::core;
using staff::NewStaffInput;
using staff::Permission;
using staff::Role;
using staff::Staff;
using staff::StaffPatch;

namespace {

// Leaves the work area unset by default, which is not the same as passing an empty one: the matrix
// below expects different answers for the two.
Staff member(Role role, std::optional<std::string> station = std::nullopt) {
    Staff s;
    s.id = "s-1";
    s.name = "Ana";
    s.role = role;
    s.station_id = std::move(station);
    return s;
}

// Keeps the order of the permissions, so comparing the result checks the order too, and a failure
// prints readable names.
std::vector<std::string> texts(const std::vector<Permission>& ps) {
    std::vector<std::string> out;
    for (auto p : ps) out.emplace_back(json::enum_text(p));
    return out;
}


}  // namespace

// The access control of the whole system, one row per permission.
// Y: granted; N: refused; A: granted only with a work area.
TEST(RoleMatrix, EveryRoleAndPermission) {
    struct Row {
        Permission permission;
        // A cell's position is the role's position in the roles array below, so the two orders
        // must change together.
        const char* cells;  // owner, manager, cashier, waiter, kitchen
    };
    using P = Permission;
    // Reading a row: use_kitchen is "YYAAY", so owner, manager and kitchen hold it outright, while
    // cashier and waiter (positions 2 and 3) need a work area.
    const Row rows[] = {
        {P::take_orders, "YYYYN"},     {P::take_payments, "YYYNN"},    {P::void_items, "YYNNN"},
        {P::refund, "YYNNN"},          {P::apply_discounts, "YYNNN"},  {P::open_drawer, "YYNNN"},
        {P::open_shift, "YYYNN"},      {P::close_shift, "YYNNN"},      {P::view_own_sales, "YYYYN"},
        {P::view_reports, "YYNNN"},    {P::manage_menu, "YYNNN"},      {P::manage_inventory, "YYNNN"},
        {P::manage_staff, "YYNNN"},    {P::manage_settings, "YNNNN"},  {P::use_kitchen, "YYAAY"},
        {P::sell_out_of_stock, "YYNNN"},
    };
    // A permission added to the enumeration without a row here stops the test. Just the number is
    // compared, so give each permission exactly one row.
    ASSERT_EQ(std::size(rows), staff::kPermissionCount);
    const Role roles[] = {Role::owner, Role::manager, Role::cashier, Role::waiter, Role::kitchen};
    for (const auto& row : rows) {
        for (std::size_t r = 0; r < 5; ++r) {
            // The three letters are tested by two comparisons. For cashier and use_kitchen the
            // cell is 'A': 'A' == 'Y' is false, so it must be refused without an area, and 'A' !=
            // 'N' is true, so it must be granted with one.
            const char cell = row.cells[r];
            const std::string what = std::string(json::enum_text(roles[r])) + " / " +
                                     std::string(json::enum_text(row.permission));
            EXPECT_EQ(member(roles[r]).can(row.permission), cell == 'Y') << what << " without a work area";
            // Any work-area text counts, even an empty one.
            EXPECT_EQ(member(roles[r], "").can(row.permission), cell != 'N') << what << " with a work area";
            EXPECT_EQ(member(roles[r], "st-1").can(row.permission), cell != 'N') << what << " with a work area";
        }
    }
}

// An inactive owner still lists the full set, so can() and permissions() say nothing about whether
// the account may be used. A caller that cares must look at active itself.
TEST(RoleMatrix, IgnoresActiveAndListsPermissionsInOrder) {
    Staff owner = member(Role::owner);
    owner.active = false;
    const auto all = owner.permissions();
    // Asserted rather than expected, because front() and back() below are undefined on an empty
    // list.
    ASSERT_EQ(all.size(), 16u);
    EXPECT_EQ(json::enum_text(all.front()), "take_orders");
    EXPECT_EQ(json::enum_text(all.back()), "sell_out_of_stock");

    // One less than the owner: manage_settings is the single row where the manager's cell is N.
    EXPECT_EQ(member(Role::manager).permissions().size(), 15u);
    // The work area adds exactly one entry, use_kitchen, and it comes last because the list
    // follows the enumeration's order, not the order in which rights were gained.
    EXPECT_EQ(texts(member(Role::cashier, "st").permissions()),
              (std::vector<std::string>{"take_orders", "take_payments", "open_shift", "view_own_sales", "use_kitchen"}));
    EXPECT_EQ(texts(member(Role::cashier).permissions()),
              (std::vector<std::string>{"take_orders", "take_payments", "open_shift", "view_own_sales"}));
    EXPECT_EQ(texts(member(Role::waiter, "st").permissions()),
              (std::vector<std::string>{"take_orders", "view_own_sales", "use_kitchen"}));
    EXPECT_EQ(texts(member(Role::kitchen).permissions()), (std::vector<std::string>{"use_kitchen"}));
    EXPECT_EQ(json::write_json(member(Role::kitchen).permissions()), R"(["use_kitchen"])");
}

TEST(StaffRecord, FromRowAndJson) {
    staff::StaffRow row{"s-1", "Ana", "waiter", true, "st-1", "Cocina", 10, 20};
    const Staff s = Staff::from_row(row);
    EXPECT_EQ(s.role, Role::waiter);
    // write_json keeps the record's own field order, starting with id. The to_value() check
    // further down expects alphabetical keys instead, since nlohmann::json sorts them.
    EXPECT_EQ(json::write_json(s), R"({"id":"s-1","name":"Ana","role":"waiter","active":true,"stationId":"st-1",)"
                                   R"("stationName":"Cocina","createdAt":10,"updatedAt":20})");

    // Role names match exactly, so a capital or a leading space is enough to miss. The parser
    // reports that as nullopt, but from_row turns it into cashier, so a row with an unknown role
    // still loads.
    for (const char* bad : {"Owner", " owner", "", "chef"}) {
        EXPECT_EQ(json::enum_parse<Role>(bad), std::nullopt) << bad;
        row.role = bad;
        EXPECT_EQ(Staff::from_row(row).role, Role::cashier) << bad;
    }
    // The row still holds "chef" from the last pass of the loop, which is why the expected role is
    // cashier. Unset area fields are written as explicit nulls, not left out.
    row.station_id.reset();
    row.station_name.reset();
    EXPECT_EQ(json::to_value(Staff::from_row(row)).dump(),
              R"({"active":true,"createdAt":10,"id":"s-1","name":"Ana","role":"cashier","stationId":null,)"
              R"("stationName":null,"updatedAt":20})");
}

TEST(StaffRecord, EnumerationReaders) {
    EXPECT_EQ(*json::read_json<Permission>(R"("manage_settings")"), Permission::manage_settings);
    // The first 31 characters end just after the comma and space that follow the quoted name;
    // cutting there keeps the list of sixteen permissions out of the expectation.
    EXPECT_EQ(json::read_json<Permission>(R"("TAKE_ORDERS")").error().message.substr(0, 31),
              "unknown variant `TAKE_ORDERS`, ");
    EXPECT_EQ(json::read_json<Permission>("3").error().message, "invalid type: integer `3`, expected variant identifier");
    EXPECT_EQ(json::read_json<Role>(R"("chef")").error().message,
              "unknown variant `chef`, expected one of `owner`, `manager`, `cashier`, `waiter`, `kitchen`");
}

TEST(StaffInputs, Readers) {
    // The unknown key "x" is ignored, and the absent stationId reads as no work area.
    auto plain = json::read_json<NewStaffInput>(R"({"name":"Ana","role":"cashier","pin":"1234","x":1})");
    ASSERT_TRUE(plain.has_value()) << plain.error().to_string();
    EXPECT_EQ(*plain, (NewStaffInput{"Ana", Role::cashier, "1234", std::nullopt}));
    // A record may also come as an array, read by position. The optional work area at the end may
    // be left out, but the two-element array in the refused cases below is too short because the
    // PIN is missing.
    EXPECT_EQ(*json::read_json<NewStaffInput>(R"(["Ana","kitchen","1234"])"),
              (NewStaffInput{"Ana", Role::kitchen, "1234", std::nullopt}));
    EXPECT_EQ(json::read_json<NewStaffInput>(R"(["Ana","kitchen","1234","st"])")->station_id, "st");

    // A patch must tell "not mentioned" from "set to null": the first leaves the work area alone,
    // the second removes it. For name, null means the same as absent.
    auto empty = json::read_json<StaffPatch>("{}");
    ASSERT_TRUE(empty.has_value());
    EXPECT_TRUE(empty->station_id.is_missing());
    EXPECT_TRUE(json::read_json<StaffPatch>(R"({"stationId":null,"name":null})")->station_id.is_cleared());
    EXPECT_EQ(json::read_json<StaffPatch>(R"({"stationId":null,"name":null})")->name, std::nullopt);
    // In array form the length carries that difference: four elements leave the work area missing,
    // while a fifth that is null clears it. Three elements are refused further down.
    EXPECT_TRUE(json::read_json<StaffPatch>(R"([null,null,null,false])")->station_id.is_missing());
    EXPECT_TRUE(json::read_json<StaffPatch>(R"([null,null,null,false,null])")->station_id.is_cleared());

    struct Case {
        const char* text;
        const char* message;
    };
    // A repeated key is refused instead of letting the last one win. When several fields are
    // missing, one is reported: {"pin":"1234"} lacks both name and role, and the message speaks of
    // name.
    const Case refused[] = {
        {R"({"name":"Ana","role":"cashier","pin":"1","pin":"2"})", "duplicate field `pin`"},
        {R"({"name":"Ana","role":"cashier"})", "missing field `pin`"},
        {R"({"pin":"1234"})", "missing field `name`"},
        {R"({"name":"Ana","role":"Cashier","pin":"1234"})",
         "unknown variant `Cashier`, expected one of `owner`, `manager`, `cashier`, `waiter`, `kitchen`"},
        {R"(["Ana","cashier"])", "invalid length 2, expected struct NewStaffInput with 4 elements"},
        {R"("Ana")", "invalid type: string \"Ana\", expected struct NewStaffInput"},
    };
    for (const auto& c : refused) {
        auto r = json::read_json<NewStaffInput>(c.text);
        ASSERT_FALSE(r.has_value()) << c.text;
        EXPECT_EQ(r.error().message, c.message) << c.text;
    }
    EXPECT_EQ(json::read_json<StaffPatch>(R"([null,null,null])").error().message,
              "invalid length 3, expected struct StaffPatch with 5 elements");
    EXPECT_EQ(json::read_json<StaffPatch>(R"(1)").error().message, "invalid type: integer `1`, expected struct StaffPatch");
}

TEST(StaffInputs, PinRule) {
    struct Case {
        const char* pin;
        std::optional<std::string_view> code;
    };
    // The order of the checks shows in the codes: empty gives "required", then digits are tested
    // before length, so "12a", both too short and not numeric, gives "digits_only". Spaces are not
    // trimmed, and digits outside ASCII are refused.
    const Case cases[] = {
        {"1234", std::nullopt},     {"123456", std::nullopt},  {"", "required"},
        {"123", "length"},          {"1234567", "length"},     {"12a4", "digits_only"},
        {"12a", "digits_only"},     {" 1234", "digits_only"},  {"1234 ", "digits_only"},
        {"\xef\xbc\x91\xef\xbc\x92\xef\xbc\x93\xef\xbc\x94", "digits_only"},  // full-width digits
        {"\xd9\xa1\xd9\xa2\xd9\xa3\xd9\xa4", "digits_only"},                  // Arabic-Indic digits
    };
    for (const auto& c : cases) EXPECT_EQ(pin::check(c.pin), c.code) << c.pin;
}

TEST(StaffInputs, Validation) {
    // Validation hands back a cleaned copy: the name loses its outer spaces, and the PIN stays
    // text, so its leading zeros survive.
    auto ok = NewStaffInput::validate({"  Ana  ", Role::waiter, "0000", "st"});
    ASSERT_TRUE(ok.has_value());
    EXPECT_EQ(*ok, (NewStaffInput{"Ana", Role::waiter, "0000", "st"}));

    // Sixty two-byte letters make 120 bytes and still pass, so the limit of 60 counts characters,
    // not bytes. One more letter makes 61 and is too long.
    std::string accented;
    for (int i = 0; i < 60; ++i) accented += "\xc3\xa9";
    EXPECT_TRUE(NewStaffInput::validate({accented, Role::owner, "1234", {}}).has_value());
    EXPECT_EQ(errors_of(NewStaffInput::validate({accented + "a", Role::owner, "1234", {}}).error()),
              (std::vector<validation::FieldError>{{"name", "too_long"}}));
    // Errors are gathered, not cut off at the first, and name comes before pin. Three spaces trim
    // to nothing, hence "required" and not a length code.
    EXPECT_EQ(errors_of(NewStaffInput::validate({"   ", Role::owner, "12", {}}).error()),
              (std::vector<validation::FieldError>{{"name", "required"}, {"pin", "length"}}));

    // Fields a patch leaves out are not checked, so a missing name is fine here, whereas the
    // present but empty name further down is "required".
    StaffPatch only_active;
    only_active.active = false;
    EXPECT_EQ(StaffPatch::validate(only_active), only_active);

    StaffPatch patch;
    patch.name = " Bea ";
    // The cleared state has to survive validation; if it came back as missing, the request to
    // remove the work area would be lost.
    patch.station_id = ThreeState<std::string>::cleared();
    auto cleaned = StaffPatch::validate(patch);
    ASSERT_TRUE(cleaned.has_value());
    EXPECT_EQ(cleaned->name, "Bea");
    EXPECT_TRUE(cleaned->station_id.is_cleared());

    StaffPatch bad;
    bad.name = "";
    bad.pin = "12x4";
    EXPECT_EQ(errors_of(StaffPatch::validate(bad).error()),
              (std::vector<validation::FieldError>{{"name", "required"}, {"pin", "digits_only"}}));
}

TEST(StaffInputs, Schemas) {
    // Registering a record also registers the types it refers to: Role is looked up below though
    // it is never registered by name.
    json::SchemaRegistry reg;
    json::register_schema<Staff>(reg);
    json::register_schema<NewStaffInput>(reg);
    json::register_schema<StaffPatch>(reg);
    json::register_schema<Permission>(reg);
    EXPECT_EQ(reg.find("Staff")->dump(),
              R"({"description":"A staff member as the API exposes it (never the PIN hash).","properties":{)"
              R"("active":{"type":"boolean"},"createdAt":{"format":"int64","type":"integer"},"id":{"type":"string"},)"
              R"("name":{"type":"string"},"role":{"$ref":"#/components/schemas/Role"},"stationId":{"description":)"
              R"("The work area they work in: their POS also shows its screen (and\nthey may mark its tickets, )"
              R"(whatever their role).","type":["string","null"]},"stationName":{"type":["string","null"]},)"
              R"("updatedAt":{"format":"int64","type":"integer"}},"required":["id","name","role","active",)"
              R"("createdAt","updatedAt"],"type":"object"})");
    EXPECT_EQ(reg.find("Role")->dump(),
              R"({"enum":["owner","manager","cashier","waiter","kitchen"],"type":"string"})");
    // The name pattern asks for at least one character that is neither space nor control
    // character, with allowed characters around it, so a blank name fails the schema as it fails
    // validate().
    EXPECT_EQ(reg.find("NewStaffInput")->dump(),
              R"({"properties":{"name":{"maxLength":60,"minLength":1,"pattern":"^[^\\u0000-\\u001f\\u007f-\\u009f\\u0)"
              R"(61c\\u200e\\u200f\\u202a-\\u202e\\u2066-\\u2069]*[^\\s\\u0000-\\u001f\\u007f-\\u009f\\u061c\\u200e\\)"
              R"(u200f\\u202a-\\u202e\\u2066-\\u2069][^\\u0000-\\u001f\\u007f-\\u009f\\u061c\\u200e\\u200f\\u202a-\\u)"
              R"(202e\\u2066-\\u2069]*$","type":"string"},"pin":{"description":"4-6 digits.","maxLength":6,"minLength)"
              R"(":4,"pattern":"^[0-9]{4,6}$","type":"string"},"role":{"$ref":"#/components/schemas/Role"},"stationId)"
              R"(":{"description":"Optional work area.","type":["string","null"]}},"required":["name","role","pin"],")"
              R"(type":"object"})");
    // No "required" list appears, since a patch may omit anything. The nullable role needs
    // "oneOf", because a "$ref" has no type list to which "null" could be added.
    EXPECT_EQ(reg.find("StaffPatch")->dump(),
              R"({"description":"Partial update; omitted fields are unchanged.","properties":{"active":{"type":["bool)"
              R"(ean","null"]},"name":{"maxLength":60,"minLength":1,"pattern":"^[^\\u0000-\\u001f\\u007f-\\u009f\\u06)"
              R"(1c\\u200e\\u200f\\u202a-\\u202e\\u2066-\\u2069]*[^\\s\\u0000-\\u001f\\u007f-\\u009f\\u061c\\u200e\\u)"
              R"(200f\\u202a-\\u202e\\u2066-\\u2069][^\\u0000-\\u001f\\u007f-\\u009f\\u061c\\u200e\\u200f\\u202a-\\u2)"
              R"(02e\\u2066-\\u2069]*$","type":["string","null"]},"pin":{"maxLength":6,"minLength":4,"pattern":"^[0-9)"
              R"(]{4,6}$","type":["string","null"]},"role":{"oneOf":[{"$ref":"#/components/schemas/Role"},{"type":"nu)"
              R"(ll"}]},"stationId":{"description":"`null` removes the area.","type":["string","null"]}},"type":"obje)"
              R"(ct"})");
    const auto& perm = *reg.find("Permission");
    EXPECT_EQ(perm["enum"].size(), 16u);
    EXPECT_EQ(perm["description"], "Actions that need a role check. Sensitive ones a cashier lacks can still be\n"
                                   "done with a manager PIN override (milestone 1.3b).");
}

TEST(PinHash, HashesAndVerifies) {
    const std::string a = pin::hash("4821");
    const std::string b = pin::hash("4821");
    // The same PIN gives two different texts because each hash gets its own salt. Equal PINs
    // therefore can't be found by comparing stored texts; verify() has to be run against them.
    EXPECT_NE(a, b);
    EXPECT_TRUE(a.starts_with("$argon2id$v=19$m=19456,t=2,p=1$")) << a;
    // 22 characters of salt and 43 of hash, unpadded.
    const auto salt_at = a.rfind('$', a.rfind('$') - 1) + 1;
    // The inner rfind finds the last '$' and the outer one the '$' before it, where the salt
    // begins. Base64 carries 6 bits a character, so 22 characters hold a 16-byte salt (128 / 6,
    // rounded up) and 43 hold a 32-byte hash (256 / 6, rounded up).
    EXPECT_EQ(a.rfind('$') - salt_at, 22u);
    EXPECT_EQ(a.size() - a.rfind('$') - 1, 43u);
    EXPECT_TRUE(pin::verify("4821", a));
    EXPECT_TRUE(pin::verify("4821", b));
    EXPECT_FALSE(pin::verify("4822", a));
    EXPECT_FALSE(pin::verify("", a));
}

TEST(PinHash, VerifyTakesCostsFromTheStoredText) {
    // Made elsewhere with other costs (m=64, t=1) for the PIN "1234".
    const char* other = "$argon2id$v=19$m=64,t=1,p=1$c2FsdHNhbHRzYWx0c2FsAA$Gop8ME2eTgHJiozvsWkSjYXgE4/leMTiEBARNqGx/Qo";
    // The salt and costs come from the stored text and not from the settings hash() uses now, so
    // changing those settings leaves existing PINs working.
    EXPECT_TRUE(pin::verify("1234", other));
    EXPECT_FALSE(pin::verify("1235", other));

    const std::string good(other);
    // Text that can't be read as a hash gives false, like a wrong PIN. The entry "1234" equals the
    // PIN being tried, which shows that the stored text is never compared as a plain PIN.
    const char* unreadable[] = {
        "", "1234", "not a hash", "$bcrypt$v=19$m=64,t=1,p=1$c2FsdHNhbHRzYWx0c2FsAA$Gop8ME2eTgHJiozvsWkSjYXgE4/leMTiEBARNqGx/Qo",
        "$argon2id$v=19$m=64,t=1,p=1$c2FsdHNhbHRzYWx0c2FsAA$",      // empty hash part
        "$argon2id$v=19$m=64,t=0,p=1$c2FsdHNhbHRzYWx0c2FsAA$Gop8ME2eTgHJiozvsWkSjYXgE4/leMTiEBARNqGx/Qo",  // no passes
        "$argon2id$v=19$m=64,t=1,p=1$c2FsdHNhbHRzYWx0c2FsAA$Gop8ME2eTgHJiozvsWkSjYXgE4/leMTiEBARNqGx/Q",   // hash cut
        "$argon2id$v=19$m=64,t=1,p=1$c2FsdHNhbHRzYWx0c2FsAA$Gop8ME2eTgHJiozvsWkSjYXgE4/leMTiEBARNqGx/Qo$x",
    };
    for (const char* s : unreadable) EXPECT_FALSE(pin::verify("1234", s)) << s;
    // Puts a zero byte right after "m=64,". It is built as std::string(1, '\0') because a "\0"
    // literal would convert to an empty string and leave the hash unchanged.
    EXPECT_FALSE(pin::verify("1234", good.substr(0, 20) + std::string(1, '\0') + good.substr(20)));
}
