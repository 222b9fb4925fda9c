#pragma once

// Reads ESC/POS bytes back as text: one line per command and per printed line,
// so that a document under test is compared, and fails, as something readable.
//
//   init / codepage 16 / align center / bold on / size double / feed 4 / cut /
//   pulse 0 25 250: the commands that documents use;
//   |Orden #12        Para llevar|: a printed line (code page 1252 shown as
//   UTF-8, the bars mark its ends);
//   <1B>: any other control byte, which no document should hold.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include <fmt/format.h>

namespace tavlo::devices::testing {

// Windows-1252 back to UTF-8, for the bytes that encode writes.
inline std::string from_cp1252(unsigned char b) {
    if (b >= 0x20 && b < 0x7f) return std::string(1, static_cast<char>(b));
    if (b >= 0xa0) {
        return {static_cast<char>(0xc0 | (b >> 6)), static_cast<char>(0x80 | (b & 0x3f))};
    }
    switch (b) {
        case 0x80: return "\xe2\x82\xac";
        case 0x85: return "\xe2\x80\xa6";
        case 0x91: return "\xe2\x80\x98";
        case 0x92: return "\xe2\x80\x99";
        case 0x93: return "\xe2\x80\x9c";
        case 0x94: return "\xe2\x80\x9d";
        case 0x95: return "\xe2\x80\xa2";
        case 0x96: return "\xe2\x80\x93";
        case 0x97: return "\xe2\x80\x94";
        default: return fmt::format("<{:02X}>", b);
    }
}

inline std::string read_escpos(std::string_view bytes) {
    std::string out;
    std::string text;
    bool in_text = false;
    const auto emit = [&](const std::string& s) { out += s + "\n"; };
    const auto end_text = [&](bool line_feed) {
        if (in_text) emit("|" + text + (line_feed ? "|" : "  (no line feed)"));
        text.clear();
        in_text = false;
    };
    const auto at = [&](std::size_t i) { return static_cast<unsigned char>(bytes[i]); };

    std::size_t i = 0;
    while (i < bytes.size()) {
        const unsigned char b = at(i);
        const std::size_t left = bytes.size() - i;
        if (b == 0x0a) {
            if (!in_text) in_text = true;
            end_text(true);
            ++i;
            continue;
        }
        if (b >= 0x20 && b != 0x7f) {
            in_text = true;
            text += from_cp1252(b);
            ++i;
            continue;
        }
        end_text(false);
        if (b == 0x1b && left >= 2 && bytes[i + 1] == '@') {
            emit("init");
            i += 2;
        } else if (b == 0x1b && left >= 3 && bytes[i + 1] == 't') {
            emit(fmt::format("codepage {}", at(i + 2)));
            i += 3;
        } else if (b == 0x1b && left >= 3 && bytes[i + 1] == 'a' && at(i + 2) <= 2) {
            static constexpr const char* kAlign[] = {"left", "center", "right"};
            emit(fmt::format("align {}", kAlign[at(i + 2)]));
            i += 3;
        } else if (b == 0x1b && left >= 3 && bytes[i + 1] == 'E' && at(i + 2) <= 1) {
            emit(at(i + 2) ? "bold on" : "bold off");
            i += 3;
        } else if (b == 0x1b && left >= 3 && bytes[i + 1] == 'd') {
            emit(fmt::format("feed {}", at(i + 2)));
            i += 3;
        } else if (b == 0x1b && left >= 5 && bytes[i + 1] == 'p') {
            emit(fmt::format("pulse {} {} {}", at(i + 2), at(i + 3), at(i + 4)));
            i += 5;
        } else if (b == 0x1d && left >= 3 && bytes[i + 1] == '!') {
            const unsigned char n = at(i + 2);
            emit(n == 0x00   ? "size normal"
                 : n == 0x01 ? "size tall"
                 : n == 0x11 ? "size double"
                             : fmt::format("size {:02X}", n));
            i += 3;
        } else if (b == 0x1d && left >= 4 && bytes[i + 1] == 'V' && at(i + 2) == 66) {
            emit(at(i + 3) == 0 ? "cut" : fmt::format("cut {}", at(i + 3)));
            i += 4;
        } else {
            emit(fmt::format("<{:02X}>", b));
            ++i;
        }
    }
    end_text(false);
    return out;
}

// Bytes as spaced upper-case hexadecimal: "1B 40".
inline std::string hex(std::string_view bytes) {
    std::string out;
    for (unsigned char b : bytes) {
        if (!out.empty()) out += ' ';
        out += fmt::format("{:02X}", b);
    }
    return out;
}

// The commands of a read document without its printed lines.
inline std::string commands_of(const std::string& read) {
    std::string out;
    std::size_t start = 0;
    while (start < read.size()) {
        const std::size_t end = read.find('\n', start);
        const std::string_view line(read.data() + start, end - start);
        if (!line.starts_with('|')) out.append(line).push_back('\n');
        start = end + 1;
    }
    return out;
}

}  // namespace tavlo::devices::testing
