/*
 * Converts text between UTF-8, code points, printer bytes and ICU strings, and wraps it to a
 * column width. Input passes through decode first, so the later steps work on valid code points
 * even when the bytes were ill-formed. Widths are counted in code points, which matches the
 * printed bytes because encode emits exactly one per code point.
 */
#include "tavlo/devices/text.hpp"

#include <unicode/locid.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>

#include <utility>

#include "unicode.hpp"

namespace tavlo::devices::text {
namespace detail {

std::u32string decode(std::string_view s) {
    std::u32string out;
    out.reserve(s.size());
    std::size_t i = 0;
    while (i < s.size()) {
        const auto b = static_cast<unsigned char>(s[i]);
        // n stays 0 for bytes that can't start a sequence: stray continuation bytes, 0xc0, 0xc1
        // and anything above 0xf4.
        std::size_t n = 0;
        char32_t c = 0;
        char32_t min = 0;
        if (b < 0x80) {
            out.push_back(b);
            ++i;
            continue;
        }
        if (b >= 0xc2 && b <= 0xdf) {
            n = 2, c = b & 0x1f, min = 0x80;
        } else if (b >= 0xe0 && b <= 0xef) {
            n = 3, c = b & 0x0f, min = 0x800;
        } else if (b >= 0xf0 && b <= 0xf4) {
            n = 4, c = b & 0x07, min = 0x10000;
        }
        // A sequence cut off by the end of the text fails here, before any byte past the end is
        // read.
        bool ok = n != 0 && i + n <= s.size();
        for (std::size_t k = 1; ok && k < n; ++k) {
            const auto cb = static_cast<unsigned char>(s[i + k]);
            ok = (cb & 0xc0) == 0x80;
            // Each continuation byte adds six bits: e2 82 ac goes 0x2, 0x82, 0x20ac, the euro
            // sign.
            c = (c << 6) | (cb & 0x3f);
        }
        // min rejects overlong forms, such as e0 80 80 for zero. Surrogates and values above
        // U+10FFFF are refused as well.
        if (ok && c >= min && c <= 0x10ffff && !(c >= 0xd800 && c <= 0xdfff)) {
            out.push_back(c);
            i += n;
        } else {
            out.push_back(U'\uFFFD');
            // Moves on by one byte, not n, so that a valid character right after a broken sequence
            // survives: e2 82 41 gives two U+FFFD and then 'A'.
            ++i;
        }
    }
    return out;
}

// Doesn't validate: it relies on code points that came from decode, which lets no surrogate or
// out-of-range value through.
std::string to_utf8(std::u32string_view text) {
    std::string out;
    out.reserve(text.size());
    for (char32_t c : text) {
        if (c < 0x80) {
            out.push_back(static_cast<char>(c));
        } else if (c < 0x800) {
            out.push_back(static_cast<char>(0xc0 | (c >> 6)));
            out.push_back(static_cast<char>(0x80 | (c & 0x3f)));
        } else if (c < 0x10000) {
            out.push_back(static_cast<char>(0xe0 | (c >> 12)));
            out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3f)));
            out.push_back(static_cast<char>(0x80 | (c & 0x3f)));
        } else {
            out.push_back(static_cast<char>(0xf0 | (c >> 18)));
            out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3f)));
            out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3f)));
            out.push_back(static_cast<char>(0x80 | (c & 0x3f)));
        }
    }
    return out;
}

// Follows the Unicode White_Space property, so a no-break space separates words in wrap too.
bool is_white_space(char32_t c) { return u_isUWhiteSpace(static_cast<UChar32>(c)); }

namespace {

// One byte of code page 1252 for c, or '?'.
char cp1252(char32_t c) {
    // DEL is a control character too: only the printable ASCII range passes.
    if ((c >= 0x20 && c < 0x7f) || (c >= 0xa0 && c <= 0xff)) return static_cast<char>(c);
    // Code points that 1252 places in 0x80 to 0x9f, where the byte differs from the code point.
    // Whatever isn't listed, control characters included, becomes '?', so text can't inject
    // printer commands.
    switch (c) {
        case U'\u2013': return '\x96';
        case U'\u2014': return '\x97';
        case U'\u2018': return '\x91';
        case U'\u2019': return '\x92';
        case U'\u201C': return '\x93';
        case U'\u201D': return '\x94';
        case U'\u2022': return '\x95';
        case U'\u2026': return '\x85';
        case U'\u20AC': return '\x80';
        default: return '?';
    }
}

}  // namespace

std::string encode(std::u32string_view text) {
    std::string out;
    out.reserve(text.size());
    for (char32_t c : text) out.push_back(cp1252(c));
    return out;
}

// Greedy wrap that collapses runs of white space to one space. Empty or blank text gives no lines,
// so callers that want a blank line must add it themselves.
std::vector<std::u32string> wrap(std::u32string_view text, std::size_t width) {
    // A width of 0 would make the splitting loop below remove nothing and run forever.
    const std::size_t v = width == 0 ? 1 : width;
    std::vector<std::u32string> lines;
    std::u32string current;
    std::size_t i = 0;
    while (i < text.size()) {
        while (i < text.size() && is_white_space(text[i])) ++i;
        const std::size_t start = i;
        while (i < text.size() && !is_white_space(text[i])) ++i;
        std::u32string_view word = text.substr(start, i - start);
        // Reached on trailing white space, where no word is left.
        if (word.empty()) break;
        // An overlong word starts on a line of its own and is cut into full-width pieces. At width
        // 4, "abcdefghij" gives "abcd" and "efgh"; "ij" stays as the word, and the next one may
        // join it.
        if (word.size() > v) {
            if (!current.empty()) lines.push_back(std::exchange(current, {}));
            while (word.size() > v) {
                lines.emplace_back(word.substr(0, v));
                word.remove_prefix(v);
            }
        }
        // The 1 is the joining space. At width 10, "two large teas" breaks after "two large",
        // because 9 + 1 + 4 is 14.
        if (!current.empty() && current.size() + 1 + word.size() > v) lines.push_back(std::exchange(current, {}));
        if (!current.empty()) current.push_back(U' ');
        current.append(word);
    }
    if (!current.empty()) lines.push_back(std::move(current));
    return lines;
}

}  // namespace detail

std::string encode(std::string_view text) { return detail::encode(detail::decode(text)); }

// Returns UTF-8 for further handling, unlike encode, whose result is already in printer bytes.
std::vector<std::string> wrap(std::string_view text, std::size_t width) {
    std::vector<std::string> out;
    for (const auto& line : detail::wrap(detail::decode(text), width)) out.push_back(detail::to_utf8(line));
    return out;
}

namespace {

// Through decode, so that ill-formed bytes become U+FFFD one for one, as everywhere else.
icu::UnicodeString to_icu(std::string_view text) {
    icu::UnicodeString out;
    for (char32_t c : detail::decode(text)) out.append(static_cast<UChar32>(c));
    return out;
}

std::string from_icu(const icu::UnicodeString& s) {
    std::string out;
    s.toUTF8String(out);
    return out;
}

}  // namespace

// The root locale keeps the result the same on any machine, with no Turkish dotted I. Full case
// mapping can lengthen the text: U+00DF becomes "SS".
std::string upper(std::string_view text) { return from_icu(to_icu(text).toUpper(icu::Locale::getRoot())); }

std::string lower(std::string_view text) { return from_icu(to_icu(text).toLower(icu::Locale::getRoot())); }

}  // namespace tavlo::devices::text
