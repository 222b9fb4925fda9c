/*
 * Checks three kinds of printer output: the closing report, the printer test page and the drawer
 * pulse. The report and the page are rendered at 32 and 48 columns, read back with read_escpos and
 * compared with golden texts, in which printed lines stand between bars and commands are bare
 * words. Further tests cover what the report leaves out when it is empty and how the page treats
 * control characters in a printer's name. Where the exact encoding matters, the raw bytes are
 * compared, partly as hex text.
 */
#include "tavlo/devices/report.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "escpos_reader.hpp"
#include "tavlo/devices/drawer.hpp"
#include "tavlo/devices/test_page.hpp"

namespace tavlo::devices {
namespace {

using testing::hex;
using testing::read_escpos;
using text::Lang;

report::Report closing(unsigned cols) {
    report::Report r;
    r.title = "CORTE Z #12";
    r.header = {"Taquer\xc3\xad" "a El G\xc3\xbc" "ero", "07/03/2025 09:00 - 07/03/2025 23:10", "Abri\xc3\xb3: Ana"};
    // Rows are pairs of finished texts: amounts arrive already formatted, and the indent of "
    // Propinas" is part of its label. "Por hora" has no rows, so neither its title nor its rule
    // appears in the golden texts.
    r.sections = {
        {"Ventas", {{"\xc3\x93rdenes", "42"}, {"Venta bruta", "$12,345.00"}, {"Descuentos", "-$120.00"}}},
        {"Por hora", {}},
        {"Formas de pago", {{"Efectivo (30)", "$8,000.00"}, {"  Propinas", "$300.00"}}},
        {"Por producto", {{"3 \xc3\x97 Hamburguesa doble con queso y tocino ahumado", "$750.00"}}},
    };
    r.totals = {{"Sobrante / faltante", "-$5.00"}};
    r.cols = cols;
    return r;
}

TEST(ReportGolden, ClosingOnEachPaper) {
    struct Case {
        unsigned cols;
        const char* expected;
    };
    // The widths bring out different breaks. The period in the header has 35 characters, so it
    // wraps at 32 and fits at 48. The long product name fills exactly 48 columns, which leaves no
    // room for its amount: that goes on a line of its own, at the right. At 32 the name breaks
    // after "queso" and the amount shares the second line. Columns count characters, not bytes, as
    // the two-byte "×" shows.
    const std::vector<Case> cases = {
        {32, R"(init
codepage 16
align center
bold on
size double
|CORTE Z #12|
size normal
bold off
|Taquería El Güero|
|07/03/2025 09:00 - 07/03/2025|
|23:10|
|Abrió: Ana|
align left
|--------------------------------|
bold on
|Ventas|
bold off
|Órdenes                       42|
|Venta bruta           $12,345.00|
|Descuentos              -$120.00|
|--------------------------------|
bold on
|Formas de pago|
bold off
|Efectivo (30)          $8,000.00|
|  Propinas               $300.00|
|--------------------------------|
bold on
|Por producto|
bold off
|3 × Hamburguesa doble con queso|
|y tocino ahumado         $750.00|
|================================|
bold on
|Sobrante / faltante       -$5.00|
bold off
feed 4
cut
)"},
        {48, R"(init
codepage 16
align center
bold on
size double
|CORTE Z #12|
size normal
bold off
|Taquería El Güero|
|07/03/2025 09:00 - 07/03/2025 23:10|
|Abrió: Ana|
align left
|------------------------------------------------|
bold on
|Ventas|
bold off
|Órdenes                                       42|
|Venta bruta                           $12,345.00|
|Descuentos                              -$120.00|
|------------------------------------------------|
bold on
|Formas de pago|
bold off
|Efectivo (30)                          $8,000.00|
|  Propinas                               $300.00|
|------------------------------------------------|
bold on
|Por producto|
bold off
|3 × Hamburguesa doble con queso y tocino ahumado|
|                                         $750.00|
|================================================|
bold on
|Sobrante / faltante                       -$5.00|
bold off
feed 4
cut
)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.cols);
        EXPECT_EQ(read_escpos(report::render(closing(c.cols))), c.expected);
    }
}

TEST(Report, WithoutRowsOrTotalsOnlyTheTitleAndHeaderPrint) {
    report::Report r = closing(32);
    // The section titles stay in place; without rows they must not print, nor may their rules.
    for (auto& s : r.sections) s.rows.clear();
    // Without totals the "=" rule that comes before them goes too.
    r.totals.clear();
    EXPECT_EQ(read_escpos(report::render(r)), R"(init
codepage 16
align center
bold on
size double
|CORTE Z #12|
size normal
bold off
|Taquería El Güero|
|07/03/2025 09:00 - 07/03/2025|
|23:10|
|Abrió: Ana|
align left
feed 4
cut
)");
}

TEST(TestPageGolden, EachLanguageOnEachPaper) {
    struct Case {
        const char* name;
        const char* printer;
        unsigned cols;
        Lang lang;
        const char* expected;
    };
    // "Si los números se cortan o pasan" has exactly 32 characters and the first Spanish line at
    // 48 exactly 48, so a line that just fills the paper must not wrap early. The printer's name
    // prints as given in both languages.
    const std::vector<Case> cases = {
        {"Spanish58mm", "Caja", 32, Lang::Es, R"(init
codepage 16
align center
size double
|tavlo|
size normal
|Caja|
|Impresora lista|
align left
|--------------------------------|
|áéíóú ñ ¿? ¡! €|
|01234567890123456789012345678901|
|Si los números se cortan o pasan|
|a otro renglón, cambia el ancho|
|de papel en Ajustes >|
|Impresoras.|
feed 3
cut
)"},
        {"English58mm", "Caja", 32, Lang::En, R"(init
codepage 16
align center
size double
|tavlo|
size normal
|Caja|
|Printer ready|
align left
|--------------------------------|
|áéíóú ñ ¿? ¡! €|
|01234567890123456789012345678901|
|If the numbers are cut off or|
|wrap to a second line, change|
|the paper width in Settings >|
|Printers.|
feed 3
cut
)"},
        {"Spanish80mm", "Cocina", 48, Lang::Es, R"(init
codepage 16
align center
size double
|tavlo|
size normal
|Cocina|
|Impresora lista|
align left
|------------------------------------------------|
|áéíóú ñ ¿? ¡! €|
|012345678901234567890123456789012345678901234567|
|Si los números se cortan o pasan a otro renglón,|
|cambia el ancho de papel en Ajustes >|
|Impresoras.|
feed 3
cut
)"},
        {"English80mm", "Cocina", 48, Lang::En, R"(init
codepage 16
align center
size double
|tavlo|
size normal
|Cocina|
|Printer ready|
align left
|------------------------------------------------|
|áéíóú ñ ¿? ¡! €|
|012345678901234567890123456789012345678901234567|
|If the numbers are cut off or wrap to a second|
|line, change the paper width in Settings >|
|Printers.|
feed 3
cut
)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(read_escpos(test_page(c.printer, c.cols, c.lang)), c.expected);
    }
}

TEST(TestPage, RulerFillsTheColumnsAndThePageEndsWithAShortFeed) {
    for (unsigned cols : {32u, 48u}) {
        const std::string bytes = test_page("Caja", cols, Lang::Es);
        std::string ruler;
        while (ruler.size() < cols) ruler += "0123456789";
        // The loop overshoots to a multiple of ten, 40 or 50, and this cuts it back: the ruler
        // ends in 1 at 32 columns and in 7 at 48.
        ruler.resize(cols);
        // The newlines on both sides make sure that the ruler is a whole line, neither longer nor
        // wrapped.
        EXPECT_NE(bytes.find("\n" + ruler + "\n"), std::string::npos) << cols;
        // Feed 3, where receipts and reports feed 4, then the cut. The length of 7 keeps the final
        // zero byte.
        EXPECT_TRUE(bytes.ends_with(std::string("\x1b\x64\x03\x1d\x56\x42\x00", 7))) << hex(bytes);
        // The sample line "áéíóú ñ ¿? ¡! €" between its newlines, one byte for each character as
        // in Windows-1252, where the euro sign is 80.
        EXPECT_NE(hex(bytes).find("0A E1 E9 ED F3 FA 20 F1 20 BF 3F 20 A1 21 20 80 0A"), std::string::npos);
    }
}

TEST(TestPage, PrinterNameIsText) {
    // ESC d would start a feed command. The literal is split because "d" is a hex digit and would
    // join the escape before it.
    const std::string read = read_escpos(test_page("Caja\x1b" "d\x7f", 32, Lang::En));
    // ESC and DEL each become a question mark, while the "d" stays as a letter.
    EXPECT_NE(read.find("|Caja?d?|"), std::string::npos) << read;
    EXPECT_EQ(read.find('<'), std::string::npos) << read;
}

// No initialisation, code page, feed or cut goes with it: these are the same five bytes that a
// receipt adds after its cut.
TEST(DrawerKick, IsThePulseAlone) { EXPECT_EQ(hex(drawer_kick()), "1B 70 00 19 FA"); }

}  // namespace
}  // namespace tavlo::devices
