#pragma once

// A generic two-column report: the caller passes finished texts, so the layout
// knows nothing of shifts, money or language.

#include <string>
#include <vector>

namespace tavlo::devices::report {

struct Row {
    std::string left;   // label
    std::string right;  // value, at the right edge
};

struct Section {
    std::string title;
    std::vector<Row> rows;  // a section without rows is left out
};

struct Report {
    std::string title;
    std::vector<std::string> header;  // centred under the title
    std::vector<Section> sections;
    std::vector<Row> totals;  // bold, after a double rule
    unsigned cols = 32;
};

// The report's ESC/POS bytes.
std::string render(const Report& r);

}  // namespace tavlo::devices::report
