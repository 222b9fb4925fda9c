/*
 * Works on UTF-8 text one code point at a time: trimming, counting, validating, repairing, and
 * finding or dropping characters that mislead or do not show. Trimming, the flaw check and the
 * removal of invisible characters share one decoder, which does not check its input. Text of
 * unknown origin therefore has to pass the validity check or the repair function before it reaches
 * them.
 */
#include "tavlo/core/text.hpp"

#include <cstdint>

namespace tavlo::core::text {
namespace {

// The zero-width space 0x200b is not in this set, so trim keeps it; is_invisible is the one that
// matches it.
bool is_white_space(char32_t c) {
    return (c >= 0x09 && c <= 0x0d) || c == 0x20 || c == 0x85 || c == 0xa0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200a) || c == 0x2028 || c == 0x2029 || c == 0x202f ||
           c == 0x205f || c == 0x3000;
}

// Decodes the scalar starting at s[i] (valid UTF-8 assumed), returns its byte length.
std::size_t decode(std::string_view s, std::size_t i, char32_t& out) {
    const auto b = static_cast<unsigned char>(s[i]);
    if (b < 0x80) {
        out = b;
        return 1;
    }
    // The lead byte alone gives the length. For E2 80 83, n is 3, the mask leaves 2, and the
    // shifts give 0x80 and then 0x2003.
    std::size_t n = b >= 0xf0 ? 4 : b >= 0xe0 ? 3 : 2;
    // Keeps the read inside s when the last sequence is cut short.
    if (i + n > s.size()) n = s.size() - i;
    char32_t c = b & (n == 2 ? 0x1f : n == 3 ? 0x0f : 0x07);
    for (std::size_t k = 1; k < n; ++k) c = (c << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3f);
    out = c;
    return n;
}

// Start of the scalar that ends just before s[end].
std::size_t prev_start(std::string_view s, std::size_t end) {
    // Needs end > 0, or the subtraction wraps; trim ensures it by looping only while end > begin.
    std::size_t i = end - 1;
    while (i > 0 && (static_cast<unsigned char>(s[i]) & 0xc0) == 0x80) --i;
    return i;
}

}  // namespace

std::string_view trim(std::string_view s) {
    std::size_t begin = 0;
    while (begin < s.size()) {
        char32_t c;
        const std::size_t n = decode(s, begin, c);
        if (!is_white_space(c)) break;
        begin += n;
    }
    std::size_t end = s.size();
    // Stopping at begin makes an all-blank text end as an empty view.
    while (end > begin) {
        const std::size_t start = prev_start(s, end);
        char32_t c;
        decode(s, start, c);
        if (!is_white_space(c)) break;
        end = start;
    }
    // The result points into the caller's buffer and must not outlive it.
    return s.substr(begin, end - begin);
}

std::size_t char_count(std::string_view s) {
    std::size_t n = 0;
    for (char ch : s) {
        // Continuation bytes look like 10xxxxxx; counting the others counts code points, so the
        // two bytes C3 A9 count as one.
        if ((static_cast<unsigned char>(ch) & 0xc0) != 0x80) ++n;
    }
    return n;
}

bool is_valid_utf8(std::string_view s) {
    std::size_t i = 0;
    while (i < s.size()) {
        const auto b = static_cast<unsigned char>(s[i]);
        if (b < 0x80) {
            ++i;
            continue;
        }
        std::size_t n;
        char32_t c;
        // Leads C0 and C1 are left out because they could only start overlong forms of ASCII.
        if (b >= 0xc2 && b <= 0xdf) {
            n = 2;
            c = b & 0x1f;
        } else if (b >= 0xe0 && b <= 0xef) {
            n = 3;
            c = b & 0x0f;
        } else if (b >= 0xf0 && b <= 0xf4) {
            n = 4;
            c = b & 0x07;
        } else {
            return false;
        }
        if (i + n > s.size()) return false;
        for (std::size_t k = 1; k < n; ++k) {
            const auto cb = static_cast<unsigned char>(s[i + k]);
            if ((cb & 0xc0) != 0x80) return false;
            c = (c << 6) | (cb & 0x3f);
        }
        // Rejects overlong forms, values past 0x10ffff and surrogates. E0 80 80 decodes to 0,
        // below 0x800, and ED A0 80 decodes to 0xd800.
        if ((n == 3 && c < 0x800) || (n == 4 && (c < 0x10000 || c > 0x10ffff)) ||
            (c >= 0xd800 && c <= 0xdfff)) {
            return false;
        }
        i += n;
    }
    return true;
}

std::string lossy_utf8(std::string_view raw) {
    if (is_valid_utf8(raw)) return std::string(raw);
    std::string out;
    std::size_t i = 0;
    while (i < raw.size()) {
        std::size_t taken = 0;
        // The shortest valid prefix is exactly one code point. When none of up to four bytes
        // works, one byte is replaced and the scan moves on by one, so a cut-off E2 80 yields two
        // replacement characters.
        for (std::size_t n = 1; n <= 4 && i + n <= raw.size(); ++n) {
            if (is_valid_utf8(raw.substr(i, n))) {
                taken = n;
                break;
            }
        }
        if (taken == 0) {
            out += "\xEF\xBF\xBD";
            ++i;
        } else {
            out.append(raw, i, taken);
            i += taken;
        }
    }
    return out;
}

std::string ascii_lower(std::string_view s) {
    std::string out(s);
    for (char& c : out) {
        // Touches only A to Z, whatever the locale, so multi-byte sequences pass through
        // unchanged.
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return out;
}

bool is_bidi_control(char32_t c) {
    return (c >= 0x202a && c <= 0x202e) || (c >= 0x2066 && c <= 0x2069) || c == 0x200e || c == 0x200f ||
           c == 0x061c;
}

bool is_control(char32_t c) { return c < 0x20 || (c >= 0x7f && c <= 0x9f); }

// Overlaps is_bidi_control: direction marks such as 0x200e are in both sets, so a text of nothing
// but those marks has no visible content and is also a flaw.
bool is_invisible(char32_t c) {
    return c == 0x00ad || c == 0x034f || c == 0x061c || c == 0x115f || c == 0x1160 || c == 0x17b4 ||
           c == 0x17b5 || (c >= 0x180b && c <= 0x180f) || (c >= 0x200b && c <= 0x200f) ||
           (c >= 0x202a && c <= 0x202e) || (c >= 0x2060 && c <= 0x206f) || c == 0x3164 ||
           (c >= 0xfe00 && c <= 0xfe0f) || c == 0xfeff || c == 0xffa0 || (c >= 0xfff0 && c <= 0xfff8) ||
           (c >= 0x1bca0 && c <= 0x1bca3) || (c >= 0x1d173 && c <= 0x1d17a) || (c >= 0xe0000 && c <= 0xe0fff);
}

// Reports the first flaw in text order. With lines set, line feed, carriage return and tab are
// allowed; the other control characters still fail.
Flaw flaw(std::string_view s, bool lines) {
    for (std::size_t i = 0; i < s.size();) {
        char32_t c;
        i += decode(s, i, c);
        if (is_bidi_control(c)) return Flaw::bidi_control;
        if (is_control(c) && !(lines && (c == '\n' || c == '\r' || c == '\t'))) return Flaw::control;
    }
    return Flaw::none;
}

std::string visible(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    for (std::size_t i = 0; i < s.size();) {
        char32_t c;
        const std::size_t n = decode(s, i, c);
        if (!is_invisible(c)) out.append(s.substr(i, n));
        i += n;
    }
    return out;
}

}  // namespace tavlo::core::text
