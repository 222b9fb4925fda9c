/*
 * Fixes how the JSON layer reads, writes and publishes schemas, using small sample records. Each
 * record's `describe` overload takes a json::Tag of its type, so argument-dependent lookup finds
 * it when a read, write or schema call names that type. The order of fields in a description
 * drives both the array form and the written text, and the member initialisers supply what a
 * defaulted field gets when it is absent. The tests share no state, and many compare whole texts,
 * so a changed message, column or key order fails here.
 */
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "tavlo/core/json/depth.hpp"
#include "tavlo/core/json/record.hpp"
#include "tavlo/core/json/record_impl.hpp"
#include "tavlo/core/json/schema.hpp"

using namespace tavlo::core;

namespace sample {

enum class Color { red, light_blue };
// The texts pair with the enumerators by position: red takes the first, light_blue the second. A
// new enumerator needs its text at the same place in this list.
constexpr auto describe(json::Tag<Color>) {
    return json::enumeration<Color>("Color", "red", "light_blue").description("A colour.");
}

// Both fields are required when read. The initialiser of quantity doesn't change that, because its
// field isn't marked defaulted: `{"lineId":"l"}` fails with a missing `quantity`.
struct Line {
    std::string line_id;
    std::int64_t quantity = 0;
    bool operator==(const Line&) const = default;
};
constexpr auto describe(json::Tag<Line>) {
    return json::record<Line>("Line", json::field("lineId", &Line::line_id), json::field("quantity", &Line::quantity));
}

struct Cart {
    std::string product_id;
    std::int64_t quantity = 1;
    std::vector<Line> lines;
    std::optional<std::string> note;
    bool operator==(const Cart&) const = default;
};
// note isn't marked defaulted, yet an object may leave its key out because the member is optional.
// The array form is stricter: there note needs an element, which is why `["p"]` fails as too
// short.
constexpr auto describe(json::Tag<Cart>) {
    return json::record<Cart>("Cart", json::field("productId", &Cart::product_id),
                              json::field("quantity", &Cart::quantity).defaulted(),
                              json::field("lines", &Cart::lines).defaulted(), json::field("note", &Cart::note));
}

struct Item {
    std::string id;
    Cart cart;
    ThreeState<std::string> table_id;
    std::optional<Line> extra;
    Color color = Color::red;
    std::vector<std::int64_t> qtys;
    std::uint8_t digits = 0;
    bool operator==(const Item&) const = default;
};
// Cart's keys sit at the same level as Item's own, at the place of `flattened`: after `id` and
// before `tableId` when written. Item is read from objects but not from arrays, as the `[1]` row
// of the error table shows.
constexpr auto describe(json::Tag<Item>) {
    return json::record<Item>(
        "Item", json::field("id", &Item::id), json::flattened(&Item::cart), json::field("tableId", &Item::table_id),
        json::field("extra", &Item::extra).description("An extra line."), json::field("color", &Item::color),
        json::field("qtys", &Item::qtys).defaulted().schema_ref("i64"), json::field("digits", &Item::digits).defaulted());
}

// A record of one field.
struct Pin {
    std::string pin;
};
constexpr auto describe(json::Tag<Pin>) { return json::record<Pin>("Pin", json::field("pin", &Pin::pin)); }

}  // namespace sample

using sample::Cart;
using sample::Item;
using sample::Line;

TEST(Json, ReadsObjectsInAnyOrderWithDefaults) {
    // The unknown key holds nested arrays and objects, so skipping it must consume a whole value
    // and not just one token. quantity and lines are absent and take 1 and an empty list from
    // Cart's initialisers; a null note reads as no note.
    auto cart = json::read_json<Cart>(R"( {"note":null,"unknown":{"a":[1,2,{"b":null}]},"productId":"p-1"} )");
    ASSERT_TRUE(cart.has_value()) << cart.error().to_string();
    EXPECT_EQ(*cart, (Cart{"p-1", 1, {}, std::nullopt}));

    auto full = json::read_json<Cart>(R"({"productId":"p","quantity":3,"lines":[{"quantity":2,"lineId":"l"}],"note":"x\u00e9\n"})");
    ASSERT_TRUE(full.has_value()) << full.error().to_string();
    EXPECT_EQ(*full, (Cart{"p", 3, {Line{"l", 2}}, std::string("x\xc3\xa9\n")}));
}

TEST(Json, ArrayFormTakesFieldsInOrder) {
    auto a = json::read_json<Cart>(R"(["p",2,[["l",1]],"n"])");
    ASSERT_TRUE(a.has_value()) << a.error().to_string();
    EXPECT_EQ(*a, (Cart{"p", 2, {Line{"l", 1}}, std::string("n")}));
    // Only trailing defaulted fields may be left off.
    auto e = json::read_json<Line>(R"(["l"])");
    // quantity is the last field of Line but isn't defaulted, so one element can't make a Line.
    // The message sets the elements given, 1, against the declared fields, 2.
    ASSERT_FALSE(e.has_value());
    EXPECT_EQ(e.error().message, "invalid length 1, expected struct Line with 2 elements");
    // A one-field record names its length in the singular.
    auto one = json::read_json<sample::Pin>("[]");
    ASSERT_FALSE(one.has_value());
    EXPECT_EQ(one.error().message, "invalid length 0, expected struct Pin with 1 element");
}

TEST(Json, ThreeStatesAndFlattenedKeys) {
    // table_id tells an absent key from an explicit null, a difference that a plain optional such
    // as note can't hold.
    auto missing = json::read_json<Item>(R"({"id":"i","productId":"p","color":"light_blue"})");
    ASSERT_TRUE(missing.has_value()) << missing.error().to_string();
    EXPECT_TRUE(missing->table_id.is_missing());
    EXPECT_EQ(missing->cart.product_id, "p");
    EXPECT_EQ(missing->color, sample::Color::light_blue);

    auto cleared = json::read_json<Item>(R"({"tableId":null,"id":"i","productId":"p","color":"red","quantity":4})");
    ASSERT_TRUE(cleared.has_value());
    EXPECT_TRUE(cleared->table_id.is_cleared());
    EXPECT_EQ(cleared->cart.quantity, 4);

    auto set = json::read_json<Item>(R"({"tableId":"t","id":"i","productId":"p","color":"red"})");
    ASSERT_TRUE(set.has_value());
    ASSERT_TRUE(set->table_id.is_set());
    EXPECT_EQ(set->table_id.value(), "t");

    // Written and read back, each state stays what it was.
    for (const auto* item : {&*missing, &*cleared, &*set}) {
        // Each item takes two round trips, one through text and one through the in-memory value,
        // since either could lose the difference between missing and cleared.
        auto again = json::read_json<Item>(json::write_json(*item));
        ASSERT_TRUE(again) << json::write_json(*item);
        EXPECT_EQ(again->table_id.state(), item->table_id.state());
        auto from_value = json::from_value<Item>(json::to_value(*item));
        ASSERT_TRUE(from_value);
        EXPECT_EQ(from_value->table_id.state(), item->table_id.state());
    }
    // The missing state survives a round trip because its key is left out; a null in its place
    // would read back as cleared.
    EXPECT_FALSE(json::to_value(*missing).contains("tableId"));
}

// The kind separates text that can't be parsed from values that don't fit Item.
// 9223372036854775808, one above the largest int64, is a data error because it is still a readable
// integer, while 1e400 is out of range for a double and is a syntax error. 1e-400 becomes 0.0 and
// then fails as a floating point value.
TEST(Json, ReadErrorsTable) {
    struct Case {
        const char* input;
        json::ReadError::Kind kind;
        const char* want;  // to_string()
    };
    using K = json::ReadError::Kind;
    const Case cases[] = {
        {"", K::eof, "EOF while parsing a value at line 1 column 0"},
        {"{", K::eof, "EOF while parsing an object at line 1 column 1"},
        {R"({"id":"i","productId":"p","color":"red"} x)", K::syntax, "trailing characters at line 1 column 42"},
        {R"({"id":"i",})", K::syntax, "trailing comma at line 1 column 11"},
        {R"({"id" "i"})", K::syntax, "expected `:` at line 1 column 7"},
        {R"({id:1})", K::syntax, "key must be a string at line 1 column 2"},
        {R"({"productId":"p","color":"red"})", K::data, "missing field `id` at line 1 column 31"},
        {R"({"id":"i","color":"red"})", K::data, "missing field `productId` at line 1 column 24"},
        {R"({"id":"i","productId":"p"})", K::data, "missing field `color` at line 1 column 26"},
        {R"({"id":"i","id":"j"})", K::data, "duplicate field `id` at line 1 column 15"},
        {R"({"id":"i","productId":"p","productId":"q"})", K::data, "duplicate field `productId` at line 1 column 38"},
        {R"("text")", K::data, "invalid type: string \"text\", expected struct Item at line 1 column 6"},
        {R"([1])", K::data, "invalid type: sequence, expected struct Item at line 1 column 1"},
        {R"({"id":5})", K::data, "id: invalid type: integer `5`, expected a string at line 1 column 7"},
        {R"({"id":"i","productId":"p","color":"blue"})", K::data,
         "color: unknown variant `blue`, expected `red` or `light_blue` at line 1 column 40"},
        {R"({"id":"i","productId":"p","color":1})", K::data,
         "color: invalid type: integer `1`, expected variant identifier at line 1 column 35"},
        {R"({"id":"i","productId":"p","quantity":null})", K::data,
         "quantity: invalid type: null, expected i64 at line 1 column 41"},
        {R"({"id":"i","productId":"p","quantity":1.5})", K::data,
         "quantity: invalid type: floating point `1.5`, expected i64 at line 1 column 40"},
        {R"({"id":"i","productId":"p","quantity":1e3})", K::data,
         "quantity: invalid type: floating point `1000.0`, expected i64 at line 1 column 40"},
        {R"({"id":"i","productId":"p","quantity":1e400})", K::syntax,
         "quantity: number out of range at line 1 column 43"},
        {R"({"id":"i","productId":"p","quantity":-1e999})", K::syntax,
         "quantity: number out of range at line 1 column 44"},
        {R"({"id":"i","productId":"p","quantity":1e-400})", K::data,
         "quantity: invalid type: floating point `0.0`, expected i64 at line 1 column 43"},
        {R"({"id":"i","productId":"p","quantity":"1"})", K::data,
         "quantity: invalid type: string \"1\", expected i64 at line 1 column 40"},
        {R"({"id":"i","productId":"p","quantity":9223372036854775808})", K::data,
         "quantity: invalid value: integer `9223372036854775808`, expected i64 at line 1 column 56"},
        {R"({"id":"i","productId":"p","digits":256})", K::data,
         "digits: invalid value: integer `256`, expected u8 at line 1 column 38"},
        {R"({"id":"i","productId":"p","lines":[{"lineId":"l","quantity":true}]})", K::data,
         "lines[0].quantity: invalid type: boolean `true`, expected i64 at line 1 column 64"},
        {R"({"id":"i","productId":"p","lines":[{"lineId":"l"}]})", K::data,
         "lines[0]: missing field `quantity` at line 1 column 49"},
        {R"({"id":"i","productId":"p","lines":[["l",1,2]]})", K::syntax,
         "lines[0]: trailing characters at line 1 column 43"},
        {R"({"id":"i","productId":"p","lines":[["l",1,]]})", K::syntax,
         "lines[0]: trailing comma at line 1 column 43"},
        {R"({"id":"i","productId":"p","lines":[[]]})", K::data,
         "lines[0]: invalid length 0, expected struct Line with 2 elements at line 1 column 36"},
        {R"({"id":"i","productId":"p","lines":{}})", K::data,
         "lines: invalid type: map, expected a sequence at line 1 column 35"},
        {R"({"id":"i","productId":"p","extra":7})", K::data,
         "extra: invalid type: integer `7`, expected struct Line at line 1 column 35"},
        {"{\"id\":\"a\nb\"}", K::syntax,
         "id: control character (\\u0000-\\u001F) found while parsing a string at line 2 column 0"},
        {"{\n  \"id\": 01}", K::syntax, "id: invalid number at line 2 column 10"},
        {R"({"id":"\ud800"})", K::syntax, "id: lone leading surrogate in hex escape at line 1 column 14"},
        {R"({"id":"i","productId":"p","color":"red","quantity":-})", K::syntax,
         "quantity: invalid number at line 1 column 53"},
    };
    for (const auto& c : cases) {
        auto r = json::read_json<Item>(c.input);
        ASSERT_FALSE(r.has_value()) << c.input;
        EXPECT_EQ(r.error().to_string(), c.want) << c.input;
        EXPECT_EQ(r.error().kind, c.kind) << c.input;
    }
}

TEST(Json, NestingDepthIsFoundWithoutRecursion) {
    EXPECT_TRUE(json::nested_deeper_than(std::string(100000, '[') + std::string(100000, ']'), 128));
    // The limit itself is still allowed: 128 open brackets are not deeper than 128, but 129 are.
    // Closing brackets aren't needed for the answer, as the case with 129 has none.
    EXPECT_FALSE(json::nested_deeper_than(std::string(128, '{') + std::string(128, '}'), 128));
    EXPECT_TRUE(json::nested_deeper_than(std::string(129, '{'), 128));
    // Brackets inside strings, escaped quotes included, do not count.
    EXPECT_FALSE(json::nested_deeper_than(R"({"a":"[[[\"[[[","b":[1]})", 2));
    // The string here is a single escaped quote. A scan that took that quote for the end of the
    // string would misplace the brackets after it; read correctly, the object and the two arrays
    // make depth 3, which is over 2.
    EXPECT_TRUE(json::nested_deeper_than(R"({"a":"\"","b":[[1]]})", 2));
}

TEST(Json, DeepNestingIsRefused) {
    // The 200 arrays sit under `x`, a key Item doesn't have, so this checks that skipping an
    // unknown value is bound by the recursion limit too.
    const std::string deep = "{\"id\":\"i\",\"productId\":\"p\",\"color\":\"red\",\"x\":" + std::string(200, '[') +
                             std::string(200, ']') + "}";
    auto r = json::read_json<Item>(deep);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message, "recursion limit exceeded");
}

TEST(Json, WritesCompactInDeclaredOrder) {
    Item item;
    item.id = "i\"\\\x01";
    item.cart = Cart{"p", 2, {Line{"l", -3}}, std::nullopt};
    item.table_id = ThreeState<std::string>::set("t");
    item.color = sample::Color::light_blue;
    item.qtys = {1, 0};
    const std::string text = json::write_json(item);
    // Keys follow the descriptions: id, the four keys of the flattened cart, then the rest. Empty
    // optionals are written as null, and a defaulted field is written even at its default, as
    // `digits` is here.
    EXPECT_EQ(text,
              R"({"id":"i\"\\\u0001","productId":"p","quantity":2,"lines":[{"lineId":"l","quantity":-3}],)"
              R"("note":null,"tableId":"t","extra":null,"color":"light_blue","qtys":[1,0],"digits":0})");
    auto back = json::read_json<Item>(text);
    ASSERT_TRUE(back.has_value()) << back.error().to_string();
    EXPECT_EQ(*back, item);
    EXPECT_EQ(json::write_json(std::string("\xc3\xa9\xe2\x82\xac/\t")), "\"\xc3\xa9\xe2\x82\xac/\\t\"");
    EXPECT_EQ(json::write_json(std::string()), "\"\"");
    EXPECT_EQ(json::write_json(std::vector<std::string>{"", "a", "", "b\"", ""}), R"(["","a","","b\"",""])");
}

// Strings are scanned a word at a time: every character that needs an
// escape is still found at every place in and across the words, and the
// text around it is kept whole (the reference is nlohmann's writer).
TEST(Json, StringEscapesAtEveryPlaceOfAWord) {
    // The count-and-character form builds a string of one character, so the zero byte is kept; a C
    // string would end at it.
    std::vector<std::string> specials;
    for (int c = 0; c < 0x80; ++c) specials.emplace_back(1, static_cast<char>(c));
    for (const char* multi : {"\xc3\xa9", "\xe2\x82\xac", "\xf0\x9f\x8d\x95", "\x7f"}) specials.emplace_back(multi);
    // Lengths up to 19 cover texts shorter than an eight-byte word, whole words, and two words
    // with a tail of three. `at` runs up to length inclusive, so the special also comes last.
    for (std::size_t length = 0; length <= 19; ++length) {
        for (std::size_t at = 0; at <= length; ++at) {
            for (const auto& special : specials) {
                std::string s(length, 'a');
                s.insert(at, special);
                const std::string expected = nlohmann::json(s).dump();
                ASSERT_EQ(json::write_json(s), expected) << "length " << length << " at " << at;
                // Two of them, one word apart.
                if (at + 8 <= s.size()) {
                    // `s` already holds the first special, and the check above keeps the place
                    // within it, since `insert` throws past the end. With length 7 and a one-byte
                    // special at 0, the size is 8 and the second is appended at 8. The longest
                    // special has four bytes, so the second can't split the first.
                    s.insert(at + 8, special);
                    ASSERT_EQ(json::write_json(s), nlohmann::json(s).dump()) << "twice, length " << length;
                }
            }
        }
    }
    // These escapes follow each other with no plain text between them. The space after `\x1f`
    // matters in the literal: without it the letters `abcdef` would be read as more hex digits of
    // the same escape.
    EXPECT_EQ(json::write_json(std::string("\"\"\\\\\x01\x1f abcdefgh\n")), R"("\"\"\\\\\u0001\u001f abcdefgh\n")");
}

TEST(Json, InMemoryValueHasSortedKeys) {
    Item item;
    item.id = "i";
    item.cart.product_id = "p";
    item.table_id = ThreeState<std::string>::cleared();  // written as null, read back as cleared
    const auto v = json::to_value(item);
    // nlohmann's default object sorts its keys, so Cart's keys end up mixed with Item's own and
    // the declared order is lost. This text therefore differs from what write_json gives.
    EXPECT_EQ(v.dump(), R"({"color":"red","digits":0,"extra":null,"id":"i","lines":[],"note":null,)"
                        R"("productId":"p","qtys":[],"quantity":1,"tableId":null})");
    auto back = json::from_value<Item>(v);
    ASSERT_TRUE(back.has_value());
    EXPECT_EQ(*back, item);
}

TEST(Json, EnumerationsParseStoredTexts) {
    // Parsing takes the exact text, case included, and gives an empty optional for one it doesn't
    // know.
    EXPECT_EQ(json::enum_parse<sample::Color>("light_blue"), sample::Color::light_blue);
    EXPECT_EQ(json::enum_parse<sample::Color>("Red"), std::nullopt);
    EXPECT_EQ(json::enum_text(sample::Color::red), "red");
}

TEST(Json, SchemasFollowTheDescription) {
    json::SchemaRegistry reg;
    json::register_schema<Item>(reg);
    std::vector<std::string> names;
    // The entries keep the order of registration, and a name may stand in them more than once.
    // Line is here twice, first for Item's own `extra` and then for Cart's `lines`.
    for (const auto& [n, s] : reg.entries()) names.push_back(n);
    // Item, then what it refers to directly, then what each of those registers.
    EXPECT_EQ(names, (std::vector<std::string>{"Item", "Cart", "Line", "Color", "i64", "Line"}));

    // The flattened Cart turns the schema into an allOf of a reference and Item's own properties.
    // Among those, digits and qtys are defaulted and extra and tableId may be absent, which leaves
    // id and color as required. `schema_ref` makes the items of qtys point at the component i64.
    EXPECT_EQ(reg.find("Item")->dump(),
              R"({"allOf":[{"$ref":"#/components/schemas/Cart"},{"properties":{)"
              R"("color":{"$ref":"#/components/schemas/Color"},"digits":{"format":"int32","minimum":0,"type":"integer"},)"
              R"("extra":{"description":"An extra line.","oneOf":[{"$ref":"#/components/schemas/Line"},{"type":"null"}]},)"
              R"("id":{"type":"string"},"qtys":{"items":{"$ref":"#/components/schemas/i64"},"type":"array"},)"
              R"("tableId":{"type":["string","null"]}},"required":["id","color"],"type":"object"}]})");
    EXPECT_EQ(reg.find("Cart")->dump(),
              R"({"properties":{"lines":{"items":{"$ref":"#/components/schemas/Line"},"type":"array"},)"
              R"("note":{"type":["string","null"]},"productId":{"type":"string"},)"
              R"("quantity":{"format":"int64","type":"integer"}},"required":["productId"],"type":"object"})");
    EXPECT_EQ(reg.find("Color")->dump(), R"({"description":"A colour.","enum":["red","light_blue"],"type":"string"})");
    EXPECT_EQ(reg.find("i64")->dump(), R"({"format":"int64","type":"integer"})");
}

namespace sample {
struct Box {
    std::vector<Line> lines;
    std::optional<Color> color;
};
constexpr auto describe(json::Tag<Box>) {
    return json::record<Box>("Box", json::field("lines", &Box::lines),
                             json::field("color", &Box::color).ref_description("On the reference."));
}
}  // namespace sample

TEST(Json, ShortArraysCountWhatWasThere) {
    // Defaulted fields before the missing one do not add to the count.
    auto cart = json::read_json<Cart>(R"(["p"])");
    // quantity and lines are defaulted and passed over, and note is the field that fails. The
    // count stays at the one element given, not 3.
    ASSERT_FALSE(cart.has_value());
    EXPECT_EQ(cart.error().message, "invalid length 1, expected struct Cart with 4 elements");
    auto box = json::read_json<sample::Box>("[]");
    ASSERT_FALSE(box.has_value());
    EXPECT_EQ(box.error().message, "invalid length 0, expected struct Box with 2 elements");
}

TEST(Json, DescriptionOnTheReferenceAlternative) {
    json::SchemaRegistry reg;
    json::register_schema<sample::Box>(reg);
    // `ref_description` puts the text inside the alternative that holds the reference. A plain
    // `description`, as on Item's extra, stands beside `oneOf`.
    EXPECT_EQ(reg.find("Box")->at("properties").at("color").dump(),
              R"({"oneOf":[{"$ref":"#/components/schemas/Color","description":"On the reference."},{"type":"null"}]})");
}

namespace sample {
struct Knobs {
    bool enabled = true;
    Color color = Color::light_blue;
    std::int64_t keep = 14;
};
// All three fields are defaulted, so the schema has no `required` key. keep goes without
// `schema_default`, which shows that its 14 then stays out of the schema.
constexpr auto describe(json::Tag<Knobs>) {
    return json::record<Knobs>("Knobs", json::field("enabled", &Knobs::enabled).defaulted().schema_default(),
                               json::field("color", &Knobs::color).defaulted().schema_default(),
                               json::field("keep", &Knobs::keep).defaulted());
}
}  // namespace sample

TEST(Json, SchemaShowsDefaultsWhenAsked) {
    json::SchemaRegistry reg;
    json::register_schema<sample::Knobs>(reg);
    EXPECT_EQ(reg.find("Knobs")->dump(),
              R"({"properties":{"color":{"$ref":"#/components/schemas/Color","default":"light_blue"},)"
              R"("enabled":{"default":true,"type":"boolean"},"keep":{"format":"int64","type":"integer"}},)"
              R"("type":"object"})");
}

TEST(Json, SurplusArrayElementsDependOnTheSource) {
    // Text: a malformed body. A value parsed before: a record of the wrong shape.
    auto text = json::read_json<Line>(R"(["l",1,2])");
    // The same surplus is no data error in text but is one in a parsed value, so code that sorts
    // errors by `is_data` treats the two sources differently.
    ASSERT_FALSE(text.has_value());
    EXPECT_EQ(text.error().message, "trailing characters");
    EXPECT_FALSE(text.error().is_data());

    auto value = json::from_value<Line>(nlohmann::json::parse(R"(["l",1,[2],3])"));
    ASSERT_FALSE(value.has_value());
    EXPECT_EQ(value.error().message, "invalid length 4, expected fewer elements in array");
    EXPECT_TRUE(value.error().is_data());
}
