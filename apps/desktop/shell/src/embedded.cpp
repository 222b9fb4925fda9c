/*
 * Answers requests for the interface's files from a table that holds them Brotli-compressed. serve
 * turns the request path into a table key, settles a matching ETag without unpacking, and
 * otherwise has contents unpack the file into the body. The policy and nosniff headers go on every
 * answer, errors included.
 */
#include "tavlo/app/embedded.hpp"

#include <brotli/decode.h>

namespace tavlo::app::embedded {

std::optional<std::string> contents(const File& f) {
    std::string out(f.size, '\0');
    // size goes in as the room in out and comes back as the bytes written; a result shorter than
    // f.size counts as damage too.
    std::size_t size = out.size();
    const auto r = BrotliDecoderDecompress(f.brotli_size, f.brotli, &size, reinterpret_cast<std::uint8_t*>(out.data()));
    if (r != BROTLI_DECODER_RESULT_SUCCESS || size != f.size) return std::nullopt;
    return out;
}

namespace {

const File* find(Files files, std::string_view path) {
    for (const auto& f : files) {
        if (f.path == path) return &f;
    }
    return nullptr;
}

Answer plain(int status, std::string text, std::string_view csp) {
    Answer a{.status = status, .content_type = "text/plain; charset=utf-8", .body = std::move(text), .headers = {}};
    a.headers.emplace_back("Content-Security-Policy", std::string(csp));
    a.headers.emplace_back("X-Content-Type-Options", "nosniff");
    return a;
}

}  // namespace

Answer serve(Files files, std::string_view path_and_query, std::string_view csp,
             std::optional<std::string_view> if_none_match) {
    // /area?tab=1 becomes /area, then area, then index.html. With neither mark, find_first_of
    // gives npos and the whole text stays.
    std::string_view path = path_and_query.substr(0, path_and_query.find_first_of("?#"));
    while (path.starts_with('/')) path.remove_prefix(1);
    // The interface routes on the last segment of its address.
    if (path.empty() || path == "area") path = "index.html";
    const File* f = find(files, path);
    if (f == nullptr) return plain(404, "not found", csp);
    Answer a{.status = 200, .content_type = std::string(f->content_type), .body = {}, .headers = {}};
    a.headers.emplace_back("Content-Security-Policy", std::string(csp));
    a.headers.emplace_back("X-Content-Type-Options", "nosniff");
    a.headers.emplace_back("ETag", std::string(f->etag));
    // no-cache lets a browser keep the file but makes it ask again before each use, which is what
    // brings If-None-Match here.
    a.headers.emplace_back("Cache-Control", "no-cache");
    if (if_none_match && *if_none_match == f->etag) {
        a.status = 304;
        return a;
    }
    auto body = contents(*f);
    if (!body) return plain(500, "the embedded file is damaged", csp);
    a.body = std::move(*body);
    return a;
}

}  // namespace tavlo::app::embedded
