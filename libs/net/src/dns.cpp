/*
 * Turns multicast DNS packets into Message values and back. Reader and Writer do the byte work in
 * network order: parse walks a packet front to back with one Reader, and encode fills one Writer
 * with the header, the questions and the three record sections in the same order. A failed step
 * gives nothing for the whole message, so callers do not see half of one. Names inside PTR and SRV
 * data are expanded while reading, which lets ptr_target and srv_target later work on a record's
 * data without its packet.
 */
#include "tavlo/net/dns.hpp"

#include <algorithm>
#include <cassert>

namespace tavlo::net::dns {

namespace {

char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// Reads from a packet; every read is checked against its end.
class Reader {
public:
    explicit Reader(std::span<const std::uint8_t> data) : data_(data) {}

    std::size_t pos() const { return pos_; }
    std::size_t size() const { return data_.size(); }

    std::optional<std::uint16_t> u16() {
        // pos_ never goes past the size, so this subtraction cannot wrap; skip relies on the same
        // rule.
        if (data_.size() - pos_ < 2) return std::nullopt;
        const auto v = static_cast<std::uint16_t>((data_[pos_] << 8) | data_[pos_ + 1]);
        pos_ += 2;
        return v;
    }
    std::optional<std::uint32_t> u32() {
        auto hi = u16();
        if (!hi) return std::nullopt;
        auto lo = u16();
        if (!lo) return std::nullopt;
        return (static_cast<std::uint32_t>(*hi) << 16) | *lo;
    }
    bool skip(std::size_t n) {
        if (data_.size() - pos_ < n) return false;
        pos_ += n;
        return true;
    }

    // A name at the current position, pointers followed. Each pointer must
    // lead before the start of the run of labels that holds it, so every
    // jump goes strictly backwards and the walk ends; at most kMaxPointers.
    std::optional<Name> name() {
        Name out;
        std::size_t p = pos_;
        std::size_t run_start = pos_;
        bool jumped = false;
        int pointers = 0;
        std::size_t wire_length = 1;  // the root
        for (;;) {
            if (p >= data_.size()) return std::nullopt;
            const std::uint8_t len = data_[p];
            if ((len & 0xC0) == 0xC0) {
                if (p + 1 >= data_.size()) return std::nullopt;
                // The low 14 bits are an offset from the packet's start: C0 0C at position 40
                // gives target 12. On the first jump pos_ moves to 42, just after the pointer, and
                // stays there whatever is read later; the next pointer must lead below 12.
                const std::size_t target = (static_cast<std::size_t>(len & 0x3F) << 8) | data_[p + 1];
                if (target >= run_start || ++pointers > kMaxPointers) return std::nullopt;
                if (!jumped) pos_ = p + 2;
                jumped = true;
                run_start = target;
                p = target;
                continue;
            }
            if ((len & 0xC0) != 0) return std::nullopt;  // reserved label types
            if (len == 0) {
                if (!jumped) pos_ = p + 1;
                return out;
            }
            // The length is at most 63 here, both top bits being clear, and p is inside the data,
            // so the subtraction cannot wrap.
            if (data_.size() - p - 1 < len) return std::nullopt;
            // Counts the name as if uncompressed, whatever pointers led here: the labels _tcp and
            // local give 1 + 5 + 6 = 12.
            wire_length += 1 + len;
            if (wire_length > kMaxName) return std::nullopt;
            out.emplace_back(reinterpret_cast<const char*>(data_.data() + p + 1), len);
            p += 1 + len;
        }
    }

private:
    std::span<const std::uint8_t> data_;
    std::size_t pos_ = 0;
};

class Writer {
public:
    void u8(std::uint8_t v) { out_.push_back(v); }
    void u16(std::uint16_t v) {
        out_.push_back(static_cast<std::uint8_t>(v >> 8));
        out_.push_back(static_cast<std::uint8_t>(v & 0xFF));
    }
    void u32(std::uint32_t v) {
        u16(static_cast<std::uint16_t>(v >> 16));
        u16(static_cast<std::uint16_t>(v & 0xFFFF));
    }
    void bytes(std::span<const std::uint8_t> b) { out_.insert(out_.end(), b.begin(), b.end()); }
    bool name(const Name& n) {
        if (!writable(n)) return false;
        for (const auto& label : n) {
            u8(static_cast<std::uint8_t>(label.size()));
            out_.insert(out_.end(), label.begin(), label.end());
        }
        u8(0);
        return true;
    }
    std::vector<std::uint8_t>& out() { return out_; }

private:
    std::vector<std::uint8_t> out_;
};

std::optional<Record> read_record(Reader& in, std::span<const std::uint8_t> packet) {
    Record r;
    auto name = in.name();
    if (!name) return std::nullopt;
    r.name = std::move(*name);
    auto type = in.u16();
    auto klass = type ? in.u16() : std::nullopt;
    auto ttl = klass ? in.u32() : std::nullopt;
    auto length = ttl ? in.u16() : std::nullopt;
    if (!length) return std::nullopt;
    r.type = *type;
    r.klass = static_cast<std::uint16_t>(*klass & ~kTopBit);
    r.cache_flush = (*klass & kTopBit) != 0;
    r.ttl = *ttl;
    const std::size_t start = in.pos();
    if (!in.skip(*length)) return std::nullopt;
    const std::size_t end = in.pos();

    // Names inside the data may point anywhere before them; they are read
    // out so that records compare by content, and must end inside the data.
    auto named = [&](std::size_t fixed) -> bool {
        if (end - start < fixed) return false;
        // The reader starts from the packet's first byte because pointers count from there, and
        // stops at this record's end so the name cannot run into the next record.
        Reader inner(packet.first(end));
        inner.skip(start + fixed);
        auto target = inner.name();
        if (!target || inner.pos() != end) return false;
        Writer w;
        // The fixed part is copied as it stands: nothing for PTR, six bytes of priority, weight
        // and port for SRV. With the name expanded, rdata may be longer than the length field
        // said.
        w.bytes(packet.subspan(start, fixed));
        if (!w.name(*target)) return false;
        r.rdata = std::move(w.out());
        return true;
    };
    if (r.type == kTypePtr) {
        if (!named(0)) return std::nullopt;
    } else if (r.type == kTypeSrv) {
        if (!named(6)) return std::nullopt;
    } else {
        r.rdata.assign(packet.begin() + static_cast<std::ptrdiff_t>(start), packet.begin() + static_cast<std::ptrdiff_t>(end));
    }
    return r;
}

// After a false result the writer may already hold the record's name, so the output has to be
// dropped, as encode does.
bool write_record(Writer& out, const Record& r) {
    if (!out.name(r.name)) return false;
    if (r.rdata.size() > 0xFFFF) return false;
    out.u16(r.type);
    out.u16(static_cast<std::uint16_t>(r.klass | (r.cache_flush ? kTopBit : 0)));
    out.u32(r.ttl);
    out.u16(static_cast<std::uint16_t>(r.rdata.size()));
    out.bytes(r.rdata);
    return true;
}

}  // namespace

Name split(std::string_view dotted) {
    Name out;
    while (!dotted.empty()) {
        const auto dot = dotted.find('.');
        const auto label = dotted.substr(0, dot);
        if (!label.empty()) out.emplace_back(label);
        // Needed for a name without a trailing dot: npos + 1 wraps to 0, so the line below would
        // remove nothing and the loop would not end.
        if (dot == std::string_view::npos) break;
        dotted.remove_prefix(dot + 1);
    }
    return out;
}

std::string dotted(const Name& name) {
    std::string out;
    for (const auto& label : name) {
        out += label;
        out.push_back('.');
    }
    return out;
}

bool writable(const Name& name) {
    // Starts at 1 for the root byte. Three labels of 63 bytes make 1 + 3 * 64 = 193, which leaves
    // room for a fourth of at most 61: 193 + 62 = 255.
    std::size_t length = 1;
    for (const auto& label : name) {
        if (label.empty() || label.size() > kMaxLabel) return false;
        length += 1 + label.size();
    }
    return length <= kMaxName;
}

bool same_name(const Name& a, const Name& b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (a[i].size() != b[i].size()) return false;
        for (std::size_t j = 0; j < a[i].size(); ++j)
            if (lower(a[i][j]) != lower(b[i][j])) return false;
    }
    return true;
}

std::string cut_utf8(std::string_view text, std::size_t max) {
    if (text.size() <= max) return std::string(text);
    // text[end] is the first byte left out; if it continues a character, that character began
    // before the cut. For the bytes 61 C3 A9 and max 2, A9 moves end back to 1, C3 stops it, and
    // the result is the single byte 61.
    std::size_t end = max;
    // Back off continuation bytes (10xxxxxx) so no character is split.
    while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
    return std::string(text.substr(0, end));
}

// The ttl and the flush flag are left out. Owner names compare without regard to case, but names
// inside rdata byte by byte, so there a difference in case counts.
bool Record::same_data(const Record& other) const {
    return type == other.type && klass == other.klass && same_name(name, other.name) && rdata == other.rdata;
}

std::optional<Message> parse(std::span<const std::uint8_t> packet) {
    Reader in(packet);
    Message m;
    auto id = in.u16();
    auto flags = id ? in.u16() : std::nullopt;
    std::uint16_t counts[4] = {};
    if (!flags) return std::nullopt;
    for (auto& c : counts) {
        auto v = in.u16();
        if (!v) return std::nullopt;
        c = *v;
    }
    m.id = *id;
    m.flags = *flags;
    // Each entry takes at least 5 bytes: a claimed count beyond what the
    // packet can hold is refused before anything is reserved.
    const std::size_t claimed = std::size_t{counts[0]} + counts[1] + counts[2] + counts[3];
    // Five is one root byte plus type and class. With the 12-byte header alone, three claimed
    // entries need 15 and are refused here; two pass and fail at the first read.
    if (claimed * 5 > packet.size()) return std::nullopt;
    for (std::uint16_t i = 0; i < counts[0]; ++i) {
        Question q;
        auto name = in.name();
        if (!name) return std::nullopt;
        auto type = in.u16();
        auto klass = type ? in.u16() : std::nullopt;
        if (!klass) return std::nullopt;
        q.name = std::move(*name);
        q.type = *type;
        q.klass = static_cast<std::uint16_t>(*klass & ~kTopBit);
        q.unicast = (*klass & kTopBit) != 0;
        m.questions.push_back(std::move(q));
    }
    std::vector<Record>* sections[3] = {&m.answers, &m.authorities, &m.additionals};
    for (int s = 0; s < 3; ++s) {
        for (std::uint16_t i = 0; i < counts[s + 1]; ++i) {
            auto r = read_record(in, packet);
            if (!r) return std::nullopt;
            sections[s]->push_back(std::move(*r));
        }
    }
    return m;
}

std::optional<std::vector<std::uint8_t>> encode(const Message& m) {
    Writer out;
    const std::vector<Record>* sections[3] = {&m.answers, &m.authorities, &m.additionals};
    // The counts are 16-bit fields, so sizes are checked before the casts below could cut them.
    if (m.questions.size() > 0xFFFF) return std::nullopt;
    for (auto* s : sections)
        if (s->size() > 0xFFFF) return std::nullopt;
    out.u16(m.id);
    out.u16(m.flags);
    out.u16(static_cast<std::uint16_t>(m.questions.size()));
    for (auto* s : sections) out.u16(static_cast<std::uint16_t>(s->size()));
    for (const auto& q : m.questions) {
        if (!out.name(q.name)) return std::nullopt;
        out.u16(q.type);
        out.u16(static_cast<std::uint16_t>(q.klass | (q.unicast ? kTopBit : 0)));
    }
    for (auto* s : sections)
        for (const auto& r : *s)
            if (!write_record(out, r)) return std::nullopt;
    return std::move(out.out());
}

std::vector<std::uint8_t> ptr_data(const Name& target) {
    Writer w;
    // An empty result means the name cannot be written; even the root name gives one byte, so the
    // two cannot be confused.
    if (!w.name(target)) return {};
    return std::move(w.out());
}

std::vector<std::uint8_t> srv_data(std::uint16_t priority, std::uint16_t weight, std::uint16_t port, const Name& target) {
    Writer w;
    w.u16(priority);
    w.u16(weight);
    w.u16(port);
    if (!w.name(target)) return {};
    return std::move(w.out());
}

std::vector<std::uint8_t> txt_data(const std::vector<std::string>& entries) {
    Writer w;
    if (entries.empty()) w.u8(0);
    for (const auto& e : entries) {
        assert(e.size() <= 255);
        w.u8(static_cast<std::uint8_t>(e.size()));
        w.bytes(std::span(reinterpret_cast<const std::uint8_t*>(e.data()), e.size()));
    }
    return std::move(w.out());
}

std::vector<std::uint8_t> a_data(const boost::asio::ip::address_v4& address) {
    const auto b = address.to_bytes();
    return {b.begin(), b.end()};
}

std::optional<Name> ptr_target(const Record& r) {
    if (r.type != kTypePtr) return std::nullopt;
    // Offsets now count from the data's start, not the packet's, so this works on names written
    // out in full, as parse and ptr_data leave them; a leading pointer is refused, as no target
    // lies before 0.
    Reader in(r.rdata);
    auto target = in.name();
    if (!target || in.pos() != r.rdata.size()) return std::nullopt;
    return target;
}

std::optional<Srv> srv_target(const Record& r) {
    if (r.type != kTypeSrv) return std::nullopt;
    Reader in(r.rdata);
    auto priority = in.u16();
    auto weight = priority ? in.u16() : std::nullopt;
    auto port = weight ? in.u16() : std::nullopt;
    auto target = port ? in.name() : std::nullopt;
    if (!target || in.pos() != r.rdata.size()) return std::nullopt;
    return Srv{*priority, *weight, *port, std::move(*target)};
}

std::vector<std::string> txt_strings(std::span<const std::uint8_t> data) {
    std::vector<std::string> out;
    for (std::size_t at = 0; at < data.size();) {
        const std::size_t length = data[at];
        // Strings read so far are kept. For 03 61 3D 31 05 62 the result is a=1 alone: at is 4,
        // one byte follows the length, and 5 are claimed. An empty string is kept as an entry too.
        if (data.size() - at - 1 < length) break;
        out.emplace_back(reinterpret_cast<const char*>(data.data() + at + 1), length);
        at += 1 + length;
    }
    return out;
}

}  // namespace tavlo::net::dns
