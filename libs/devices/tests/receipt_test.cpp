/*
 * Checks the receipt renderer by building Receipt values, rendering them to printer bytes and
 * reading those bytes back with read_escpos. The text that comes back holds each printed line
 * between bars and the printer commands as bare words, which is also the form of the golden texts.
 * Most of the narrower tests start from a minimal receipt, change a few fields and look at its
 * printed lines through two small helpers; the drawer test compares the raw bytes instead. Two
 * fuller receipts, an open bill and a paid copy, feed the golden cases. All amounts are set by
 * hand in cents.
 */
#include "tavlo/devices/receipt.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "escpos_reader.hpp"

namespace tavlo::devices::receipt {
namespace {

using testing::commands_of;
using testing::read_escpos;
using text::Lang;
using text::MoneyFormat;

// An open dine-in order: taxes on top, a line and an order discount, a cash
// payment with change and a card payment with a tip, a balance still due.
Receipt open_bill(Lang lang, unsigned cols) {
    Receipt r;
    r.money = MoneyFormat::for_currency("MXN", 2);
    // A hex escape takes in every hex digit that follows it, so the literal is split before the
    // "a" and the "e", which would otherwise become part of the escape. The other split literals
    // in these receipts follow the same rule.
    r.title = "Taquer\xc3\xad" "a El G\xc3\xbc" "ero";
    r.header = {"Av. Ju\xc3\xa1rez 10, Centro", "RFC GUE010101AAA"};
    r.footer = {"\xc2\xa1Gracias por su visita!", "WiFi: guero2024"};
    r.number = "12";
    r.time = "07/03/2025 21:40";
    r.service = lang.service("dine_in", "5", 4);
    r.served_by = "Caja 1";
    // Name, modifiers, quantity, amount and discount. The amount covers the whole quantity: the 3
    // tacos print as $135.00, not as a price for each. The discount of 900 is not taken off the
    // 9000 but printed on a line of its own below it.
    r.lines = {
        {"Tacos al pastor", {"Con todo", "SIN cebolla", "EXTRA pi\xc3\xb1" "a"}, 3, 13500, 0},
        {"Agua de horchata grande con hielo", {}, 2, 9000, 900},
        {"Quesadilla", {}, 1, 6000, 0},
    };
    r.discount_reason = "Cliente frecuente";
    // The figures agree with each other: 13500 + 9000 + 6000 = 28500 before any discount. Less the
    // line's 900 and the order's 1000 that leaves 26600, of which 16% is 4256, and 26600 + 4256 =
    // 30856.
    r.subtotal_cents = 28500;
    r.discount_cents = 1000;
    r.taxes = {{"IVA", 1600, 4256}};
    r.total_cents = 30856;
    // Cash or not, amount, tip, tendered, change, refunded. The cash payment covers 10000 out of
    // 20000 handed over, so 10000 goes back; zero values print no line.
    r.payments = {{true, 10000, 0, 20000, 10000, 0}, {false, 15000, 2000, 0, 0, 0}};
    // 30856 - 10000 - 15000 = 5856: the card's tip of 2000 does not count towards the bill.
    r.due_cents = 5856;
    r.cols = cols;
    r.lang = lang;
    return r;
}

// A copy of a paid takeout order with tax included in the prices, a refund,
// and the drawer to open after the cut.
Receipt paid_copy(Lang lang, unsigned cols) {
    Receipt r;
    r.money = MoneyFormat::for_currency("EUR", 2);
    r.title = "Caf\xc3\xa9 Tavlo";
    r.header = {"Calle Mayor 1, Madrid"};
    r.footer = {"\xc2\xa1Hasta pronto!"};
    r.number = "A-0042";
    r.time = "08/03/2025 13:05";
    // Without a table or a guest count the service text is just "Para llevar" or "Takeout".
    r.service = lang.service("takeout", std::nullopt, std::nullopt);
    r.customer = {"Cliente 7 \xc2\xb7 555 1234", "Calle Sol 3, 2\xc2\xba" "B"};
    r.lines = {
        {"Caf\xc3\xa9 con leche", {"Leche de avena"}, 2, 560, 0},
        {"Tostada con tomate", {}, 1, 350, 0},
    };
    // 560 + 350 = 910, and the total is the same 910 because the tax is already in it: 910 - 910 /
    // 1.10 is about 83. With no discount on it, this receipt prints no subtotal.
    r.subtotal_cents = 910;
    r.taxes = {{"IVA", 1000, 83}};
    r.total_cents = 910;
    // A card payment never shows tendered or change, whatever they hold.
    r.payments = {{false, 500, 0, 600, 100, 0}, {true, 410, 50, 1000, 540, 200}};
    r.cols = cols;
    r.lang = lang;
    r.tax_inclusive = true;
    r.copy = true;
    r.open_drawer = true;
    return r;
}

// The printed lines of a read document, without their bars.
std::vector<std::string> printed(const std::string& read) {
    // Goes from newline to newline and keeps the lines that begin with a bar, so commands such as
    // "bold on" drop out. Every line has to end in a newline, the last one too, for the scan to
    // reach the end of the text.
    std::vector<std::string> out;
    std::size_t start = 0;
    while (start < read.size()) {
        const std::size_t end = read.find('\n', start);
        // The length leaves out both bars: for "|Taco|" start is 0 and the newline is at 6, so 6 -
        // 0 - 2 = 4 characters from position 1 give "Taco".
        if (read[start] == '|') out.push_back(read.substr(start + 1, end - start - 2));
        start = end + 1;
    }
    return out;
}

// A line's label: its text up to the gap before the right-hand value.
std::string label(const std::string& line) {
    // The search starts at the first character that is not a space, so an indent is not taken for
    // the gap: "  Descuento" followed by its value keeps its two leading spaces. Without a gap
    // find gives npos and the whole line comes back.
    const std::size_t gap = line.find("  ", line.find_first_not_of(' '));
    return line.substr(0, gap);
}

// A bare receipt: one line, no header, footer, customer or payments.
Receipt bare() {
    Receipt r;
    r.money = MoneyFormat::for_currency("USD", 2);
    r.title = "Tavlo";
    r.number = "1";
    r.time = "01/01/2025 12:00";
    r.service = "Takeout";
    r.lines = {{"Taco", {}, 1, 1000, 0}};
    r.subtotal_cents = 1000;
    r.taxes = {{"IVA", 1600, 160}};
    // 1000 plus 160 of tax. The amount due, the copy flag and the columns keep their defaults, and
    // the tests below count on a width of 32.
    r.total_cents = 1160;
    r.lang = Lang::Es;
    return r;
}

TEST(Receipt, MarksABillAndACopy) {
    struct Case {
        std::int64_t due;
        bool copy;
        Lang lang;
        std::vector<std::string> marker;
    };
    // A negative amount due counts as nothing due: it brings neither a marker nor a line of its
    // own.
    const std::vector<Case> cases = {
        {500, false, Lang::Es, {"CUENTA"}},
        {500, true, Lang::Es, {"CUENTA"}},  // an amount due always makes it a bill
        {0, true, Lang::Es, {"COPIA"}},
        {0, false, Lang::Es, {}},
        {500, false, Lang::En, {"BILL"}},
        {0, true, Lang::En, {"COPY"}},
        {-100, false, Lang::En, {}},
    };
    for (const auto& c : cases) {
        Receipt r = bare();
        r.due_cents = c.due;
        r.copy = c.copy;
        r.lang = c.lang;
        const auto lines = printed(read_escpos(render(r)));
        // Between the title and the first rule.
        const std::vector<std::string> marker(lines.begin() + 1, lines.begin() + static_cast<long>(c.marker.size()) + 1);
        EXPECT_EQ(marker, c.marker) << c.due << " " << c.copy;
        // The title takes one line, so the rule has to come right after the expected marker, or
        // right after the title when none is expected. This catches a marker that should not be
        // there, which comparing an empty range above cannot.
        EXPECT_EQ(lines.at(1 + c.marker.size()), std::string(32, '-'));
        // With no footer, an amount due is the last printed line. Comparing for equality also
        // checks that the line is absent at 0 and at -100.
        const bool due_line = label(lines.back()) == (c.lang == Lang::Es ? "Por pagar" : "Due");
        EXPECT_EQ(due_line, c.due > 0) << c.due;
    }
}

TEST(Receipt, TaxesBeforeTheTotalOrIncludedAfterIt) {
    struct Case {
        bool inclusive;
        std::int64_t order_discount;
        std::int64_t line_discount;
        std::vector<std::string> labels;  // after the rule that closes the lines
    };
    // With the tax on top the subtotal is there in each case; with the tax included it appears
    // only beside a discount on a line or on the order. A line discount prints under its line,
    // above the rule, so it adds no label of its own here. An order discount of -5 is treated as
    // none.
    const std::vector<Case> cases = {
        {false, 0, 0, {"Subtotal", "IVA 16%", "TOTAL"}},
        {false, 100, 0, {"Subtotal", "Descuento (Promo)", "IVA 16%", "TOTAL"}},
        {false, 0, 100, {"Subtotal", "IVA 16%", "TOTAL"}},
        {true, 0, 0, {"TOTAL", "IVA 16% incluido"}},
        {true, 0, 100, {"Subtotal", "TOTAL", "IVA 16% incluido"}},
        {true, 100, 0, {"Subtotal", "Descuento (Promo)", "TOTAL", "IVA 16% incluido"}},
        {true, -5, 0, {"TOTAL", "IVA 16% incluido"}},
    };
    for (const auto& c : cases) {
        Receipt r = bare();
        r.tax_inclusive = c.inclusive;
        // Only labels are compared, so the subtotal, tax and total stay as they were and do not
        // follow the discounts.
        r.discount_cents = c.order_discount;
        r.discount_reason = "Promo";
        r.lines[0].discount_cents = c.line_discount;
        const auto lines = printed(read_escpos(render(r)));
        std::vector<std::string> labels;
        // Walks up from the last line to the nearest rule. A bare receipt has no payments or
        // footer, so that is the rule that closes the lines, and only the totals stand below it.
        // Inserting at the front puts them back in printed order.
        for (auto it = lines.rbegin(); it != lines.rend() && *it != std::string(32, '-'); ++it) {
            labels.insert(labels.begin(), label(*it));
        }
        EXPECT_EQ(labels, c.labels) << c.inclusive << " " << c.order_discount << " " << c.line_discount;
    }
}

TEST(Receipt, DiscountsPrintNegativeAndTheReasonIsOptional) {
    Receipt r = bare();
    r.discount_cents = 250;
    r.lines[0].discount_cents = 100;
    const auto lines = printed(read_escpos(render(r)));
    // The line discount is indented under its item: 11 + 15 + 6 characters fill the 32 columns.
    // The order discount starts at the margin, 9 + 17 + 6, and has no brackets after it since no
    // reason is set.
    EXPECT_NE(std::find(lines.begin(), lines.end(), "  Descuento" + std::string(15, ' ') + "-$1.00"), lines.end());
    EXPECT_NE(std::find(lines.begin(), lines.end(), "Descuento" + std::string(17, ' ') + "-$2.50"), lines.end());
}

TEST(Receipt, TheDrawerPulseFollowsTheCutOnlyWhenAsked) {
    Receipt r = bare();
    const std::string plain = render(r);
    // Feed 4, then cut. The explicit length of 7 keeps the closing zero byte, where a plain C
    // string would end.
    EXPECT_TRUE(plain.ends_with(std::string("\x1b\x64\x04\x1d\x56\x42\x00", 7))) << testing::hex(plain);
    r.open_drawer = true;
    const std::string with_pulse = render(r);
    // Comparing the whole output shows that the flag changes nothing before the cut and adds only
    // these five bytes, read back in the golden texts as "pulse 0 25 250".
    EXPECT_EQ(with_pulse, plain + std::string("\x1b\x70\x00\x19\xfa", 5));
    EXPECT_TRUE(plain.starts_with(std::string("\x1b\x40\x1b\x74\x10", 5)));
}

TEST(Receipt, NoTextCarriesAPrinterCommand) {
    // ESC E 1 (bold), GS V B 0 (cut), ESC p (drawer), ESC @ and C1 CSI in every text.
    const std::string evil = std::string("x\x1b" "E\x01\x1d" "VB\x00\x1bp\x00\x19\xfa\x1b@\xc2\x9b" "y", 18);
    // The open bill sets served_by and discount_reason, which are dereferenced below; a bare
    // receipt leaves the reason unset.
    Receipt clean = open_bill(Lang::Es, 32);
    Receipt dirty = clean;
    dirty.title += evil;
    dirty.header.push_back(evil);
    dirty.footer.push_back(evil);
    dirty.number += evil;
    dirty.time += evil;
    dirty.service += evil;
    dirty.customer.push_back(evil);
    *dirty.served_by += evil;
    for (auto& l : dirty.lines) {
        l.name += evil;
        l.mods.push_back(evil);
    }
    *dirty.discount_reason += evil;
    dirty.taxes[0].name += evil;
    const std::string read = read_escpos(render(dirty));
    // The added texts bring more printed lines, but the commands and their order must stay those
    // of the clean receipt.
    EXPECT_EQ(commands_of(read), commands_of(read_escpos(render(clean))));
    // No text put into this receipt contains a "<", so one found here could not have come from the
    // data.
    EXPECT_EQ(read.find('<'), std::string::npos) << read;
    EXPECT_NE(read.find("|x?E?" "?VB?" "?p?" "?" "?" "?@?y|"), std::string::npos) << read;
}

// Rates are in hundredths of a percent. 1600 is 16 with nothing over, so it has no decimals; 825
// is 8 with 25 over. A remainder takes two digits, so 50 gives "0.50%" and 5 gives "0.05%".
TEST(Receipt, RateText) {
    EXPECT_EQ(rate_text(1600), "16%");
    EXPECT_EQ(rate_text(825), "8.25%");
    EXPECT_EQ(rate_text(50), "0.50%");
    EXPECT_EQ(rate_text(5), "0.05%");
    EXPECT_EQ(rate_text(0), "0%");
    EXPECT_EQ(rate_text(10000), "100%");
}

TEST(ReceiptGolden, EachReceiptInEachLanguageAndPaper) {
    struct Case {
        const char* name;
        Receipt (*receipt)(Lang, unsigned);
        Lang lang;
        unsigned cols;
        const char* expected;
    };
    // Double size halves the columns: the 17 characters of "Taquería El Güero" wrap at 32 / 2 = 16
    // but fit in 48 / 2 = 24. A long item name breaks between words and has its amount on the last
    // piece. The language changes only the renderer's own labels and the service text; names,
    // modifiers and footers print as given.
    const std::vector<Case> cases = {
        {"OpenBillSpanish58mm", open_bill, Lang::Es, 32, R"(init
codepage 16
align center
bold on
size double
|Taquería El|
|Güero|
size normal
bold off
|Av. Juárez 10, Centro|
|RFC GUE010101AAA|
bold on
|CUENTA|
bold off
align left
|--------------------------------|
|Orden #12    Mesa 5 · 4 personas|
|07/03/2025 21:40|
|Atendió: Caja 1|
|--------------------------------|
|3 Tacos al pastor        $135.00|
|  Con todo|
|  SIN cebolla|
|  EXTRA piña|
|2 Agua de horchata grande con|
|hielo                     $90.00|
|  Descuento               -$9.00|
|1 Quesadilla              $60.00|
|--------------------------------|
|Subtotal                 $285.00|
|Descuento (Cliente frecuente)|
|                         -$10.00|
|IVA 16%                   $42.56|
bold on
size tall
|TOTAL                    $308.56|
size normal
bold off
|--------------------------------|
|Efectivo                 $100.00|
|  Recibido               $200.00|
|  Cambio                 $100.00|
|Tarjeta                  $150.00|
|  Propina                 $20.00|
bold on
|Por pagar                 $58.56|
bold off
|--------------------------------|
align center
|¡Gracias por su visita!|
|WiFi: guero2024|
align left
feed 4
cut
)"},
        {"OpenBillEnglish80mm", open_bill, Lang::En, 48, R"(init
codepage 16
align center
bold on
size double
|Taquería El Güero|
size normal
bold off
|Av. Juárez 10, Centro|
|RFC GUE010101AAA|
bold on
|BILL|
bold off
align left
|------------------------------------------------|
|Order #12                     Table 5 · 4 guests|
|07/03/2025 21:40|
|Served by: Caja 1|
|------------------------------------------------|
|3 Tacos al pastor                        $135.00|
|  Con todo|
|  SIN cebolla|
|  EXTRA piña|
|2 Agua de horchata grande con hielo       $90.00|
|  Discount                                -$9.00|
|1 Quesadilla                              $60.00|
|------------------------------------------------|
|Subtotal                                 $285.00|
|Discount (Cliente frecuente)             -$10.00|
|IVA 16%                                   $42.56|
bold on
size tall
|TOTAL                                    $308.56|
size normal
bold off
|------------------------------------------------|
|Cash                                     $100.00|
|  Tendered                               $200.00|
|  Change                                 $100.00|
|Card                                     $150.00|
|  Tip                                     $20.00|
bold on
|Due                                       $58.56|
bold off
|------------------------------------------------|
align center
|¡Gracias por su visita!|
|WiFi: guero2024|
align left
feed 4
cut
)"},
        {"PaidCopySpanish80mm", paid_copy, Lang::Es, 48, R"(init
codepage 16
align center
bold on
size double
|Café Tavlo|
size normal
bold off
|Calle Mayor 1, Madrid|
bold on
|COPIA|
bold off
align left
|------------------------------------------------|
|Orden #A-0042                        Para llevar|
|08/03/2025 13:05|
|Cliente 7 · 555 1234|
|Calle Sol 3, 2ºB|
|------------------------------------------------|
|2 Café con leche                           €5,60|
|  Leche de avena|
|1 Tostada con tomate                       €3,50|
|------------------------------------------------|
bold on
size tall
|TOTAL                                      €9,10|
size normal
bold off
|IVA 10% incluido                           €0,83|
|------------------------------------------------|
|Tarjeta                                    €5,00|
|Efectivo                                   €4,10|
|  Propina                                  €0,50|
|  Recibido                                €10,00|
|  Cambio                                   €5,40|
|  Reembolsado                             -€2,00|
|------------------------------------------------|
align center
|¡Hasta pronto!|
align left
feed 4
cut
pulse 0 25 250
)"},
        {"PaidCopyEnglish58mm", paid_copy, Lang::En, 32, R"(init
codepage 16
align center
bold on
size double
|Café Tavlo|
size normal
bold off
|Calle Mayor 1, Madrid|
bold on
|COPY|
bold off
align left
|--------------------------------|
|Order #A-0042            Takeout|
|08/03/2025 13:05|
|Cliente 7 · 555 1234|
|Calle Sol 3, 2ºB|
|--------------------------------|
|2 Café con leche           €5,60|
|  Leche de avena|
|1 Tostada con tomate       €3,50|
|--------------------------------|
bold on
size tall
|TOTAL                      €9,10|
size normal
bold off
|IVA 10% included           €0,83|
|--------------------------------|
|Card                       €5,00|
|Cash                       €4,10|
|  Tip                      €0,50|
|  Tendered                €10,00|
|  Change                   €5,40|
|  Refunded                -€2,00|
|--------------------------------|
align center
|¡Hasta pronto!|
align left
feed 4
cut
pulse 0 25 250
)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The builder is called with the case's own language and width, and the text is compared
        // in full, so a change in spacing, line order or commands fails the case.
        EXPECT_EQ(read_escpos(render(c.receipt(c.lang, c.cols))), c.expected);
    }
}

}  // namespace
}  // namespace tavlo::devices::receipt
