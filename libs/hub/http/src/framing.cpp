/*
 * Decides how a request's target and body are read, then strips the chunk framing off a body that
 * arrives in pieces. normalize_target and framing_of work once on the parsed head; ChunkedDecoder
 * runs over the body as a state machine on step_. Its feed takes runs of chunk data in bulk and
 * hands each other byte to framing_byte, which checks it and picks the next step. All progress
 * lives in members, so the input may break anywhere, even between a CR and its LF.
 */
#include "framing.hpp"

#include "field_text.hpp"

#include <algorithm>
#include <vector>

namespace tavlo::hub::detail {

namespace {

bool is_hex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// The caller has checked c with is_hex: what is neither a digit nor a to f is taken for A to F
// here.
unsigned hex_value(char c) {
    if (c >= '0' && c <= '9') return static_cast<unsigned>(c - '0');
    if (c >= 'a' && c <= 'f') return static_cast<unsigned>(c - 'a' + 10);
    return static_cast<unsigned>(c - 'A' + 10);
}

bool is_alnum(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

bool is_tchar(char c) { return is_alnum(c) || std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos; }

// A control character other than HTAB (RFC 9110 5.5).
bool is_ctl(char c) { return (static_cast<unsigned char>(c) < 0x20 && c != '\t') || c == 0x7f; }

// RFC 3986 3.4: what a query holds unescaped.
bool is_query_char(char c) {
    return is_alnum(c) || std::string_view("-._~!$&'()*+,;=:@/?").find(c) != std::string_view::npos;
}


bool starts_with_nocase(std::string_view s, std::string_view prefix) {
    return s.size() >= prefix.size() && iequals(s.substr(0, prefix.size()), prefix);
}

// Keeps complete %XX triples and query characters and escapes every other byte. "a b%4" becomes
// "a%20b%254", and a second pass would leave that unchanged.
std::string repair_query(std::string_view query) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(query.size());
    for (std::size_t i = 0; i < query.size(); ++i) {
        const char c = query[i];
        if (c == '%' && i + 2 < query.size() && is_hex(query[i + 1]) && is_hex(query[i + 2])) {
            out.append(query.substr(i, 3));
            i += 2;
        } else if (c != '%' && is_query_char(c)) {
            out += c;
        } else {
            // Unsigned, because a char above 0x7f may be negative and would index kHex out of
            // range. Byte 0xc3 gives "%C3".
            const auto b = static_cast<unsigned char>(c);
            out += '%';
            out += kHex[b >> 4];
            out += kHex[b & 0xf];
        }
    }
    return out;
}

}  // namespace

bool normalize_target(Request::Head& head) {
    const std::string_view target(head.target);
    std::string path;
    if (target.starts_with('/')) {
        path = target;
    } else {
        std::size_t scheme = 0;
        if (starts_with_nocase(target, "http://")) scheme = 7;
        else if (starts_with_nocase(target, "https://")) scheme = 8;
        // Other forms (authority, asterisk) are the router's to refuse.
        if (scheme == 0) return true;
        const std::string_view rest = target.substr(scheme);
        // With no delimiter end is npos, so the authority is the whole rest and the tail is empty.
        const auto end = rest.find_first_of("/?#");
        const std::string_view authority = rest.substr(0, end);
        // An http URI names a host and carries no user information (RFC 9110 4.2.4).
        if (authority.empty() || authority.find('@') != std::string_view::npos) return false;
        const std::string_view tail = end == std::string_view::npos ? std::string_view() : rest.substr(end);
        if (!tail.starts_with('/')) path = "/";
        path += tail;
        head.headers.set("Host", authority);
    }
    if (const auto q = path.find('?'); q != std::string::npos) {
        path = path.substr(0, q + 1) + repair_query(std::string_view(path).substr(q + 1));
    }
    // target and authority view head.target and must not be used after this move. The Host value
    // is a copy, so it has to be set before.
    if (path != target) head.target = std::move(path);
    return true;
}

// Reads all Transfer-Encoding fields, in their order, as one list of codings. A Content-Length of
// 0 gives the same result as none at all.
std::expected<Framing, Status> framing_of(const Request::Head& head, std::optional<std::uint64_t> content_length) {
    std::vector<std::string_view> codings;
    bool any = false;
    for (const auto& f : head.headers) {
        if (!iequals(f.name, "transfer-encoding")) continue;
        any = true;
        std::string_view list(f.value);
        while (!list.empty()) {
            const auto comma = list.find(',');
            std::string_view item = list.substr(0, comma);
            list = comma == std::string_view::npos ? std::string_view() : list.substr(comma + 1);
            // Parameters are cut off and empty items skipped: ", chunked;a=1" yields the single
            // coding "chunked".
            item = trim(item.substr(0, item.find(';')));
            if (!item.empty()) codings.push_back(item);
        }
    }
    if (!any) {
        if (content_length && *content_length > 0) return Framing{Framing::Kind::length, *content_length};
        return Framing{};
    }
    // RFC 9112 6.1 and 6.3: faulty framing is refused, never guessed at.
    if (head.version < 11 || content_length) return std::unexpected(Status::bad_request);
    const auto is_chunked = [](std::string_view c) { return iequals(c, "chunked"); };
    // The empty test comes first because back() needs an element. "chunked, gzip" and "chunked,
    // chunked" fail here, while "gzip, chunked" passes and gets the 501 below.
    if (codings.empty() || !is_chunked(codings.back()) || std::ranges::count_if(codings, is_chunked) != 1)
        return std::unexpected(Status::bad_request);
    if (codings.size() > 1) return std::unexpected(Status::not_implemented);
    return Framing{Framing::Kind::chunked, 0};
}

bool expects_continue(const Request::Head& head) {
    if (head.version < 11) return false;
    const auto expect = head.headers.get("expect");
    return expect && iequals(trim(*expect), "100-continue");
}

// Takes one byte outside chunk data. Steps of the chunk lines break and so meet the line limit at
// the bottom; trailer lines return before it and count in trailer_ instead.
ChunkedDecoder::State ChunkedDecoder::framing_byte(char c) {
    if (++framing_ > limits_.framing) return State::too_large;
    switch (step_) {
        case Step::size:
            if (is_hex(c)) {
                // Leading zeros are allowed; the line's bound stops a run of them.
                sized_ = true;
                // Counting starts at the first nonzero digit, so "000A" has one. Sixteen digits
                // make 64 bits, the most chunk_ can hold without losing the top.
                if ((chunk_ != 0 || c != '0') && ++digits_ > 16) return State::malformed;
                chunk_ = chunk_ * 16 + hex_value(c);
                break;
            }
            if (!sized_) return State::malformed;
            if (c == ';' || c == ' ' || c == '\t') {
                step_ = Step::ext;
            } else if (c == '\r') {
                step_ = Step::size_lf;
            } else {
                return State::malformed;
            }
            break;
        case Step::ext:
            if (escaped_) {
                if (is_ctl(c)) return State::malformed;
                escaped_ = false;
            } else if (quoted_) {
                // CR and LF are control characters, so a quoted value cannot run past its line.
                // The step is left only with quoted_ and escaped_ false, which is why the next
                // chunk need not reset them.
                if (c == '\\') escaped_ = true;
                else if (c == '"') quoted_ = false;
                else if (is_ctl(c)) return State::malformed;
            } else if (c == '"') {
                quoted_ = true;
            } else if (c == '\r') {
                step_ = Step::size_lf;
            } else if (!is_tchar(c) && c != ';' && c != '=' && c != ' ' && c != '\t') {
                return State::malformed;
            }
            break;
        case Step::size_lf:
            if (c != '\n') return State::malformed;
            line_ = 0;
            // A size of zero marks the last chunk: the trailer section follows, not data.
            if (chunk_ == 0) {
                step_ = Step::trailer;
                colon_ = false;
                return State::more;
            }
            // Refused before a byte of it is read.
            if (chunk_ > limits_.data - data_) return State::too_large;
            // The chunk fits what is left of the limit, so data_ never exceeds limits_.data and
            // the subtraction above cannot wrap. With a limit of 100 and 90 taken, a chunk of 11
            // is refused.
            step_ = Step::data;
            return State::more;
        case Step::data_cr:
            if (c != '\r') return State::malformed;
            step_ = Step::data_lf;
            break;
        case Step::data_lf:
            if (c != '\n') return State::malformed;
            step_ = Step::size;
            chunk_ = 0;
            digits_ = 0;
            sized_ = false;
            line_ = 0;
            return State::more;
        case Step::trailer:
            // line_ is zero only at the start of a line, so this CR opens the blank line that ends
            // the body.
            if (line_ == 0 && c == '\r') {
                step_ = Step::end_lf;
                return State::more;
            }
            if (++trailer_ > limits_.trailer) return State::trailer_too_large;
            // Until the ':' only name characters pass, and a ':' as the first byte is refused
            // because the name would be empty.
            if (!colon_) {
                if (c == ':' && line_ > 0) colon_ = true;
                else if (!is_tchar(c)) return State::malformed;  // obs-fold and bare CR included
            } else if (c == '\r') {
                step_ = Step::trailer_lf;
            } else if (is_ctl(c)) {
                return State::malformed;
            }
            ++line_;
            return State::more;
        case Step::trailer_lf:
            if (c != '\n') return State::malformed;
            if (++trailer_ > limits_.trailer) return State::trailer_too_large;
            step_ = Step::trailer;
            line_ = 0;
            colon_ = false;
            return State::more;
        case Step::end_lf:
            if (c != '\n') return State::malformed;
            step_ = Step::done;
            return State::done;
        // feed handles data itself and returns early once done, so neither step reaches this
        // switch.
        case Step::data:
        case Step::done:
            break;
    }
    if (++line_ > limits_.line) return State::line_too_long;
    return State::more;
}

// The byte that ends the body or causes a fault is included in used; what follows it stays with
// the caller. step_ does not record a fault, so a decoder that reported one must not be fed again.
ChunkedDecoder::State ChunkedDecoder::feed(std::string_view in, std::size_t& used, std::string* out) {
    used = 0;
    if (step_ == Step::done) return State::done;
    while (used < in.size()) {
        if (step_ == Step::data) {
            // The smaller of the two fits size_t even when chunk_ does not. Neither is zero here,
            // so each round moves on.
            const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(chunk_, in.size() - used));
            if (out) out->append(in.substr(used, n));
            used += n;
            data_ += n;
            chunk_ -= n;
            if (chunk_ == 0) step_ = Step::data_cr;
            continue;
        }
        const State s = framing_byte(in[used++]);
        if (s != State::more) return s;
    }
    return State::more;
}

}  // namespace tavlo::hub::detail
