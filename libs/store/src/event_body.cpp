#include "event_body.hpp"
#include "zstd_contexts.hpp"

#include <zstd.h>

#include <memory>
#include <stdexcept>

namespace tavlo::store::detail::event_body {

namespace {

// Payloads are a few KB at most: a high level costs little here and is paid
// once per write, while reading is as fast at any level.
constexpr int kLevel = 9;

std::string_view view_of(sqlite3_value* v) {
    const void* p = sqlite3_value_type(v) == SQLITE_BLOB ? sqlite3_value_blob(v) : sqlite3_value_text(v);
    const int n = sqlite3_value_bytes(v);
    return p ? std::string_view(static_cast<const char*>(p), static_cast<std::size_t>(n)) : std::string_view();
}

// event_payload(body, base_body): the payload text of a stored row.
void payload_fn(sqlite3_context* ctx, int, sqlite3_value** argv) {
    const int type = sqlite3_value_type(argv[0]);
    if (type != SQLITE_BLOB) {
        if (type == SQLITE_NULL) return sqlite3_result_null(ctx);
        return sqlite3_result_value(ctx, argv[0]);
    }
    std::string reference;
    switch (sqlite3_value_type(argv[1])) {
    case SQLITE_NULL:
        break;
    case SQLITE_BLOB: {
        auto base = unpack(view_of(argv[1]));
        if (!base) return sqlite3_result_error(ctx, "event body does not decode", -1);
        reference = std::move(*base);
        break;
    }
    default:
        reference = std::string(view_of(argv[1]));
    }
    auto text = unpack(view_of(argv[0]), reference);
    if (!text) return sqlite3_result_error(ctx, "event body does not decode", -1);
    sqlite3_result_text64(ctx, text->data(), text->size(), SQLITE_TRANSIENT, SQLITE_UTF8);
}

// event_pack(payload): a body on its own for a payload written through SQL.
void pack_fn(sqlite3_context* ctx, int, sqlite3_value** argv) {
    if (sqlite3_value_type(argv[0]) == SQLITE_NULL) return sqlite3_result_null(ctx);
    const std::string_view text = view_of(argv[0]);
    const std::string packed = pack(text);
    if (packed.size() >= text.size()) return sqlite3_result_value(ctx, argv[0]);
    sqlite3_result_blob64(ctx, packed.data(), packed.size(), SQLITE_TRANSIENT);
}

}  // namespace

std::string pack(std::string_view payload, std::string_view reference) {
    std::string out(ZSTD_compressBound(payload.size()), '\0');
    const std::size_t n = ZSTD_compress_usingDict(zstd_contexts().c.get(), out.data(), out.size(), payload.data(),
                                                  payload.size(), reference.data(), reference.size(), kLevel);
    // Only a too small buffer or a bad level fail, and neither can be here.
    if (ZSTD_isError(n)) throw std::logic_error("zstd compression failed");
    out.resize(n);
    return out;
}

std::expected<std::string, Error> unpack(std::string_view body, std::string_view reference) {
    const unsigned long long size = ZSTD_getFrameContentSize(body.data(), body.size());
    // Every frame written here states its size; a payload is far below 1 GB.
    if (size == ZSTD_CONTENTSIZE_ERROR || size == ZSTD_CONTENTSIZE_UNKNOWN || size > (1u << 30))
        return std::unexpected(Error::database("error decoding column \"body\": not an event body"));
    std::string out(static_cast<std::size_t>(size), '\0');
    const std::size_t n = ZSTD_decompress_usingDict(zstd_contexts().d.get(), out.data(), out.size(), body.data(),
                                                    body.size(), reference.data(), reference.size());
    if (ZSTD_isError(n) || n != out.size())
        return std::unexpected(Error::database("error decoding column \"body\": not an event body"));
    return out;
}

int register_functions(sqlite3* db) {
    constexpr int kFlags = SQLITE_UTF8 | SQLITE_DETERMINISTIC | SQLITE_INNOCUOUS;
    int rc = sqlite3_create_function_v2(db, "event_payload", 2, kFlags, nullptr, payload_fn, nullptr, nullptr, nullptr);
    if (rc == SQLITE_OK)
        rc = sqlite3_create_function_v2(db, "event_pack", 1, kFlags, nullptr, pack_fn, nullptr, nullptr, nullptr);
    return rc;
}

}  // namespace tavlo::store::detail::event_body
