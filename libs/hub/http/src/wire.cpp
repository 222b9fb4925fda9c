/*
 * Translates between Beast's HTTP message types and the hub's own request and response types, and
 * writes the text of a response head. A parsed request goes through head_of into a RequestHead,
 * and to_message builds a Beast request back from one. On the way out, head_text asks has_body
 * which length to announce, and the body itself is not part of its text. The functions share no
 * state.
 */
#include "tavlo/hub/wire.hpp"

#include <iterator>

namespace tavlo::hub::wire {

Method method_of(http::verb v) {
    switch (v) {
        case http::verb::get: return Method::get;
        case http::verb::head: return Method::head;
        case http::verb::post: return Method::post;
        case http::verb::put: return Method::put;
        case http::verb::patch: return Method::patch;
        case http::verb::delete_: return Method::delete_;
        case http::verb::options: return Method::options;
        case http::verb::connect: return Method::connect;
        case http::verb::trace: return Method::trace;
        default: return Method::other;
    }
}

http::verb verb_of(Method m) {
    switch (m) {
        case Method::get: return http::verb::get;
        case Method::head: return http::verb::head;
        case Method::post: return http::verb::post;
        case Method::put: return http::verb::put;
        case Method::patch: return http::verb::patch;
        case Method::delete_: return http::verb::delete_;
        case Method::options: return http::verb::options;
        case Method::connect: return http::verb::connect;
        case Method::trace: return http::verb::trace;
        case Method::other: break;
    }
    return http::verb::unknown;
}

RequestHead head_of(http::request<http::empty_body>&& parsed) {
    RequestHead head;
    head.method = method_of(parsed.method());
    head.target.assign(parsed.target().data(), parsed.target().size());
    head.version = parsed.version();
    head.keep_alive = parsed.keep_alive();
    // Counted by walking the fields once, so the list is sized before they are copied.
    head.headers.reserve(static_cast<std::size_t>(std::distance(parsed.begin(), parsed.end())));
    for (const auto& f : parsed) {
        const auto name = f.name_string();
        const auto value = f.value();
        head.headers.add(std::string_view(name.data(), name.size()), std::string_view(value.data(), value.size()));
    }
    return head;
}

http::request<http::empty_body> to_message(const RequestHead& head) {
    http::request<http::empty_body> m;
    // Beast's method(verb) throws on verb::unknown, so Method::other goes in as text instead.
    if (const auto v = verb_of(head.method); v != http::verb::unknown) m.method(v);
    else m.method_string(to_string(head.method));
    m.target(head.target);
    m.version(head.version);
    // insert keeps repeated names as separate fields, where set would leave only the last.
    for (const auto& f : head.headers) m.insert(f.name, f.value);
    return m;
}

bool has_body(const Response& res) {
    const unsigned c = code(res.status);
    // Judged by status alone; the request's method plays no part, so a HEAD answer is not singled
    // out here.
    return c >= 200 && c != 204 && c != 304;
}

std::string head_text(const Response& res, unsigned version, bool keep_alive) {
    std::size_t size = 64;
    // The 4 covers the ": " and the line end of each field.
    for (const auto& f : res.headers) size += f.name.size() + f.value.size() + 4;
    std::string out;
    out.reserve(size);
    const unsigned c = code(res.status);
    // Version 11 gives "1.1" and status 404 gives '4', '0', '4'. The array has no terminating
    // zero, hence the explicit length when it is appended.
    const char line[] = {'H', 'T', 'T', 'P', '/', static_cast<char>('0' + version / 10), '.',
                         static_cast<char>('0' + version % 10), ' ', static_cast<char>('0' + c / 100 % 10),
                         static_cast<char>('0' + c / 10 % 10), static_cast<char>('0' + c % 10), ' '};
    out.append(line, sizeof line);
    out += reason(res.status);
    out += "\r\n";
    for (const auto& f : res.headers) {
        out += f.name;
        out += ": ";
        out += f.value;
        out += "\r\n";
    }
    // HTTP/1.1 keeps connections open by default and 1.0 closes them, so only a departure from the
    // default is written.
    if (version >= 11 && !keep_alive) out += "Connection: close\r\n";
    if (version < 11 && keep_alive) out += "Connection: keep-alive\r\n";
    // Every answer has always carried its length, 0 for 204 and 304 too.
    out += "Content-Length: ";
    out += std::to_string(has_body(res) ? res.body.size() : 0);
    out += "\r\n";
    out += "\r\n";
    return out;
}

}  // namespace tavlo::hub::wire
