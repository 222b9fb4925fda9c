/*
 * Carries one HTTP request through a route: its head, the matched template with path and query,
 * and its body. The body is read from the connection at most once, by read_body, and the text or
 * the error is kept. The functions ending in `_now` do not wait and rely on that earlier read. The
 * rest turns read failures into API errors, holds a read transaction for a snapshot, and hands
 * writes to another executor.
 */
#include "tavlo/hub/request.hpp"

#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/url/decode_view.hpp>
#include <boost/url/params_encoded_view.hpp>

#include <cctype>
#include <nlohmann/json.hpp>

#include "tavlo/hub/idempotency.hpp"
#include "tavlo/hub/state_inner.hpp"
#include "tavlo/net/warm_pool.hpp"
#include "tavlo/store/idempotency.hpp"

namespace tavlo::hub {

namespace detail {

Snapshot::Snapshot(const store::Store& store) {
    auto conn = store.pool().acquire();
    if (!conn) throw api_error(conn.error());
    if (auto b = (**conn).execute("BEGIN"); !b) throw api_error(b.error());
    // Set last: if BEGIN fails, the constructor throws while the connection still belongs to the
    // local variable, which releases it.
    conn_.emplace(std::move(*conn));
}

Snapshot::~Snapshot() {
    // Nothing was written; a failed ROLLBACK is left to the pool, which
    // closes a connection that still holds a transaction.
    if (conn_ && (**conn_).in_transaction()) (void)(**conn_).execute("ROLLBACK");
}

}  // namespace detail

namespace json {

namespace {
// Accepts the characters of an HTTP token: visible ASCII without the separators.
bool is_token_char(unsigned char c) {
    if (c <= 0x20 || c >= 0x7f) return false;
    return std::string_view("()<>@,;:\\\"/[]?={}").find(static_cast<char>(c)) == std::string_view::npos;
}
bool iequals(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) {
            return false;
        }
    }
    return true;
}
bool ends_with_ci(std::string_view s, std::string_view suffix) {
    return s.size() >= suffix.size() && iequals(s.substr(s.size() - suffix.size()), suffix);
}
}  // namespace

// Takes "application/json" and any "application/...+json" in any letter case, with or without
// parameters: "Application/Problem+JSON; charset=utf-8" passes, "text/json" does not.
bool is_json_content_type(std::string_view value) {
    // Covers the whole value, parameters included, though the rest of the function looks only at
    // the part before the semicolon.
    for (unsigned char c : value) {
        if ((c < 0x20 && c != '\t') || c == 0x7f || c >= 0x80) return false;
    }
    auto trim = [](std::string_view s) {
        while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
        while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
        return s;
    };
    std::string_view essence = value.substr(0, value.find(';'));
    essence = trim(essence);
    const auto slash = essence.find('/');
    if (slash == std::string_view::npos) return false;
    const std::string_view type = essence.substr(0, slash);
    const std::string_view subtype = essence.substr(slash + 1);
    if (type.empty() || subtype.empty()) return false;
    for (unsigned char c : type) {
        if (!is_token_char(c)) return false;
    }
    for (unsigned char c : subtype) {
        if (!is_token_char(c)) return false;
    }
    if (!iequals(type, "application")) return false;
    // "+json" has 5 characters, so the size check asks for a name in front of it and
    // "application/+json" is refused.
    return iequals(subtype, "json") || (subtype.size() > 5 && ends_with_ci(subtype, "+json"));
}

}  // namespace json

Request::Request(Head head, Context context) : head_(std::move(head)), ctx_(std::move(context)) {}

// The first pair with the key wins and later ones are ignored. A key without "=" gives an empty
// string, a missing key gives nullopt. Unlike in QueryReader, a plus is not turned into a space.
std::optional<std::string> Request::query(std::string_view key) const {
    boost::urls::params_encoded_view params(boost::core::string_view(query_.data(), query_.size()));
    for (auto p : params) {
        boost::urls::decode_view k(p.key);
        std::string decoded_key(k.begin(), k.end());
        if (decoded_key != key) continue;
        if (!p.has_value) return std::string();
        boost::urls::decode_view v(p.value);
        return std::string(v.begin(), v.end());
    }
    return std::nullopt;
}

void Request::set_route(std::string_view route_template, std::string path, std::string query,
                        std::vector<std::string> params) {
    template_.assign(route_template);
    path_ = std::move(path);
    query_ = std::move(query);
    params_ = std::move(params);
}

// The limit is handed to the connection only on the first read, but a kept body is measured
// against the limit of each call. Being too large at that point is not stored, so a later call
// with a higher limit can still succeed.
Task<std::expected<std::string, BodyError>> Request::read_body(std::optional<std::size_t> limit) {
    const std::size_t max = limit.value_or(body_limit_);
    // A failed read is final: the same error is returned and the connection is not read again.
    if (body_error_) co_return std::unexpected(*body_error_);
    if (!body_) {
        if (!ctx_.body) {
            // A request with no body source counts as having an empty body.
            body_.emplace();
        } else {
            auto got = co_await ctx_.body->read(max);
            if (!got) {
                body_failed_ = true;
                body_error_ = got.error();
                co_return std::unexpected(got.error());
            }
            body_ = std::move(*got);
        }
    }
    if (body_->size() > max) co_return std::unexpected(BodyError{BodyError::Kind::too_large, "length limit exceeded"});
    // Returns a copy, so the kept text stays available to later readers.
    co_return *body_;
}

Task<std::string> Request::json_text() {
    auto type = header("content-type");
    // Checked before the read, so a wrong content type is refused without waiting for the body.
    if (!type || !json::is_json_content_type(*type)) {
        throw ApiError(Status::unsupported_media_type, "unsupported_media_type",
                       "Expected request with `Content-Type: application/json`");
    }
    auto got = co_await read_body();
    if (!got) throw_body_error(got.error());
    co_return std::move(*got);
}

// Returns a reference to the kept body, so it must not be used after the request is gone.
const std::string& Request::json_text_now() const {
    auto type = header("content-type");
    if (!type || !json::is_json_content_type(*type)) {
        throw ApiError(Status::unsupported_media_type, "unsupported_media_type",
                       "Expected request with `Content-Type: application/json`");
    }
    if (auto raw = raw_body_now(); !raw) throw_body_error(raw.error());
    return *body_;
}

std::expected<std::string_view, BodyError> Request::raw_body_now() const {
    if (body_error_) return std::unexpected(*body_error_);
    // No read has taken place yet, which is a mistake in the order of calls and not the client's
    // doing, hence an internal error.
    if (!body_) throw ApiError::internal();
    if (body_->size() > body_limit_) return std::unexpected(BodyError{BodyError::Kind::too_large, "length limit exceeded"});
    return *body_;
}

// Too large becomes 413 and any other failure 400; both carry the code `invalid_json`, so only the
// status and the text tell them apart.
void Request::throw_body_error(const BodyError& e) {
    const Status status = e.kind == BodyError::Kind::too_large ? Status::payload_too_large : Status::bad_request;
    throw ApiError(status, "invalid_json", "Failed to buffer the request body: " + e.cause);
}

void Request::throw_read_error(const core::json::ReadError& error) {
    // JSON that parses but does not fit the target type gives 422; text that is not JSON gives
    // 400.
    if (error.is_data()) {
        throw ApiError(Status::unprocessable_entity, "invalid_body",
                       "Failed to deserialize the JSON body into the target type: " + error.to_string());
    }
    throw ApiError(Status::bad_request, "invalid_json",
                   "Failed to parse the request body as JSON: " + error.explanation());
}

// Relaxed order is enough for a plain count, as no other data depends on it.
void Request::count_trip() const { ctx_.state.inner().trips.fetch_add(1, std::memory_order_relaxed); }

// The work may run after this returns and on another thread, so it has to own what it captures or
// be sure that it lives long enough. The blocking pool is used only when the context has no
// writer.
void Request::write_later(std::function<void()> work) const {
    if (ctx_.writes) return ctx_.writes->post(std::move(work));
    asio::post(*ctx_.blocking, std::move(work));
}

// Stores the function and answers 101; nothing is run here.
Response Request::upgrade(UpgradeFn fn) {
    upgrade_ = std::move(fn);
    return Response(Status::switching_protocols);
}

}  // namespace tavlo::hub
