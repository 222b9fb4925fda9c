/*
 * Renders kitchen tickets to printer bytes and checks them, mostly through read_escpos, which
 * turns them into one readable line per command or printed line. The golden tests compare whole
 * tickets at 32 and 48 columns, so a change in order, wrapping or styling shows up as a text
 * difference. The remaining tests look at upper-casing and at control bytes inside the ticket's
 * texts.
 */
#include "tavlo/devices/kitchen_ticket.hpp"

#include <gtest/gtest.h>

#include <string>

#include "escpos_reader.hpp"

namespace tavlo::devices::kitchen {
namespace {

using testing::commands_of;
using testing::read_escpos;
using text::Lang;

// More lines for an order already in the kitchen: options, removed and extra
// ingredients, a long option and a long note that wrap, the order's notes.
Ticket add_on(Lang lang, unsigned cols) {
    Ticket t;
    // The literal is split because an `a` right after \xad would be read as another hex digit of
    // the escape.
    t.station = "Cocina fr\xc3\xad" "a";
    t.number = "12";
    t.service = lang.service("takeout", std::nullopt, std::nullopt) + " \xc2\xb7 Cliente 7";
    t.time = "13:05";
    t.staff = "Caja 1";
    t.lines = {
        {"Tacos al pastor", 3, {"Con todo", "Salsa verde de la casa con cilantro y lim\xc3\xb3n"}, {"cebolla"},
         {"queso", "pi\xc3\xb1" "a"}, "Bien dorados, por favor, sin quemar la tortilla"},
        {"Agua de horchata", 2, {}, {}, {}, std::nullopt},
    };
    t.notes = "Cliente al\xc3\xa9rgico al cacahuate";
    t.cols = cols;
    t.lang = lang;
    t.added = true;
    return t;
}

// Item details are indented by 3, which leaves 29 columns. "Salsa verde de la casa con" takes 26,
// so "cilantro" moves to the next line, under the same indent.
TEST(KitchenTicketGolden, AddOnSpanish58mm) {
    EXPECT_EQ(read_escpos(render(add_on(Lang::Es, 32))), R"(init
codepage 16
align center
|COCINA FRÍA|
bold on
size double
|#12|
size normal
|** ADICIONAL **|
|Para llevar · Cliente 7|
bold off
|13:05 · Caja 1|
align left
|================================|
bold on
size tall
|3x Tacos al pastor|
size normal
bold off
|   Con todo|
|   Salsa verde de la casa con|
|   cilantro y limón|
bold on
|   SIN cebolla|
|   EXTRA queso|
|   EXTRA piña|
bold off
|   > Bien dorados, por favor,|
|   sin quemar la tortilla|
bold on
size tall
|2x Agua de horchata|
size normal
bold off
|--------------------------------|
bold on
|Cliente alérgico al cacahuate|
bold off
|================================|
feed 4
cut
)");
}

// Here 45 columns remain after the indent, so the 43-column salsa option fits on one line, while
// the note still wraps before "tortilla".
TEST(KitchenTicketGolden, AddOnEnglish80mm) {
    EXPECT_EQ(read_escpos(render(add_on(Lang::En, 48))), R"(init
codepage 16
align center
|COCINA FRÍA|
bold on
size double
|#12|
size normal
|** ADD-ON **|
|Takeout · Cliente 7|
bold off
|13:05 · Caja 1|
align left
|================================================|
bold on
size tall
|3x Tacos al pastor|
size normal
bold off
|   Con todo|
|   Salsa verde de la casa con cilantro y limón|
bold on
|   NO cebolla|
|   EXTRA queso|
|   EXTRA piña|
bold off
|   > Bien dorados, por favor, sin quemar la|
|   tortilla|
bold on
size tall
|2x Agua de horchata|
size normal
bold off
|------------------------------------------------|
bold on
|Cliente alérgico al cacahuate|
bold off
|================================================|
feed 4
cut
)");
}

// The first sending, without a staff member or any notes.
TEST(KitchenTicketGolden, FirstSendingPlain) {
    // With no staff the time stands alone, and with no order notes the dashed rule and the bold
    // block after it are left out.
    Ticket t;
    t.station = "Barra";
    t.number = "7";
    t.service = "Mesa 3";
    t.time = "21:40";
    t.lines = {{"Michelada", 1, {}, {}, {}, std::nullopt}};
    t.cols = 48;
    EXPECT_EQ(read_escpos(render(t)), R"(init
codepage 16
align center
|BARRA|
bold on
size double
|#7|
size normal
|Mesa 3|
bold off
|21:40|
align left
|================================================|
bold on
size tall
|1x Michelada|
size normal
bold off
|================================================|
feed 4
cut
)");
}

// One letter becomes two here (\xc3\x9f gives SS), and the accented i becomes 0xCD in code page
// 1252. The search includes the centering command, which ties the match to the start of the
// station line.
TEST(KitchenTicket, StationIsUpperCasedByUnicodeRules) {
    Ticket t;
    t.station = "Stra\xc3\x9f" "e fr\xc3\xad" "a";
    const std::string bytes = render(t);
    EXPECT_NE(bytes.find("\x1b\x61\x01STRASSE FR\xcd" "A\n"), std::string::npos) << testing::hex(bytes);
}

// The ticket with `more` appended to every text and added to every list.
Ticket with_everywhere(Ticket t, const std::string& more) {
    // Staff and notes are dereferenced, so the ticket passed in must have both set, as add_on
    // does.
    for (auto* s : {&t.station, &t.number, &t.service, &t.time, &*t.staff, &*t.notes}) *s += more;
    for (auto& l : t.lines) {
        l.name += more;
        l.options.push_back(more);
        l.removed.push_back(more);
        l.extra.push_back(more);
        // Assigned rather than appended, because a line may have no note, like the second one of
        // add_on.
        l.notes = more;
    }
    return t;
}

TEST(KitchenTicket, NoTextCarriesAPrinterCommand) {
    // The explicit length of 14 keeps the two NUL bytes inside the string.
    const std::string evil("x\x1b" "E\x01\x1d" "VB\x00\x1bp\x00\x19\xfa" "y", 14);
    const std::string read = read_escpos(render(with_everywhere(add_on(Lang::Es, 32), evil)));
    // Printed lines may wrap differently for the longer text, so only the commands are compared
    // with those of a harmless "xy".
    EXPECT_EQ(commands_of(read), commands_of(read_escpos(render(with_everywhere(add_on(Lang::Es, 32), "xy")))));
    // The reader shows a control byte it does not know in angle brackets, so a `<` would mean that
    // one got through.
    EXPECT_EQ(read.find('<'), std::string::npos) << read;
    EXPECT_NE(read.find("|   SIN x?E?" "?VB?" "?p?" "?" "?y|"), std::string::npos) << read;
}

}  // namespace
}  // namespace tavlo::devices::kitchen
