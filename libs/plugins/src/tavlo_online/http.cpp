/*
 * Runs HTTP requests on one curl multi handle that a worker thread drives. submit() checks the
 * address and builds the curl handle on the caller's thread, then queues it as a Command and wakes
 * the worker; cancel() queues in the same way. run() empties the queue, drives the transfers and
 * answers each through its Done callback. mutex_ guards the queue and the stopping flag, while the
 * map of live transfers belongs to the worker and needs no lock.
 */
#include "tavlo_online/http.hpp"

#include <algorithm>
#include <mutex>
#include <unordered_map>

#include <curl/curl.h>
#include <openssl/ssl.h>

#include <boost/url/parse.hpp>
#include <boost/url/url_view.hpp>

#include "tavlo/core/text.hpp"
#include "tavlo/net/http_status.hpp"

namespace tavlo::plugins::tavlo_online::http {

namespace {

// Goes by the parsed kind of host, not by its text, so a name such as 127.example.com is not taken
// for an address. Names are not resolved here.
bool is_loopback(const boost::urls::url_view& u) {
    switch (u.host_type()) {
        case boost::urls::host_type::ipv4:
            return u.host_ipv4_address().to_bytes()[0] == 127;
        case boost::urls::host_type::ipv6:
            return u.host_ipv6_address().is_loopback();
        case boost::urls::host_type::name:
            return core::text::ascii_lower(u.host_name()) == "localhost";
        default:
            return false;
    }
}

// The scheme a checked URL may use, "https" or "http" (loopback only).
std::expected<std::string, std::string> allowed_scheme(std::string_view url) {
    // An absolute URI needs a scheme and has no fragment, so "/menu" or an address ending in
    // "#top" already fails here.
    auto parsed = boost::urls::parse_absolute_uri(url);
    if (!parsed) return std::unexpected("not a valid address: \"" + std::string(url) + "\"");
    const auto& u = *parsed;
    if (u.scheme_id() == boost::urls::scheme::https) return std::string("https");
    if (u.scheme_id() == boost::urls::scheme::http && is_loopback(u)) return std::string("http");
    return std::unexpected("refusing to send to \"" + std::string(u.scheme()) + "://" + std::string(u.encoded_host_and_port()) +
                           "\": the service address must be https");
}

// Any result but CURLE_OK makes curl fail the connection, so a trust store that cannot be loaded
// ends the request with an error.
CURLcode load_system_trust(CURL*, void* ssl_ctx, void*) {
    // OpenSSL's own default locations, which honour SSL_CERT_FILE and
    // SSL_CERT_DIR: the same trust store as every other TLS client of the hub.
    if (SSL_CTX_set_default_verify_paths(static_cast<SSL_CTX*>(ssl_ctx)) != 1) return CURLE_SSL_CACERT_BADFILE;
    return CURLE_OK;
}

// curl may hand over the body in many pieces. Returning a count other than the one received would
// abort the transfer.
std::size_t collect(char* data, std::size_t size, std::size_t n, void* user) {
    static_cast<std::string*>(user)->append(data, size * n);
    return size * n;
}

// curl's global setup has to come before its other calls; call_once makes a second caller wait
// until the first has finished it.
void global_init() {
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

}  // namespace

// A code without a known phrase gives just its number, with no space after it.
std::string status_text(int status) {
    std::string out = std::to_string(status);
    if (auto reason = net::reason_phrase(status); !reason.empty()) {
        out += ' ';
        out += reason;
    }
    return out;
}

// Holds what curl points into while a request runs: the error buffer, the body string, the header
// list and the request's own body. It must therefore keep its address and outlive the transfer,
// which is why it is passed on as a unique_ptr.
struct Client::Transfer {
    std::uint64_t id = 0;
    CURL* easy = nullptr;
    curl_slist* headers = nullptr;
    Request request;
    std::string body;
    char error[CURL_ERROR_SIZE] = {};
    Done done;

    // The curl handle goes first because it still refers to the header list.
    ~Transfer() {
        if (easy) curl_easy_cleanup(easy);
        if (headers) curl_slist_free_all(headers);
    }
};

struct Client::Command {
    std::uint64_t id = 0;
    std::unique_ptr<Transfer> add;  // null: cancel the transfer with this id
};

Client::Client(Options options) : options_(std::move(options)) {}

std::expected<std::shared_ptr<Client>, std::string> Client::make(Options options) {
    global_init();
    std::shared_ptr<Client> client(new Client(std::move(options)));
    client->multi_ = curl_multi_init();
    if (!client->multi_) return std::unexpected(std::string("HTTP client builds: libcurl could not start"));
    // Started last, because run() reads multi_ at once. The thread gets a bare pointer, so it does
    // not keep the client alive.
    client->worker_ = std::thread([c = client.get()] { c->run(); });
    return client;
}

Client::~Client() {
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    // Cuts short the worker's poll, which could otherwise last up to a second before stopping_ is
    // seen.
    if (multi_) curl_multi_wakeup(static_cast<CURLM*>(multi_));
    if (worker_.joinable()) {
        if (worker_.get_id() == std::this_thread::get_id()) worker_.detach();
        else worker_.join();
    }
    if (multi_) curl_multi_cleanup(static_cast<CURLM*>(multi_));
}

// Either answers done here, for a refused address, a handle that cannot be made or a stopped
// client, or passes the Transfer with its done to the worker. The done built by start() posts the
// result, so the caller is not resumed from inside this call.
void Client::submit(std::uint64_t id, Request request, Done done) {
    auto refused = allowed_scheme(request.url);
    if (!refused) {
        done(std::unexpected(refused.error()));
        return;
    }
    const std::string scheme = *refused;

    auto t = std::make_unique<Transfer>();
    t->id = id;
    t->request = std::move(request);
    t->done = std::move(done);
    t->easy = curl_easy_init();
    if (!t->easy) {
        t->done(std::unexpected(std::string("the HTTP request could not be built")));
        return;
    }
    CURL* e = t->easy;
    const Request& rq = t->request;
    // Leads run() from a finished curl handle back to its Transfer. The pointer stays valid when
    // the unique_ptr is moved.
    curl_easy_setopt(e, CURLOPT_PRIVATE, t.get());
    curl_easy_setopt(e, CURLOPT_URL, rq.url.c_str());
    // Keeps curl from using signals for its timeouts, which does not go with several threads.
    curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(e, CURLOPT_USERAGENT, options_.user_agent.c_str());
    curl_easy_setopt(e, CURLOPT_TIMEOUT_MS, static_cast<long>(options_.timeout.count()));
    curl_easy_setopt(e, CURLOPT_ERRORBUFFER, t->error);
    curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, &collect);
    curl_easy_setopt(e, CURLOPT_WRITEDATA, &t->body);
    // The checked scheme is the only one curl may speak, also after a redirect.
    curl_easy_setopt(e, CURLOPT_DEFAULT_PROTOCOL, "https");
    curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, scheme.c_str());
    curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(e, CURLOPT_REDIR_PROTOCOLS_STR, scheme.c_str());
    // Clears curl's built-in certificate paths and turns its store cache off, so that trust comes
    // from load_system_trust.
    curl_easy_setopt(e, CURLOPT_CAINFO, static_cast<char*>(nullptr));
    curl_easy_setopt(e, CURLOPT_CAPATH, static_cast<char*>(nullptr));
    curl_easy_setopt(e, CURLOPT_CA_CACHE_TIMEOUT, 0L);
    curl_easy_setopt(e, CURLOPT_SSL_CTX_FUNCTION, &load_system_trust);

    for (const auto& h : rq.headers) {
        const std::string line = h.name + ": " + h.value;
        // The list copies the text, so the local line may go at the end of the pass.
        t->headers = curl_slist_append(t->headers, line.c_str());
    }
    // No waiting for "100 Continue" before a large body.
    t->headers = curl_slist_append(t->headers, "Expect:");

    if (rq.method == "POST" || rq.method == "PUT") {
        if (rq.method == "POST") curl_easy_setopt(e, CURLOPT_POST, 1L);
        else curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, "PUT");
        // With the size given, a body holding zero bytes goes out whole. curl does not copy the
        // data set on the next line, so it has to stay in t->request.
        curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(rq.body ? rq.body->size() : 0));
        curl_easy_setopt(e, CURLOPT_POSTFIELDS, rq.body ? rq.body->data() : "");
        // Without a body no content type is claimed.
        const bool typed = std::any_of(rq.headers.begin(), rq.headers.end(),
                                       [](const Header& h) { return core::text::ascii_lower(h.name) == "content-type"; });
        // A name with nothing after the colon removes the form content type that curl would add to
        // a POST by itself.
        if (!typed) t->headers = curl_slist_append(t->headers, "Content-Type:");
    } else if (rq.method != "GET") {
        curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, rq.method.c_str());
    }
    curl_easy_setopt(e, CURLOPT_HTTPHEADER, t->headers);

    {
        std::lock_guard lock(mutex_);
        if (!stopping_) {
            // Moving t leaves it null, so a t still set below means that the client is stopping
            // and the request has to be answered here, outside the lock.
            queue_.push_back(Command{id, std::move(t)});
        }
    }
    if (t) {
        t->done(std::unexpected(std::string("the HTTP client has stopped")));
        return;
    }
    // Waking is a call that curl allows from another thread while the worker uses the multi
    // handle.
    curl_multi_wakeup(static_cast<CURLM*>(multi_));
}

// Leaves a note for the worker, which alone may touch a live transfer. Once the client is stopping
// no note is needed, as run() answers what is still live.
void Client::cancel(std::uint64_t id) {
    {
        std::lock_guard lock(mutex_);
        if (stopping_) return;
        queue_.push_back(Command{id, nullptr});
    }
    curl_multi_wakeup(static_cast<CURLM*>(multi_));
}

void Client::run() {
    auto* multi = static_cast<CURLM*>(multi_);
    std::unordered_map<std::uint64_t, std::unique_ptr<Transfer>> live;
    // Ends one transfer; no code means it was cancelled. It leaves the map first, so a cancel that
    // arrives after completion finds nothing and done is not called twice.
    auto finish = [&](std::uint64_t id, std::optional<CURLcode> code) {
        auto it = live.find(id);
        if (it == live.end()) return;
        std::unique_ptr<Transfer> t = std::move(it->second);
        live.erase(it);
        // curl wants a handle taken off the multi handle before it is cleaned up, which happens
        // when t goes out of scope.
        curl_multi_remove_handle(multi, t->easy);
        if (!code) {
            t->done(std::unexpected(std::string("the request was aborted")));
            return;
        }
        if (*code != CURLE_OK) {
            std::string text = curl_easy_strerror(*code);
            if (t->error[0] != '\0') text += std::string(": ") + t->error;
            t->done(std::unexpected(std::move(text)));
            return;
        }
        Response r;
        // A 404 or 500 also gets here: an answer arrived, and judging its status is left to the
        // caller.
        long status = 0;
        curl_easy_getinfo(t->easy, CURLINFO_RESPONSE_CODE, &status);
        r.status = static_cast<int>(status);
        char* url = nullptr;
        curl_easy_getinfo(t->easy, CURLINFO_EFFECTIVE_URL, &url);
        r.url = url ? url : t->request.url;
        r.body = std::move(t->body);
        curl_off_t after = 0;
        if (curl_easy_getinfo(t->easy, CURLINFO_RETRY_AFTER, &after) == CURLE_OK && after > 0)
            r.retry_after = std::chrono::seconds(after);
        t->done(std::move(r));
    };

    for (;;) {
        std::vector<Command> commands;
        bool stop = false;
        {
            // The queue and the flag are read under one lock. Nothing is queued once stopping_ is
            // set, so the batch taken with stop is the last one and no request is left behind in
            // the queue.
            std::lock_guard lock(mutex_);
            commands.swap(queue_);
            stop = stopping_;
        }
        for (auto& c : commands) {
            if (c.add) {
                if (curl_multi_add_handle(multi, c.add->easy) != CURLM_OK) {
                    c.add->done(std::unexpected(std::string("the HTTP request could not be started")));
                    continue;
                }
                live.emplace(c.id, std::move(c.add));
            } else {
                finish(c.id, std::nullopt);
            }
        }
        if (stop) break;

        int running = 0;
        curl_multi_perform(multi, &running);
        int queued = 0;
        while (CURLMsg* m = curl_multi_info_read(multi, &queued)) {
            if (m->msg != CURLMSG_DONE) continue;
            void* priv = nullptr;
            curl_easy_getinfo(m->easy_handle, CURLINFO_PRIVATE, &priv);
            // Copied before finish(), because removing the handle makes m invalid.
            const CURLcode code = m->data.result;
            finish(static_cast<Transfer*>(priv)->id, code);
        }
        // Returns early on network activity or a wakeup, and a wakeup sent just before the poll
        // begins still counts.
        curl_multi_poll(multi, nullptr, 0, 1000, nullptr);
    }

    // Requests still under way are answered too, or their callers would wait forever.
    for (auto& [id, t] : live) {
        curl_multi_remove_handle(multi, t->easy);
        t->done(std::unexpected(std::string("the HTTP client has stopped")));
    }
}

}  // namespace tavlo::plugins::tavlo_online::http
