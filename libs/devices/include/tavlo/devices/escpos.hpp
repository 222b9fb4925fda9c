#pragma once

// One printed document as the ESC/POS bytes of a 58 or 80 mm receipt printer.
//
// Layout is done here, not by the printer: text is wrapped, indented and
// right-aligned in software at the document's width, which is the column count
// divided by the horizontal character scale. Alignment and emphasis are only
// printer modes and leave that arithmetic alone.

#include <cstdint>
#include <string>
#include <string_view>

namespace tavlo::devices::escpos {

enum class Align { Left, Center };

// Double is twice as wide and tall (half the columns); Tall is twice as tall only.
enum class Size { Normal, Tall, Double };

class Doc {
public:
    // Initialises the printer and selects code page 1252. `cols` is the number
    // of characters of a line at normal width: 48 from 59 mm paper up, else 32.
    explicit Doc(unsigned cols);

    Doc& align(Align a);
    Doc& bold(bool on);
    Doc& size(Size s);
    Doc& feed(std::uint8_t lines);
    // Feeds to the cutter, then cuts partially.
    Doc& cut();
    // Appends bytes unchanged: the only way to write anything but encoded text.
    Doc& raw(std::string_view bytes);

    // The text wrapped at the width; its leading spaces indent every wrapped
    // line. An empty text gives an empty line, one of spaces only nothing.
    Doc& line(std::string_view text);
    // The left text wrapped as by line, the right text at the right edge of its
    // last line, or alone on the next line when they do not fit together. The
    // right text is never wrapped.
    Doc& pair(std::string_view left, std::string_view right);
    // The character across the width.
    Doc& rule(char32_t c);

    // Characters of a line at the current size.
    unsigned width() const { return cols_ / scale_; }

    // The document's bytes; the Doc is left empty.
    std::string into_bytes() &&;

private:
    std::string bytes_;
    unsigned cols_;
    unsigned scale_ = 1;
};

}  // namespace tavlo::devices::escpos
