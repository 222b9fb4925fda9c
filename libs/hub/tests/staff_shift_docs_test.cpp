// What the staff and shift operations promise in the document, beyond the
// golden file: ids, summaries, the documented statuses and their codes.

#include <gtest/gtest.h>

#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "operation_docs.hpp"
#include "tavlo/hub/openapi.hpp"
#include "tavlo/hub/routes.hpp"

namespace tavlo::hub {
namespace {

using Ordered = nlohmann::ordered_json;

// A row states everything the test expects of one operation. The responses map is compared whole,
// so a row has to list every status that own_responses yields, including those whose description
// is empty.
struct Documented {
    std::string method;
    std::string path;
    std::string id;
    std::string summary;                             // empty: no summary key at all
    std::map<std::string, std::string> responses;    // status -> description
    bool approval = false;                           // documents X-Override-Token
};

TEST(StaffShiftDocs, OperationsCarryTheirTexts) {
    // An empty text beside a status still means the status must be documented: dropping 422 from
    // createStaff would fail the comparison even though it has no description.
    const std::vector<Documented> ops{
        {"get", "/staff", "listStaff", "", {{"200", ""}}},
        {"post", "/staff", "createStaff", "", {{"201", ""}, {"403", ""}, {"422", ""}}},
        {"patch", "/staff/{id}", "updateStaff", "",
         {{"200", ""}, {"403", ""}, {"404", ""}, {"409", "`last_owner`"}, {"422", ""}}},
        {"delete", "/staff/{id}", "archiveStaff", "Removes a staff member (kept in history).",
         {{"204", ""}, {"403", ""}, {"404", ""}, {"409", "`last_owner`"}}},
        {"post", "/shifts", "openShift", "Opens a shift with the cash float in the drawer.",
         {{"201", ""}, {"409", "`shift_already_open`"}}},
        {"get", "/shifts/current", "currentShift", "", {{"200", ""}}},
        {"get", "/shifts", "listShifts", "Past and current shifts, newest first.", {{"200", ""}}},
        {"post", "/shifts/{id}/cash-movements", "addCashMovement",
         "Cash put into or taken out of the drawer (opens the drawer).",
         {{"201", ""}, {"409", "`shift_closed`"}, {"422", ""}}},
        {"get", "/shifts/{id}/report", "shiftReport", "X report while the shift is open, Z report once it is closed.",
         {{"200", ""}, {"403", "`forbidden` (overridable)"}, {"404", ""}}, true},
        {"post", "/shifts/{id}/report/print", "printShiftReport", "Prints the X or Z report on the receipt printer.",
         {{"204", ""}, {"409", "`no_receipt_printer`"}, {"503", "`printer_error`"}}, true},
        {"post", "/shifts/{id}/close", "closeShift",
         "Closes the shift (Z): records the counted cash and over/short, and any\n"
         "quick ingredient counts. Returns the Z report.",
         {{"200", ""}, {"403", "`forbidden` (overridable)"}, {"409", "`shift_closed`"}, {"422", ""}}, true},
    };
    const auto doc = openapi::document();
    for (const auto& d : ops) {
        SCOPED_TRACE(d.id);
        // Stops the test when the operation is missing, because the next line indexes a const
        // document, where a missing key is undefined behaviour and not a null.
        ASSERT_TRUE(testing::documents(doc, d.method, d.path));
        const auto& op = doc["paths"][d.path][d.method];
        // The expected tag comes from the path prefix: /staff/{id} gives staff, /shifts/current
        // gives shifts.
        testing::expect_texts(op, d.id, d.path.starts_with("/staff") ? "staff" : "shifts", d.summary);
        std::map<std::string, std::string> responses;
        // Kept in a named variable because items() only refers to the object it walks. The
        // std::map filled from it sorts by status, so the order in the document doesn't matter.
        const auto own = testing::own_responses(op);
        for (const auto& [status, r] : own.items()) responses[status] = r["description"];
        EXPECT_EQ(responses, d.responses);
        EXPECT_EQ(op["security"], Ordered::parse(testing::kStaffSecurity));
        const auto params = testing::own_parameters(op);
        // The header counts only as the last parameter, so a path id may stand before it. The
        // empty check comes first since back() on an empty array is undefined.
        const bool has_header = !params.empty() && params.back()["name"] == "X-Override-Token";
        EXPECT_EQ(has_header, d.approval);
        if (d.approval) {
            EXPECT_EQ(params.back()["description"], "Manager approval for `close_shift`");
            EXPECT_EQ(params.back()["required"], false);
        }
    }
    const auto& current = doc["components"]["schemas"]["CurrentShift"];
    // An exact match: movements is the one required key, so shift has to stay out of the list.
    EXPECT_EQ(current["required"], Ordered::array({"movements"}));
    EXPECT_EQ(current["properties"]["shift"]["description"], "`null` when no shift is open.");
}

}  // namespace
}  // namespace tavlo::hub
