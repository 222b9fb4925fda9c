#pragma once

// HTTP/1.1 message framing that a session settles before a request reaches
// the router (RFC 9112): which target form it used, how its body is
// delimited, and the chunked body itself. Nothing here buffers: a decoder
// looks at each byte once, so a hostile peer costs its bytes and no more.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "tavlo/hub/http.hpp"
#include "tavlo/hub/request.hpp"

namespace tavlo::hub::detail {

// The target as the router takes it: an absolute-form target becomes its
// path (RFC 9112 3.2.2), and a query's characters that no query may hold
// (a '%' without two hex digits after it, for one) are percent-encoded so
// that the route reads them as the text they were. Sets Host from an
// absolute-form target. False: the target names no resource of ours (400).
bool normalize_target(Request::Head& head);

// How the body of a request is delimited.
struct Framing {
    enum class Kind { none, length, chunked };
    Kind kind = Kind::none;
    std::uint64_t length = 0;
};

// The framing of a request whose head the parser accepted, or the status to
// refuse it with before closing: 400 when chunked is not the final transfer
// coding, is applied twice, comes with a Content-Length or in an HTTP/1.0
// request; 501 for a transfer coding other than chunked.
std::expected<Framing, Status> framing_of(const Request::Head& head, std::optional<std::uint64_t> content_length);

// Whether the client waits for "100 Continue" before it sends the body.
bool expects_continue(const Request::Head& head);

// Decodes a chunked body fed to it in pieces of any size. Data goes to the
// caller's string (or nowhere when draining); chunk lines, extensions and
// trailer fields are checked and dropped.
class ChunkedDecoder {
public:
    struct Limits {
        std::size_t data = 0;       // the route's body limit
        std::size_t line = 1024;    // one chunk-size line with its extensions
        std::size_t trailer = 0;    // the whole trailer section
        std::size_t framing = 0;    // every byte that is not data, trailer included
    };
    enum class State { more, done, malformed, line_too_long, trailer_too_large, too_large };

    explicit ChunkedDecoder(Limits limits) : limits_(limits) {}

    // Consumes bytes of `in` up to the end of the body or the first fault;
    // `used` tells how many. Data is appended to `out` unless it is null.
    State feed(std::string_view in, std::size_t& used, std::string* out);

private:
    enum class Step { size, ext, size_lf, data, data_cr, data_lf, trailer, trailer_lf, end_lf, done };
    State framing_byte(char c);

    Limits limits_;
    Step step_ = Step::size;
    std::uint64_t chunk_ = 0;    // data left in this chunk, or its size while reading the line
    std::size_t digits_ = 0;     // significant digits of the chunk size
    bool sized_ = false;         // the line has a digit
    std::size_t line_ = 0;       // bytes of the current line
    std::size_t data_ = 0;       // data bytes so far
    std::size_t framing_ = 0;    // framing bytes so far
    std::size_t trailer_ = 0;    // trailer bytes so far
    bool quoted_ = false;        // inside a quoted extension value
    bool escaped_ = false;
    bool colon_ = false;         // the trailer line has its ':'
};

}  // namespace tavlo::hub::detail
