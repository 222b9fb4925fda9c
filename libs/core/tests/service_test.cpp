/*
 * Follows guest requests through the two ways they enter the core: as JSON input that is read and
 * then validated, and as stored rows turned into records. Input is strict, and each problem comes
 * back as a parse error or a field error. Rows are lenient: text that cannot be understood falls
 * back to a default and the rest of the record survives. The helpers build a valid input and a
 * valid row, and the tests change one aspect at a time. The last tests pin the written keys and
 * the schemas.
 */
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "tavlo/core/json/schema.hpp"
#include "tavlo/core/service.hpp"

using namespace tavlo::core;
using service::OrderMode;
using service::RequestRow;
using service::ServiceKind;
using service::ServiceRequest;
using service::ServiceRequestInput;
using service::ServiceStatus;
using validation::FieldError;

namespace {

// Makes n identical lines, since the validation tests depend on how many there are and not on what
// they hold.
std::vector<order::CartLine> lines(std::size_t n) {
    return std::vector<order::CartLine>(n, order::CartLine{"p", 1, {}, {}, {}, {}});
}

// Leaves the table unset, as the argument after the lines; a test that needs a table sets it on
// the result.
ServiceRequestInput input(ServiceKind kind, std::size_t line_count, std::optional<std::string> note = {},
                          std::optional<std::int64_t> covers = {}) {
    return ServiceRequestInput{kind, lines(line_count), std::nullopt, std::move(note), covers};
}

// Turns a success into an empty list, so valid and invalid cases can share one comparison. It
// takes the input by value because validate consumes it, while the callers' cases are const.
std::vector<FieldError> errors(ServiceRequestInput in) {
    auto r = ServiceRequestInput::validate(std::move(in));
    return r ? std::vector<FieldError>{} : r.error().errors();
}

// Kind and status are plain text here, and lines and items are JSON text, so from_row has to parse
// all four. The values order and accepted differ from the fallbacks call and pending, which lets a
// test tell a parsed value from a fallback.
RequestRow row() {
    RequestRow r;
    r.id = "r-1";
    r.table_id = "t-1";
    r.table_name = "Mesa 1";
    r.kind = "order";
    r.lines = R"([{"productId":"p","quantity":2}])";
    r.items = R"([{"productId":"p","name":"Huevos","quantity":2,"modifiers":[],"ingredients":[]}])";
    r.status = "accepted";
    r.created_at = 7;
    return r;
}

}  // namespace

// Matching is exact: a trailing space, a capital letter or an empty text gives no value. The JSON
// reader reports the same mismatch as an error that lists the accepted names.
TEST(ServiceEnums, ParseExactTexts) {
    EXPECT_EQ(json::enum_parse<ServiceKind>("bill"), ServiceKind::bill);
    EXPECT_EQ(json::enum_parse<ServiceKind>("bill "), std::nullopt);
    EXPECT_EQ(json::enum_parse<ServiceStatus>("dismissed"), ServiceStatus::dismissed);
    EXPECT_EQ(json::enum_parse<ServiceStatus>("Pending"), std::nullopt);
    EXPECT_EQ(json::enum_parse<OrderMode>("kitchen"), OrderMode::kitchen);
    EXPECT_EQ(json::enum_parse<OrderMode>(""), std::nullopt);
    EXPECT_EQ(json::read_json<ServiceStatus>(R"("Accepted")").error().message,
              "unknown variant `Accepted`, expected one of `pending`, `accepted`, `dismissed`");
}

TEST(ServiceInput, Validation) {
    // Each character added is two bytes in UTF-8, so the note has 140 characters in 280 bytes. A
    // limit counted in bytes would reject it.
    std::string note140;
    for (int i = 0; i < 140; ++i) note140 += "\xc3\xb1";
    struct Case {
        const char* what;
        ServiceRequestInput in;
        std::vector<FieldError> want;
    };
    // An order needs 1 to 50 lines and may have 1 to 50 covers; a call or a bill may have neither.
    // The padded 140-character note passes, so spaces are trimmed before the length is counted.
    // The last case shows that checking goes on after the first error and reports in the order
    // lines, note, covers.
    const Case cases[] = {
        {"order of 50 lines", input(ServiceKind::order, 50), {}},
        {"order of 51 lines", input(ServiceKind::order, 51), {{"lines", "too_long"}}},
        {"order without lines", input(ServiceKind::order, 0), {{"lines", "required"}}},
        {"call without lines", input(ServiceKind::call, 0), {}},
        {"bill with a line", input(ServiceKind::bill, 1), {{"lines", "only_for_orders"}}},
        {"140-character note", input(ServiceKind::call, 0, "  " + note140 + " "), {}},
        {"141-character note", input(ServiceKind::call, 0, note140 + "x"), {{"note", "too_long"}}},
        {"covers 1", input(ServiceKind::order, 1, {}, 1), {}},
        {"covers 50", input(ServiceKind::order, 1, {}, 50), {}},
        {"covers 0", input(ServiceKind::order, 1, {}, 0), {{"covers", "out_of_range"}}},
        {"covers 51", input(ServiceKind::order, 1, {}, 51), {{"covers", "out_of_range"}}},
        {"covers -3", input(ServiceKind::order, 1, {}, -3), {{"covers", "out_of_range"}}},
        {"covers on a call", input(ServiceKind::call, 0, {}, 1), {{"covers", "only_for_orders"}}},
        {"three at once",
         input(ServiceKind::order, 0, note140 + "x", 0),
         {{"lines", "required"}, {"note", "too_long"}, {"covers", "out_of_range"}}},
    };
    for (const auto& c : cases) EXPECT_EQ(errors(c.in), c.want) << c.what;

    // Validation also returns the cleaned input: the note loses its outer spaces, and one made
    // only of blanks becomes no note at all.
    auto trimmed = ServiceRequestInput::validate(input(ServiceKind::call, 0, "  Somos 4 "));
    EXPECT_EQ(trimmed->note, "Somos 4");
    EXPECT_EQ(ServiceRequestInput::validate(input(ServiceKind::call, 0, " \t "))->note, std::nullopt);
    // The table id is not trimmed, unlike the note, so it comes back with its spaces.
    auto staff = input(ServiceKind::call, 0);
    staff.table_id = " t ";
    EXPECT_EQ(ServiceRequestInput::validate(staff)->table_id, " t ");
}

TEST(ServiceInput, Reader) {
    // Unknown keys are ignored, and keys that were left out take their defaults, so this equals an
    // input with no lines, table, note or covers.
    auto call = json::read_json<ServiceRequestInput>(R"({"kind":"call","extra":true})");
    ASSERT_TRUE(call.has_value());
    EXPECT_EQ(*call, input(ServiceKind::call, 0));
    // The reader also takes a positional array in the order kind, lines, table, note, covers.
    // Covers is left off here and is accepted as absent, whereas the array holding only a kind is
    // rejected below.
    auto arr = json::read_json<ServiceRequestInput>(R"(["order",[{"productId":"p","quantity":1}],null,"n"])");
    ASSERT_TRUE(arr.has_value()) << arr.error().to_string();
    EXPECT_EQ(arr->lines.size(), 1u);
    EXPECT_EQ(arr->note, "n");
    EXPECT_EQ(json::read_json<ServiceRequestInput>(R"(["call"])").error().message,
              "invalid length 1, expected struct ServiceRequestInput with 5 elements");
    // A repeated known key is an error, so neither value silently wins.
    EXPECT_EQ(json::read_json<ServiceRequestInput>(R"({"kind":"call","kind":"bill"})").error().message,
              "duplicate field `kind`");
    // Leaving lines out is fine, but an explicit null is not read as an empty list.
    EXPECT_EQ(json::read_json<ServiceRequestInput>(R"({"kind":"call","lines":null})").error().message,
              "invalid type: null, expected a sequence");
    EXPECT_EQ(json::read_json<ServiceRequestInput>(R"({"note":"x"})").error().message, "missing field `kind`");

    EXPECT_EQ(json::read_json<service::RequestItem>(R"({"productId":"p","name":"n","quantity":1,"modifiers":[]})")
                  .error()
                  .message,
              "missing field `ingredients`");
}

TEST(ServiceRequestRecord, FromRow) {
    // The undamaged row shows that the texts are really parsed; without it, the fallback cases
    // below could pass on a conversion that returned defaults for everything.
    const ServiceRequest r = ServiceRequest::from_row(row());
    EXPECT_EQ(r.kind, ServiceKind::order);
    EXPECT_EQ(r.status, ServiceStatus::accepted);
    ASSERT_EQ(r.lines.size(), 1u);
    EXPECT_EQ(r.lines[0].quantity, 2);
    ASSERT_EQ(r.items.size(), 1u);
    EXPECT_EQ(r.items[0].name, "Huevos");

    // These are plain function pointers, which only lambdas without captures convert to, so each
    // case gets what it needs as an argument.
    struct Case {
        const char* what;
        void (*damage)(RequestRow&);
        void (*check)(const ServiceRequest&);
    };
    // An unknown kind becomes a call and an unknown status becomes pending. A list is kept or
    // dropped as a whole: one item without a name empties items, even though the item before it is
    // valid.
    const Case cases[] = {
        {"capital kind", [](RequestRow& x) { x.kind = "Order"; },
         [](const ServiceRequest& s) { EXPECT_EQ(s.kind, ServiceKind::call); }},
        {"empty kind", [](RequestRow& x) { x.kind = ""; },
         [](const ServiceRequest& s) { EXPECT_EQ(s.kind, ServiceKind::call); }},
        {"unknown status", [](RequestRow& x) { x.status = "done"; },
         [](const ServiceRequest& s) { EXPECT_EQ(s.status, ServiceStatus::pending); }},
        {"items not a list", [](RequestRow& x) { x.items = R"({"a":1})"; },
         [](const ServiceRequest& s) {
             // The damage stays within its own field, so lines and the table name are still read
             // from the same row.
             EXPECT_TRUE(s.items.empty());
             EXPECT_EQ(s.lines.size(), 1u);
             EXPECT_EQ(s.table_name, "Mesa 1");
         }},
        {"one item without a name",
         [](RequestRow& x) {
             x.items = R"([{"productId":"p","name":"a","quantity":1,"modifiers":[],"ingredients":[]},)"
                       R"({"productId":"p","quantity":1,"modifiers":[],"ingredients":[]}])";
         },
         [](const ServiceRequest& s) { EXPECT_TRUE(s.items.empty()); }},
        {"lines not JSON", [](RequestRow& x) { x.lines = "[{"; },
         [](const ServiceRequest& s) { EXPECT_TRUE(s.lines.empty()); }},
    };
    // Each case starts from a fresh row, so damage does not add up. The trace names the case,
    // because a failure inside a lambda would otherwise show only its line.
    for (const auto& c : cases) {
        RequestRow damaged = row();
        c.damage(damaged);
        SCOPED_TRACE(c.what);
        c.check(ServiceRequest::from_row(damaged));
    }
}

// Fields that the row helper leaves unset, such as the device, the order and the handler, must
// still appear as null, and sent as false.
TEST(ServiceRequestRecord, WritesEveryKey) {
    RequestRow r = row();
    r.kind = "call";
    r.lines = "[]";
    r.items = "[]";
    r.status = "pending";
    const ServiceRequest s = ServiceRequest::from_row(r);
    EXPECT_EQ(json::write_json(s),
              R"({"id":"r-1","tableId":"t-1","tableName":"Mesa 1","kind":"call","lines":[],"items":[],"note":null,)"
              R"("covers":null,"status":"pending","deviceId":null,"deviceName":null,"orderId":null,"sent":false,)"
              R"("createdAt":7,"handledAt":null,"handledBy":null,"handledByName":null})");
    EXPECT_EQ(json::to_value(s).begin().key(), "covers");  // sorted keys in the payload form
}

TEST(ServiceSchemas, Components) {
    json::SchemaRegistry reg;
    json::register_schema<ServiceRequest>(reg);
    // A vector, not a set, because this test also checks the order in which the registry lists its
    // entries.
    std::vector<std::string> names;
    for (const auto& [n, s] : reg.entries()) names.push_back(n);
    // Its direct references first, then what CartLine and RequestItem register.
    EXPECT_EQ(std::vector<std::string>(names.begin(), names.begin() + 5),
              (std::vector<std::string>{"ServiceRequest", "ServiceKind", "CartLine", "RequestItem", "ServiceStatus"}));
    // Added to the same registry after the order check, since they share components such as
    // ServiceKind and CartLine with the request.
    json::register_schema<ServiceRequestInput>(reg);
    json::register_schema<OrderMode>(reg);
    for (const char* name : {"ServiceRequest", "ServiceKind", "CartLine", "OptionPick", "IngredientChange", "Change",
                             "RequestItem", "QuotedIngredient", "ServiceStatus", "ServiceRequestInput", "OrderMode"}) {
        EXPECT_TRUE(reg.contains(name)) << name;
    }
    const auto& sr = *reg.find("ServiceRequest");
    EXPECT_FALSE(sr.contains("description"));
    // The record writes 17 keys but only these nine are required; the other eight, from note to
    // handledByName, can be null.
    EXPECT_EQ(sr["required"].dump(), R"(["id","tableId","tableName","kind","lines","items","status","sent","createdAt"])");
    EXPECT_EQ(sr["properties"]["covers"].dump(),
              R"({"description":"`order`: how many people, if the guest said.","format":"int64","type":["integer","null"]})");
    EXPECT_EQ(reg.find("RequestItem")->at("description"), "One dish in an order request, ready to show (\"2 × Huevos, Sin cebolla\").");
    EXPECT_EQ(reg.find("RequestItem")->at("required").dump(), R"(["productId","name","quantity","modifiers","ingredients"])");
    const auto& in = *reg.find("ServiceRequestInput");
    // This agrees with the reader, which accepts a kind alone. That an order also needs lines is
    // enforced by validate and does not show in the schema.
    EXPECT_EQ(in["required"].dump(), R"(["kind"])");
    EXPECT_EQ(in["description"], "`POST /service-requests`.");
    EXPECT_EQ(in["properties"]["tableId"]["description"],
              "Staff only: which table. A tablet always asks for its own table\n(a different `tableId` is refused).");
    // Here the description is compared as a string value, so \n is a real line break, unlike in
    // the dump() texts, where it is escaped.
    EXPECT_EQ(in["properties"]["covers"]["description"],
              "`order` only, optional: how many people (1–50). The order that\n"
              "accepting it opens at the table starts with this many covers.");
    EXPECT_EQ(reg.find("OrderMode")->dump(),
              R"({"description":"What a guest tablet does with an order request.","enum":["confirm","kitchen"],"type":"string"})");
}
