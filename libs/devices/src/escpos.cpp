/*
 * Builds a printer command stream by appending to one byte buffer through chainable calls.
 * Commands act on what is appended after them, so the order of calls is the order on paper. Text
 * arrives as UTF-8, is decoded to code points for measuring and wrapping, and is then encoded to
 * one byte per code point. When the document is complete, into_bytes moves the buffer out.
 */
#include "tavlo/devices/escpos.hpp"

#include <utility>
#include <vector>

#include "unicode.hpp"

namespace tavlo::devices::escpos {

namespace uni = tavlo::devices::text::detail;

namespace {

// w minus n, but at least 1.
std::size_t room(std::size_t w, std::size_t n) { return w > n + 1 ? w - n : 1; }

struct Split {
    std::u32string_view indent;
    std::u32string_view body;
};

// The run of U+0020 at the start (other white space does not indent), and the rest.
Split split_indent(std::u32string_view t) {
    std::size_t k = 0;
    while (k < t.size() && t[k] == U' ') ++k;
    // Both parts are views into the caller's text, so the decoded string must outlive the Split.
    return {t.substr(0, k), t.substr(k)};
}

}  // namespace

Doc::Doc(unsigned cols) : cols_(cols) { bytes_ = "\x1b\x40\x1b\x74\x10"; }

Doc& Doc::align(Align a) {
    // The length is spelled out because a plain C string would end before the trailing zero byte.
    bytes_ += a == Align::Center ? std::string_view("\x1b\x61\x01", 3) : std::string_view("\x1b\x61\x00", 3);
    return *this;
}

Doc& Doc::bold(bool on) {
    bytes_ += on ? std::string_view("\x1b\x45\x01", 3) : std::string_view("\x1b\x45\x00", 3);
    return *this;
}

Doc& Doc::size(Size s) {
    switch (s) {
        // Double alone raises scale_ to 2; Tall leaves it at 1, as Normal does.
        case Size::Double: bytes_ += "\x1d\x21\x11"; scale_ = 2; break;
        case Size::Tall: bytes_ += "\x1d\x21\x01"; scale_ = 1; break;
        case Size::Normal: bytes_ += std::string_view("\x1d\x21\x00", 3); scale_ = 1; break;
    }
    return *this;
}

Doc& Doc::feed(std::uint8_t lines) {
    bytes_ += "\x1b\x64";
    bytes_.push_back(static_cast<char>(lines));
    return *this;
}

Doc& Doc::cut() {
    bytes_ += std::string_view("\x1d\x56\x42\x00", 4);
    return *this;
}

// Appended as is: encode would turn control bytes into '?'.
Doc& Doc::raw(std::string_view bytes) {
    bytes_ += bytes;
    return *this;
}

Doc& Doc::line(std::string_view utf8) {
    const std::u32string t = uni::decode(utf8);
    // wrap returns no lines for empty text, so the blank line has to be made here.
    if (t.empty()) {
        bytes_.push_back('\n');
        return *this;
    }
    const auto [indent, body] = split_indent(t);
    const std::string prefix = uni::encode(indent);
    // Wrapped lines repeat the indent and share what is left of the width: 32 columns with an
    // indent of 3 wrap the body at 29.
    for (const auto& l : uni::wrap(body, room(width(), indent.size()))) {
        bytes_ += prefix;
        bytes_ += uni::encode(l);
        bytes_.push_back('\n');
    }
    return *this;
}

Doc& Doc::pair(std::string_view left_utf8, std::string_view right_utf8) {
    const std::u32string left = uni::decode(left_utf8);
    const std::u32string right = uni::decode(right_utf8);
    const std::size_t w = width();
    const auto [indent, body] = split_indent(left);

    std::vector<std::u32string> lines;
    for (auto& l : uni::wrap(body, room(w, indent.size()))) lines.push_back(std::u32string(indent) + l);
    std::u32string last;
    // An empty left side wraps to no lines at all; last then stays empty.
    if (!lines.empty()) {
        last = std::move(lines.back());
        lines.pop_back();
    }
    // The right text shares a row with the last left line if one space fits between them. At width
    // 32, 20 and 11 characters fit exactly (20 + 1 + 11); with 12 on the right, the left line gets
    // a row of its own.
    if (last.size() + 1 + right.size() > w) lines.push_back(std::exchange(last, {}));

    for (const auto& l : lines) {
        bytes_ += uni::encode(l);
        bytes_.push_back('\n');
    }
    const std::size_t used = last.size() + right.size();
    bytes_ += uni::encode(last);
    // The padding pushes the right text to the edge, and is still one space when the right text
    // alone fills or exceeds the width.
    bytes_.append(w > used + 1 ? w - used : 1, ' ');
    bytes_ += uni::encode(right);
    bytes_.push_back('\n');
    return *this;
}

Doc& Doc::rule(char32_t c) {
    bytes_ += uni::encode(std::u32string(width(), c));
    bytes_.push_back('\n');
    return *this;
}

// Callable on an rvalue only, hence std::move(doc) at the call sites. The Doc is left without its
// opening commands, so it can't be reused.
std::string Doc::into_bytes() && { return std::exchange(bytes_, {}); }

}  // namespace tavlo::devices::escpos
