/*
 * Checks stock keeping from the arithmetic up to the request bodies. Cost functions are fed exact
 * integers, including the ends of the 64-bit range; stored rows and settings are turned into
 * records and back into JSON; request bodies are read first and validated second. Reading settles
 * the shape and yields one message, while validate trims texts, applies the limits and returns a
 * cleaned copy or an ordered list of field errors. Patches need the stored ingredient as well,
 * since a partial change can be valid for one ingredient and invalid for another.
 */
#include <gtest/gtest.h>

#include <limits>
#include <nlohmann/json.hpp>

#include "tavlo/core/inventory.hpp"
#include "tavlo/core/json/schema.hpp"
#include "errors_of.hpp"

using namespace tavlo::core;
using namespace tavlo::core::inventory;
using validation::FieldError;

namespace {

constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();

// Reads text that a test expects to be well formed. A failed read is recorded with its text but
// does not stop the test; the caller goes on with a default T, so T must be default constructible.
// Bodies that should be refused call json::read_json directly.
template <class T>
T read(std::string_view text) {
    auto r = json::read_json<T>(text);
    EXPECT_TRUE(r.has_value()) << text << ": " << (r ? "" : r.error().to_string());
    return r.value_or(T{});
}

}  // namespace

TEST(InventoryCosts, UnitCostOfAPurchaseLine) {
    struct Case {
        std::int64_t total, qty, want;
    };
    // Cents become micro-cents (times 1,000,000) and the quantity is in thousandths (times 1,000),
    // so the result is total times 1,000,000,000 divided by quantity: 25000 over 2,000,000 gives
    // 12,500,000. The result is rounded to the nearest, as the rows of two thirds and one third
    // show. A quantity of zero or less counts as 1, which avoids a division by zero. The two rows
    // around 9,223,372,036 cents lie on either side of the 64-bit limit.
    const Case cases[] = {
        {25000, 2'000'000, 12'500'000},
        {2, 3, 666'666'667},
        {1, 3, 333'333'333},
        {0, 12345, 0},
        {7, 0, 7'000'000'000},
        {7, -5, 7'000'000'000},
        {9'223'372'037, 1, kMax},  // saturates
        {9'223'372'036, 1, 9'223'372'036'000'000'000},
        {-9'223'372'037, 1, kMax},  // saturates whatever the sign
    };
    for (const auto& c : cases) {
        EXPECT_EQ(unit_cost_microcents(c.total, c.qty), c.want) << c.total << " / " << c.qty;
    }
}

TEST(InventoryCosts, WeightedAverageAfterAReceipt) {
    struct Case {
        std::int64_t on_hand, cost, received, receipt, want;
    };
    // The first row is (3,000,000 x 12,500,000 + 2,000,000 x 15,000,000) / 5,000,000 = 13,500,000.
    // Stock below zero is weighed as zero, so in the third row the receipt alone sets the cost.
    // The kMax rows have products far beyond 64 bits, so the sums cannot be done in plain int64.
    const Case cases[] = {
        {3'000'000, 12'500'000, 2'000'000, 15'000'000, 13'500'000},
        {1, 0, 1, 1, 1},              // exact mean 0.5 rounds up
        {-5'000, 100, 2'000, 300, 300},  // negative stock weighs nothing
        {0, 100, 0, 300, 100},        // nothing weighs: cost unchanged
        {-2'000, 100, 0, 300, 100},
        {kMax, kMax, kMax, kMax, kMax},  // no overflow at the extremes
        {1, kMax, 1, kMax, kMax},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(weighted_average_cost(c.on_hand, c.cost, c.received, c.receipt), c.want)
            << c.on_hand << " " << c.cost << " " << c.received << " " << c.receipt;
    }
}

TEST(InventoryRecords, FromStoredRowsWithBrokenTextsFallBack) {
    // The unit "kg" is not one of the known ones and "Block" has the wrong case. Neither makes the
    // row unreadable: the unit falls back to pc and the policy to unset, so one bad text does not
    // hide the ingredient. Negative stock is kept as it is.
    Row row{"i-1", "Leche", std::nullopt, "kg", -500, std::nullopt, 7, std::nullopt, std::nullopt, std::nullopt,
            std::string("Block")};
    const Ingredient ing = ingredient_from_row(row);
    EXPECT_EQ(ing.base_unit, Unit::pc);
    EXPECT_EQ(ing.stock_policy, std::nullopt);
    EXPECT_EQ(json::write_json(ing),
              R"({"id":"i-1","name":"Leche","categoryId":null,"baseUnit":"pc","onHandMilli":-500,)"
              R"("lowStockMilli":null,"costMicrocents":7,"purchaseUnit":null,"purchaseFactorMilli":null,)"
              R"("auto86":null,"stockPolicy":null})");

    row.base_unit = "ml";
    row.stock_policy = "warn";
    // An explicit false must not turn into null: unset and switched off are different states of
    // this field.
    row.auto_86 = false;
    row.purchase_unit = "caja";
    row.purchase_factor_milli = 12000;
    const Ingredient full = ingredient_from_row(row);
    EXPECT_EQ(full.base_unit, Unit::ml);
    EXPECT_EQ(full.stock_policy, StockPolicy::warn);
    EXPECT_EQ(json::to_value(full)["auto86"], false);
    // Matching is exact, with no trimming or case folding, so any cleaning has to happen before
    // the call.
    EXPECT_EQ(parse_unit("g"), Unit::g);
    EXPECT_EQ(parse_unit("G"), std::nullopt);
    EXPECT_EQ(parse_unit(" g"), std::nullopt);
    EXPECT_EQ(parse_unit(""), std::nullopt);

    // The unit "oz" falls back to pc here just as in an ingredient row.
    const MovementView mv = movement_from_row(
        MovementRow{"m-1", "i-1", "Leche", "oz", "waste", -250, std::nullopt, std::nullopt, std::nullopt, std::nullopt, 99});
    EXPECT_EQ(json::write_json(mv),
              R"({"id":"m-1","ingredientId":"i-1","ingredientName":"Leche","baseUnit":"pc","deltaMilli":-250,)"
              R"("reason":"waste","unitCostMicrocents":null,"orderItemId":null,"staffName":null,"note":null,"createdAt":99})");

    const Shortage s{"i-1", "Leche", Unit::ml, 100, 300, StockPolicy::block};
    EXPECT_EQ(json::write_json(s),
              R"({"ingredientId":"i-1","name":"Leche","baseUnit":"ml","onHandMilli":100,"neededMilli":300,"policy":"block"})");
}

TEST(InventorySettingsJson, ReadsStoredValuesKeyByKey) {
    const InventorySettings def;
    EXPECT_EQ(json::write_json(def),
              R"({"enabled":true,"deductOn":"sent","stockPolicy":"allow_negative","auto86":true,)"
              R"("voidMadeDefault":"ask","lowStockAlerts":true})");
    // The stored form has sorted keys.
    EXPECT_EQ(json::to_value(def).dump(),
              R"({"auto86":true,"deductOn":"sent","enabled":true,"lowStockAlerts":true,"stockPolicy":"allow_negative",)"
              R"("voidMadeDefault":"ask"})");

    InventorySettings off;
    off.enabled = false;
    // A key that is missing keeps its default and an unknown key is ignored, so settings stored
    // with fewer or more keys still load.
    EXPECT_EQ(json::from_value<InventorySettings>(nlohmann::json{{"enabled", false}}), off);
    EXPECT_EQ(json::from_value<InventorySettings>(nlohmann::json::object()), def);
    EXPECT_EQ(json::from_value<InventorySettings>(nlohmann::json{{"other", 1}, {"voidMadeDefault", "return"}})->void_made_default,
              VoidMadeDefault::return_);

    // Leniency stops at missing keys. A null, a number in place of a boolean, an unknown choice or
    // a value that is not an object fails the whole read instead of falling back to defaults.
    for (const char* bad : {R"({"enabled":null})", R"({"deductOn":"later"})", R"({"auto86":1})", R"({"stockPolicy":null})",
                            "null", "true", "3", R"("x")"}) {
        EXPECT_FALSE(json::from_value<InventorySettings>(nlohmann::json::parse(bad)).has_value()) << bad;
    }
    EXPECT_EQ(json::read_json<InventorySettings>("true").error().message,
              "invalid type: boolean `true`, expected struct InventorySettings");
}

TEST(InventorySettingsJson, PatchHoldsOnlyWhatItSets) {
    // In a patch null means the same as leaving the key out, unlike in the stored settings above.
    // The auto86 null therefore sets nothing, and the unknown key is skipped whatever it holds.
    const auto patch = read<InventorySettingsPatch>(R"({"deductOn":"paid","auto86":null,"x":[1]})");
    InventorySettingsPatch only_deduct;
    only_deduct.deduct_on = DeductOn::paid;
    EXPECT_EQ(patch, only_deduct);
    InventorySettings want;
    want.deduct_on = DeductOn::paid;
    // apply overlays the fields that are set on the settings it is given and leaves the rest as
    // they were.
    EXPECT_EQ(patch.apply(InventorySettings{}), want);
    EXPECT_EQ(read<InventorySettingsPatch>("{}"), InventorySettingsPatch{});

    // The first null counts as having seen the key, even though it sets nothing, so the second one
    // is still a duplicate.
    auto dup = json::read_json<InventorySettingsPatch>(R"({"enabled":null,"enabled":true})");
    ASSERT_FALSE(dup.has_value());
    EXPECT_EQ(dup.error().message, "duplicate field `enabled`");
    EXPECT_EQ(json::read_json<InventorySettingsPatch>("null").error().message,
              "invalid type: null, expected struct InventorySettingsPatch");
    EXPECT_FALSE(json::read_json<InventorySettingsPatch>(R"({"stockPolicy":"Block"})").has_value());
}

TEST(InventorySchemas, ComponentsFollowTheRecords) {
    json::SchemaRegistry reg;
    json::register_schema<Ingredient>(reg);
    json::register_schema<InventorySettings>(reg);
    json::register_schema<InventorySettingsPatch>(reg);
    json::register_schema<Shortage>(reg);
    json::register_schema<MovementView>(reg);
    const auto c = reg.components();

    const auto& ing = c["Ingredient"];
    // Fields that may be null are left out of the required list.
    EXPECT_EQ(ing["required"], nlohmann::json::parse(R"(["id","name","baseUnit","onHandMilli","costMicrocents"])"));
    // Some integers point to the shared i64 component and others, like costMicrocents below, spell
    // the type out in place. Both forms are part of the published schema, so changing a field from
    // one to the other breaks these checks.
    EXPECT_EQ(ing["properties"]["onHandMilli"]["$ref"], "#/components/schemas/i64");
    EXPECT_EQ(ing["properties"]["lowStockMilli"]["oneOf"][0]["$ref"], "#/components/schemas/i64");
    EXPECT_EQ(ing["properties"]["costMicrocents"].dump(),
              R"({"description":"Micro-cents per base unit (e.g. per gram), so cheap ingredients stay precise.",)"
              R"("format":"int64","type":"integer"})");
    EXPECT_EQ(ing["properties"]["stockPolicy"]["oneOf"][0]["$ref"], "#/components/schemas/StockPolicy");
    // The literal is split after \xa1 because a hex escape takes in as many hex digits as follow,
    // and the c of the next part would be read as one of them.
    EXPECT_EQ(ing["properties"]["categoryId"]["description"],
              "Inventory category (\"L\xc3\xa1" "cteos\", \"Verduras\"); `None` = uncategorized.");

    const auto& settings = c["InventorySettings"];
    // Each key has a default, so none is required; the defaults appear in the schema instead.
    // Absence is tested with contains, because [] on a const object needs the key to exist.
    EXPECT_FALSE(settings.contains("required"));
    EXPECT_EQ(settings["properties"]["deductOn"]["default"], "sent");
    EXPECT_EQ(settings["properties"]["stockPolicy"]["default"], "allow_negative");
    EXPECT_EQ(settings["properties"]["lowStockAlerts"]["default"], true);
    EXPECT_EQ(settings["description"], "Settings \xe2\x86\x92 Inventory. Defaults follow ADR-011.");

    const auto& patch = c["InventorySettingsPatch"];
    // Nothing is required in a patch either, but here each checked field also admits null.
    EXPECT_FALSE(patch.contains("required"));
    EXPECT_EQ(patch["properties"]["enabled"]["type"], nlohmann::json::parse(R"(["boolean","null"])"));
    EXPECT_EQ(patch["properties"]["voidMadeDefault"]["oneOf"][1]["type"], "null");

    EXPECT_EQ(c["Shortage"]["properties"]["neededMilli"]["$ref"], "#/components/schemas/i64");
    EXPECT_EQ(c["MovementView"]["properties"]["deltaMilli"]["$ref"], "#/components/schemas/i64");
    EXPECT_EQ(c["MovementView"]["properties"]["unitCostMicrocents"]["type"], nlohmann::json::parse(R"(["integer","null"])"));
    EXPECT_EQ(c["i64"].dump(), R"({"format":"int64","type":"integer"})");
    EXPECT_EQ(c["VoidMadeDefault"]["enum"], nlohmann::json::parse(R"(["ask","waste","return"])"));
    EXPECT_EQ(c["DeductOn"]["enum"], nlohmann::json::parse(R"(["sent","paid"])"));
    EXPECT_EQ(c["Unit"]["enum"], nlohmann::json::parse(R"(["g","ml","pc"])"));
}

// ---------------------------------------------------------------- inputs

TEST(IngredientInputCheck, CleansAndDefaults) {
    // A nested unknown value is skipped whole. The amounts that were left out read as 0, whereas
    // the optional texts and limits stay unset.
    const auto in = read<IngredientInput>(R"({"name":"  Leche entera ","baseUnit":"ml","junk":{"a":null}})");
    EXPECT_EQ(in.cost_microcents, 0);
    EXPECT_EQ(in.initial_stock_milli, 0);
    // validate leaves its input alone and returns a cleaned copy, so callers must go on with the
    // result and not with what they read.
    auto ok = in.validate();
    ASSERT_TRUE(ok.has_value());
    EXPECT_EQ(ok->name, "Leche entera");
    EXPECT_EQ(ok->purchase_unit, std::nullopt);
    EXPECT_EQ(ok->low_stock_milli, std::nullopt);

    const auto padded = read<IngredientInput>(
        R"({"name":"Huevo","baseUnit":"pc","purchaseUnit":" cart\u00f3n ","purchaseFactorMilli":30000,"categoryId":" c "})");
    ASSERT_TRUE(padded.validate().has_value());
    EXPECT_EQ(padded.validate()->purchase_unit, "cart\xc3\xb3n");
    EXPECT_EQ(padded.validate()->category_id, " c ");  // passed through untouched
}

TEST(IngredientInputCheck, ReadingRefusals) {
    const char* cases[] = {
        R"({"baseUnit":"g"})",
        R"({"name":"x","baseUnit":"kg"})",
        R"({"name":"x","baseUnit":"g","costMicrocents":1.0})",
        R"({"name":"x","baseUnit":"g","costMicrocents":1e2})",
        R"({"name":"x","baseUnit":"g","costMicrocents":null})",
        R"({"name":"x","baseUnit":"g","initialStockMilli":null})",
        R"({"name":"x","baseUnit":"g","name":"y"})",
        R"({"name":"x","baseUnit":"g","stockPolicy":"Warn"})",
    };
    for (const char* c : cases) EXPECT_FALSE(json::read_json<IngredientInput>(c).has_value()) << c;
    EXPECT_EQ(json::read_json<IngredientInput>(R"({"baseUnit":"g"})").error().message, "missing field `name`");
    // An array is accepted as a positional form in principle, so an empty one is reported by its
    // length, not by its type.
    EXPECT_EQ(json::read_json<IngredientInput>("[]").error().message,
              "invalid length 0, expected struct IngredientInput with 10 elements");
}

TEST(IngredientInputCheck, RulesInCheckOrder) {
    struct Case {
        const char* body;
        std::vector<FieldError> want;
    };
    // The purchase unit and its factor must come together, and the error is put on the factor
    // whichever of the two is missing. A blank unit counts as none. A factor of 0 without a unit
    // breaks two rules and is reported twice, pairing before range. In the last row the overlong
    // unit still counts as present, so only the range error remains for the factor. Stock amounts
    // may run from 0 to 1,000,000,000,000 inclusive.
    const Case cases[] = {
        {R"({"name":"   ","baseUnit":"g"})", {{"name", "required"}}},
        {R"({"name":"x","baseUnit":"g","purchaseUnit":"   ","purchaseFactorMilli":12000})",
         {{"purchaseFactorMilli", "required_with_unit"}}},
        {R"({"name":"x","baseUnit":"g","purchaseFactorMilli":0})",
         {{"purchaseFactorMilli", "required_with_unit"}, {"purchaseFactorMilli", "out_of_range"}}},
        {R"({"name":"x","baseUnit":"g","purchaseUnit":"caja"})", {{"purchaseFactorMilli", "required_with_unit"}}},
        {R"({"name":"x","baseUnit":"g","purchaseUnit":"123456789012345678901","purchaseFactorMilli":1})",
         {{"purchaseUnit", "too_long"}}},
        {R"({"name":"x","baseUnit":"g","costMicrocents":-1})", {{"costMicrocents", "out_of_range"}}},
        {R"({"name":"x","baseUnit":"g","lowStockMilli":-5})", {{"lowStockMilli", "out_of_range"}}},
        {R"({"name":"x","baseUnit":"g","lowStockMilli":0,"initialStockMilli":1000000000000})", {}},
        {R"({"name":"x","baseUnit":"g","lowStockMilli":1000000000001,"initialStockMilli":1000000000001})",
         {{"lowStockMilli", "out_of_range"}, {"initialStockMilli", "out_of_range"}}},
        {R"({"name":"","baseUnit":"g","purchaseUnit":"123456789012345678901","lowStockMilli":-1,)"
         R"("initialStockMilli":-1,"costMicrocents":-1,"purchaseFactorMilli":0})",
         {{"name", "required"},
          {"purchaseUnit", "too_long"},
          {"lowStockMilli", "out_of_range"},
          {"initialStockMilli", "out_of_range"},
          {"costMicrocents", "out_of_range"},
          {"purchaseFactorMilli", "out_of_range"}}},
    };
    // The lists are compared in order, so moving a check inside validate changes the result even
    // when the same errors are found.
    for (const auto& c : cases) EXPECT_EQ(errors_of(read<IngredientInput>(c.body).validate()), c.want) << c.body;

    // Characters are counted, not bytes.
    std::string accented;
    // Each pass adds two characters in three bytes, 60 characters and 90 bytes in the end. That
    // passes, and one more letter makes 61 and fails. The literal is split so that b is not taken
    // as part of the hex escape.
    for (int i = 0; i < 30; ++i) accented += "\xc3\xa1" "b";
    IngredientInput in;
    in.name = accented;
    EXPECT_TRUE(in.validate().has_value());
    in.name += "c";
    EXPECT_EQ(errors_of(in.validate()), (std::vector<FieldError>{{"name", "too_long"}}));
}

TEST(IngredientPatchCheck, StatesAndPairingAgainstTheStoredIngredient) {
    // The two stored states that matter for pairing: boxed has both a unit and a factor, loose has
    // neither.
    Ingredient boxed;
    boxed.purchase_unit = "caja";
    boxed.purchase_factor_milli = 12000;
    const Ingredient loose;

    struct Case {
        const char* body;
        const Ingredient* current;
        std::vector<FieldError> want;
    };
    // Pairing is judged on what the ingredient would look like after the patch. Clearing the unit
    // of boxed leaves its factor of 12000 alone and fails, while clearing both passes. A factor of
    // 6000 fails on loose, which has no unit, unless the same patch brings one. An empty patch is
    // valid.
    const Case cases[] = {
        {R"({"purchaseUnit":null})", &boxed, {{"purchaseFactorMilli", "required_with_unit"}}},
        {R"({"purchaseUnit":"  "})", &boxed, {{"purchaseFactorMilli", "required_with_unit"}}},
        {R"({"purchaseUnit":""})", &boxed, {{"purchaseFactorMilli", "required_with_unit"}}},
        {R"({"purchaseUnit":null,"purchaseFactorMilli":null})", &boxed, {}},
        {R"({"purchaseFactorMilli":6000})", &loose, {{"purchaseFactorMilli", "required_with_unit"}}},
        {R"({"purchaseFactorMilli":6000,"purchaseUnit":"pack"})", &loose, {}},
        {R"({"purchaseFactorMilli":0})", &boxed, {{"purchaseFactorMilli", "out_of_range"}}},
        {R"({"name":" "})", &loose, {{"name", "required"}}},
        {R"({"name":null,"costMicrocents":null,"lowStockMilli":null})", &loose, {}},
        {R"({"lowStockMilli":-1,"costMicrocents":-1})", &loose,
         {{"lowStockMilli", "out_of_range"}, {"costMicrocents", "out_of_range"}}},
        {R"({})", &boxed, {}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(errors_of(read<IngredientPatch>(c.body).validate(*c.current)), c.want) << c.body;
    }

    // A nullable field has three states: missing leaves the stored value, cleared removes it, and
    // a value replaces it. The blank unit becomes cleared during validation, which is what makes
    // it agree with the cleared factor.
    auto both = read<IngredientPatch>(R"({"purchaseUnit":" ","purchaseFactorMilli":null,"auto86":null,"stockPolicy":null})")
                    .validate(boxed);
    ASSERT_TRUE(both.has_value());
    EXPECT_TRUE(both->purchase_unit.is_cleared());
    EXPECT_TRUE(both->purchase_factor_milli.is_cleared());
    EXPECT_TRUE(both->auto_86.is_cleared());
    EXPECT_TRUE(both->stock_policy.is_cleared());
    EXPECT_TRUE(both->category_id.is_missing());

    // Name and cost cannot be cleared, so null there means no change. The base unit and the
    // opening stock are not part of a patch and are skipped like unknown keys.
    auto nothing = read<IngredientPatch>(R"({"name":null,"costMicrocents":null,"baseUnit":"g","initialStockMilli":5})");
    EXPECT_EQ(nothing, IngredientPatch{});
    // The new unit passes without a factor because boxed already has one stored.
    auto named = read<IngredientPatch>(R"({"name":" Sal ","purchaseUnit":" bolsa "})").validate(boxed);
    ASSERT_TRUE(named.has_value());
    EXPECT_EQ(named->name, "Sal");
    EXPECT_EQ(named->purchase_unit.value(), "bolsa");
    EXPECT_FALSE(json::read_json<IngredientPatch>(R"({"costMicrocents":"5"})").has_value());
}

TEST(StockInputsCheck, LinesDuplicatesAndTexts) {
    const auto purchase = read<PurchaseInput>(
        R"({"lines":[{"ingredientId":"A","qtyMilli":0},{"ingredientId":"B","qtyMilli":5},)"
        R"({"ingredientId":"A","qtyMilli":5,"totalCostCents":-1},{"ingredientId":"A","qtyMilli":5}]})");
    EXPECT_EQ(errors_of(purchase.validate()), (std::vector<FieldError>{{"lines.2.ingredientId", "duplicate"},
                                                                       {"lines.3.ingredientId", "duplicate"},
                                                                       {"lines.0.qtyMilli", "out_of_range"},
                                                                       {"lines.2.totalCostCents", "out_of_range"}}));

    struct Case {
        std::vector<FieldError> got, want;
    };
    // An empty list is refused for each kind of input. The amount rules differ: a count may be 0,
    // since an empty shelf is a valid finding, but a purchase or waste of 0 is refused. Counts
    // share the upper limit of 1,000,000,000,000. A note of 201 characters is too long.
    const Case cases[] = {
        {errors_of(read<PurchaseInput>(R"({"lines":[],"note":"n"})").validate()), {{"lines", "required"}}},
        {errors_of(read<CountInput>(R"({"lines":[]})").validate()), {{"lines", "required"}}},
        {errors_of(read<WasteInput>(R"({"lines":[],"reason":"  "})").validate()),
         {{"lines", "required"}, {"reason", "required"}}},
        // Ids are compared exactly.
        {errors_of(read<PurchaseInput>(
             R"({"lines":[{"ingredientId":"a","qtyMilli":1},{"ingredientId":"A","qtyMilli":1},)"
             R"({"ingredientId":" a","qtyMilli":1,"totalCostCents":null}]})")
                       .validate()),
         {}},
        {errors_of(read<CountInput>(R"({"lines":[{"ingredientId":"a","countedMilli":0},)"
                                    R"({"ingredientId":"b","countedMilli":1000000000000}]})")
                       .validate()),
         {}},
        {errors_of(read<CountInput>(R"({"lines":[{"ingredientId":"a","countedMilli":-5},)"
                                    R"({"ingredientId":"b","countedMilli":1000000000001},)"
                                    R"({"ingredientId":"a","countedMilli":1}]})")
                       .validate()),
         {{"lines.2.ingredientId", "duplicate"},
          {"lines.0.countedMilli", "out_of_range"},
          {"lines.1.countedMilli", "out_of_range"}}},
        {errors_of(read<WasteInput>(R"({"lines":[{"ingredientId":"a","qtyMilli":0}],"reason":"spoiled"})").validate()),
         {{"lines.0.qtyMilli", "out_of_range"}}},
        {errors_of(read<PurchaseInput>(
             (R"({"lines":[{"ingredientId":"a","qtyMilli":1}],"note":")" + std::string(201, 'n') + "\"}").c_str())
                       .validate()),
         {{"note", "too_long"}}},
    };
    for (const auto& c : cases) EXPECT_EQ(c.got, c.want);

    // A blank note is dropped quietly because a note is optional, while a blank reason in the rows
    // above is an error.
    auto blank_note = read<PurchaseInput>(R"({"lines":[{"ingredientId":"a","qtyMilli":1}],"note":"   "})").validate();
    ASSERT_TRUE(blank_note.has_value());
    EXPECT_EQ(blank_note->note, std::nullopt);
    auto waste = read<WasteInput>(R"({"lines":[{"ingredientId":"a","qtyMilli":3}],"reason":" dropped "})").validate();
    ASSERT_TRUE(waste.has_value());
    EXPECT_EQ(waste->reason, "dropped");

    // The empty list is not mentioned: a missing key fails the read, so the check on lines is not
    // reached.
    EXPECT_EQ(json::read_json<WasteInput>(R"({"lines":[]})").error().message, "missing field `reason`");
    // to_string adds the path and position to the bare message. Column 11 is the 5 itself,
    // counting from 1.
    EXPECT_EQ(json::read_json<PurchaseInput>(R"({"lines":[5]})").error().to_string(),
              "lines[0]: invalid type: integer `5`, expected struct PurchaseLine at line 1 column 11");
    EXPECT_EQ(json::read_json<CountInput>(R"({"lines":[{"ingredientId":"a"}]})").error().message,
              "missing field `countedMilli`");
}

TEST(InventoryInputSchemas, RequiredKeysAndDescriptions) {
    // Only the outer inputs are registered; the line types and StockPolicy checked below have to
    // arrive through them.
    json::SchemaRegistry reg;
    json::register_schema<IngredientInput>(reg);
    json::register_schema<IngredientPatch>(reg);
    json::register_schema<PurchaseInput>(reg);
    json::register_schema<CountInput>(reg);
    json::register_schema<WasteInput>(reg);
    const auto c = reg.components();
    // The other keys have a default or may be unset, so a body with just these two is enough, as
    // the first reading test for this input shows.
    EXPECT_EQ(c["IngredientInput"]["required"], nlohmann::json::parse(R"(["name","baseUnit"])"));
    EXPECT_EQ(c["IngredientInput"]["properties"]["initialStockMilli"]["description"],
              "Opening stock, recorded as a `count` movement.");
    EXPECT_FALSE(c["IngredientPatch"].contains("required"));
    EXPECT_EQ(c["IngredientPatch"]["properties"]["categoryId"]["type"], nlohmann::json::parse(R"(["string","null"])"));
    EXPECT_EQ(c["PurchaseInput"]["required"], nlohmann::json::parse(R"(["lines"])"));
    EXPECT_EQ(c["PurchaseInput"]["properties"]["lines"]["items"]["$ref"], "#/components/schemas/PurchaseLine");
    EXPECT_EQ(c["PurchaseLine"]["required"], nlohmann::json::parse(R"(["ingredientId","qtyMilli"])"));
    EXPECT_EQ(c["CountLine"]["properties"]["countedMilli"]["description"], "What is physically there now.");
    EXPECT_EQ(c["WasteInput"]["required"], nlohmann::json::parse(R"(["lines","reason"])"));
    EXPECT_TRUE(c.contains("WasteLine"));
    EXPECT_TRUE(c.contains("StockPolicy"));
}
