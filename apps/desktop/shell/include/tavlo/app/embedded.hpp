#pragma once

// The web interface carried in the executable: the built files, brotli
// compressed at build time (embed/embed_files.cpp), and the answers of the
// shell's scheme for them.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tavlo::app::embedded {

// The scheme that serves the interface; pages live at tavlo://app/...
inline constexpr const char* kScheme = "tavlo";
inline constexpr const char* kHost = "app";
inline constexpr const char* kOrigin = "tavlo://app";

struct File {
    std::string_view path;          // "index.html", "assets/index-1a2b.js"
    std::string_view content_type;  // with its charset for text
    const std::uint8_t* brotli;     // compressed bytes
    std::size_t brotli_size;
    std::size_t size;               // of the original
    std::string_view etag;          // quoted content hash
};

using Files = std::span<const File>;

// The interface of this executable (linked from the generated source).
Files interface_files();

struct Answer {
    int status = 200;
    std::string content_type;
    std::string body;
    std::vector<std::pair<std::string, std::string>> headers;
};

// The answer for the path (and query) of a tavlo://app/ address. "area"
// with any query is the interface's index page; a path outside the set is
// 404. Every answer carries the content security policy `csp`.
Answer serve(Files files, std::string_view path_and_query, std::string_view csp,
             std::optional<std::string_view> if_none_match = std::nullopt);

// The decompressed bytes of a file; nothing for a corrupt one.
std::optional<std::string> contents(const File& f);

}  // namespace tavlo::app::embedded
