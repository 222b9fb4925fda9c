/*
 * Checks printer settings and tidies the free text printed on receipts. A printer of the device
 * kind must have an address that names something below /dev/, and receipt text is normalised
 * before its length is measured.
 */
#include "tavlo/core/printer.hpp"

#include <string_view>

#include "tavlo/core/text.hpp"

namespace tavlo::core::printer {

namespace {

constexpr std::size_t kMaxReceiptText = 400;

// Split at line feeds (CR before LF dropped), trailing blanks off every line,
// joined with single line feeds, then trimmed as a whole.
std::string normalise_lines(std::string_view s) {
    std::string joined;
    bool first = true;
    while (!s.empty()) {
        const std::size_t lf = s.find('\n');
        std::string_view line = s.substr(0, lf);
        s = lf == std::string_view::npos ? std::string_view{} : s.substr(lf + 1);
        if (lf != std::string_view::npos && !line.empty() && line.back() == '\r') line.remove_suffix(1);
        const std::string_view t = text::trim(line);
        // Measures from the start of the line to the end of its trimmed text, so indentation
        // survives: "  a b  " keeps 2 + 3 = 5 characters. A blank line keeps none but still gets
        // its line feed.
        const std::size_t keep = t.empty() ? 0 : static_cast<std::size_t>(t.data() - line.data()) + t.size();
        if (!first) joined += '\n';
        first = false;
        joined.append(line.substr(0, keep));
    }
    return std::string(text::trim(joined));
}

}  // namespace

bool is_device_path(std::string_view address) {
    constexpr std::string_view kDev = "/dev/";
    // The bare prefix "/dev/" names no device and is refused.
    if (!address.starts_with(kDev) || address.size() == kDev.size()) return false;
    // Refuses two dots anywhere, since "/dev/../etc" would lead out of the directory.
    if (address.find("..") != std::string_view::npos) return false;
    // Opening stops at a NUL byte, which would open another path than the one checked.
    return address.find('\0') == std::string_view::npos;
}

std::expected<PrinterInput, validation::ValidationErrors> PrinterInput::validate(PrinterInput in) {
    validation::ValidationErrors errors;
    in.name = errors.text("name", in.name, json::max_length_of<&PrinterInput::name>);
    // Remembering the error count shows whether the address already failed as text, so one bad
    // address is not reported twice.
    const std::size_t before = errors.size();
    in.address = errors.text("address", in.address, json::max_length_of<&PrinterInput::address>);
    if (errors.size() == before && in.kind == PrinterKind::device && !is_device_path(in.address)) {
        errors.add("address", "invalid");
    }
    if (in.paper_mm != 58 && in.paper_mm != 80) errors.add("paperMm", "invalid");
    return std::move(errors).finish(std::move(in));
}

std::expected<ReceiptSettings, validation::ValidationErrors> ReceiptSettings::validate(ReceiptSettings in) {
    validation::ValidationErrors errors;
    in.header = normalise_lines(in.header);
    in.footer = normalise_lines(in.footer);
    // Counted after normalising, so dropped trailing blanks and carriage returns do not use up the
    // limit.
    if (text::char_count(in.header) > kMaxReceiptText) errors.add("header", "too_long");
    if (text::char_count(in.footer) > kMaxReceiptText) errors.add("footer", "too_long");
    return std::move(errors).finish(std::move(in));
}

}  // namespace tavlo::core::printer
