/*
 * Shows the application's pages in GTK windows backed by WebKit and carries calls between those
 * pages and the application. One shell owns the web context and answers page requests from
 * embedded files; a peer per window registers itself in the shell's label table and leaves it when
 * destroyed. Page messages become application calls whose replies return through the main loop,
 * the one place where GTK and the table are touched. Create the shell first, open windows on it,
 * then run the loop. Each peer also watches its page process, reloads a page that ended and shows
 * a native notice when that keeps happening.
 */
#include "gtk_shell.hpp"

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <deque>
#include <nlohmann/json.hpp>

#include "tavlo/app/opener.hpp"

namespace tavlo::app::window {

extern const char* const kBridgeSource;  // bridge.js, generated

namespace {

using nlohmann::json;

// A function run once on the main loop.
gboolean run_posted(gpointer data) {
    (*static_cast<std::function<void()>*>(data))();
    // Removing the source after one call is what makes posted work run once; GLib then calls
    // drop_posted to free it.
    return G_SOURCE_REMOVE;
}
// Kept apart from the run so that GLib frees the function even when its source goes away without
// having run.
void drop_posted(gpointer data) { delete static_cast<std::function<void()>*>(data); }

// The shell's own words, in the system's language as the page's are before setup.
bool spanish() {
    // The list is in order of preference and only its first entry counts: `es_MX.UTF-8` first
    // gives true, `en_GB` first gives false even if Spanish follows.
    const gchar* const* names = g_get_language_names();
    return names != nullptr && names[0] != nullptr && g_str_has_prefix(names[0], "es");
}

bool ours(const char* uri) {
    return uri != nullptr && std::string_view(uri).starts_with(std::string(embedded::kOrigin) + "/");
}

// --------------------------------------------------------------- the scheme

void answer_scheme(WebKitURISchemeRequest* request, gpointer data) {
    // The shell comes in as a bare pointer, so it has to outlive the requests of its context. Its
    // policy is read anew for each request, which lets a load after set_policy get the new one.
    const auto* shell = static_cast<const GtkShell*>(data);
    const char* uri = webkit_uri_scheme_request_get_uri(request);
    const char* method = webkit_uri_scheme_request_get_http_method(request);
    embedded::Answer a;
    if (!ours(uri)) {
        a = embedded::serve({}, "", shell->policy());  // 404 for any other host
    } else if (method != nullptr && std::string_view(method) != "GET" && std::string_view(method) != "HEAD") {
        // Takes the answer for an empty file table first, so its headers and content type are
        // kept, and then replaces status and text. HEAD is let through and served like GET.
        a = embedded::serve({}, "", shell->policy());
        a.status = 405;
        a.body = "method not allowed";
    } else {
        // Left empty when the request names no version it already has; serve then has nothing to
        // compare with.
        std::optional<std::string_view> etag;
        if (SoupMessageHeaders* in = webkit_uri_scheme_request_get_http_headers(request)) {
            if (const char* v = soup_message_headers_get_one(in, "If-None-Match")) etag = v;
        }
        const std::string_view rest = std::string_view(uri).substr(std::string_view(embedded::kOrigin).size());
        a = embedded::serve(shell->options().files, rest, shell->policy(), etag);
    }
    // The stream is read after this function has returned, so the text moves to the heap and
    // belongs to the GBytes, which deletes it when its last reference goes.
    auto* body = new std::string(std::move(a.body));
    GBytes* bytes = g_bytes_new_with_free_func(body->data(), body->size(),
                                               [](gpointer p) { delete static_cast<std::string*>(p); }, body);
    GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
    WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, static_cast<gint64>(g_bytes_get_size(bytes)));
    webkit_uri_scheme_response_set_status(response, static_cast<guint>(a.status), nullptr);
    webkit_uri_scheme_response_set_content_type(response, a.content_type.c_str());
    SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    // Appending keeps headers that occur more than once. The content type is set by replacement
    // afterwards, so it appears a single time even if the answer's own list held one too.
    for (const auto& [k, v] : a.headers) soup_message_headers_append(headers, k.c_str(), v.c_str());
    soup_message_headers_replace(headers, "Content-Type", a.content_type.c_str());
    webkit_uri_scheme_response_set_http_headers(response, headers);  // takes them
    webkit_uri_scheme_request_finish_with_response(request, response);
    // Finishing the request takes the references it needs; these three calls drop the ones made
    // here.
    g_object_unref(response);
    g_object_unref(stream);
    g_bytes_unref(bytes);
}

// --------------------------------------------------------------- replies

// A page's pending call. Released on the main thread whoever drops it last.
struct PendingReply {
    WebKitScriptMessageReply* reply;
    JSCContext* js;
    std::atomic<bool> answered{false};

    // Takes its own references to the reply and the script context, since the answer may come long
    // after WebKit's message callback has returned.
    PendingReply(WebKitScriptMessageReply* r, JSCContext* c) : reply(webkit_script_message_reply_ref(r)), js(JSC_CONTEXT(g_object_ref(c))) {}
    ~PendingReply() {
        // The handles are copied out because the release may run on a later turn of the main loop,
        // when this object no longer exists.
        auto* r = reply;
        auto* c = js;
        auto release = new std::function<void()>([r, c] {
            webkit_script_message_reply_unref(r);
            g_object_unref(c);
        });
        g_main_context_invoke_full(nullptr, G_PRIORITY_DEFAULT, run_posted, release, drop_posted);
    }
    // Gives the page its answer, once: the first caller flips the flag and later ones return
    // without effect. Must run on the main thread, as it builds a script value.
    void settle(const shell::Reply& result) {
        if (answered.exchange(true)) return;
        // The value goes in as it stands, so result.json has to be valid JSON already. A success
        // holding `3` becomes `{"ok":true,"value":3}`, which the page receives as a string.
        const std::string text = std::string(R"({"ok":)") + (result.ok ? "true" : "false") + R"(,"value":)" + result.json + "}";
        JSCValue* v = jsc_value_new_string(js, text.c_str());
        webkit_script_message_reply_return_value(reply, v);
        g_object_unref(v);
    }
};

}  // namespace

// --------------------------------------------------------------- windows

class GtkPeer : public shell::WindowPeer {
public:
    // Builds the window in a fixed order: message channel, web view, GTK window, then the first
    // load and the entry in the shell's table. Runs on the main thread; open_window has already
    // checked that the label is free.
    GtkPeer(GtkShell& shell, shell::App& app, const shell::WindowConfig& c) : shell_(shell), app_(app), label_(c.label) {
        WebKitUserContentManager* content = webkit_user_content_manager_new();
        // The notification permission is written into the script here, so a window keeps the value
        // it was created with. Injection at document start puts the bridge in place before the
        // page's own scripts run.
        const std::string source = bridge_script(shell.options(), shell.notification_permission());
        WebKitUserScript* script = webkit_user_script_new(source.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                          WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
        webkit_user_content_manager_add_script(content, script);
        webkit_user_script_unref(script);
        // Connected before the handler is registered, so a message cannot arrive with nobody
        // listening.
        g_signal_connect(content, "script-message-with-reply-received::tavlo", G_CALLBACK(on_message), this);
        webkit_user_content_manager_register_script_message_handler_with_reply(content, "tavlo", nullptr);

        // A related view runs in the web process of the other one (a second
        // page process costs well over 100 MiB); it takes its context from it.
        // Its content manager, scheme and policies stay its own.
        GtkPeer* related = c.related.empty() ? nullptr : shell.find(c.related);
        // A label that matches no open window is not an error: the view then gets the shell's own
        // context, as if no related window had been named.
        if (related != nullptr) {
            view_ = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "related-view", related->view(),
                                                 "user-content-manager", content, nullptr));
        } else {
            view_ = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", shell.context_,
                                                 "user-content-manager", content, nullptr));
        }
        g_object_unref(content);  // the view holds it
        WebKitSettings* settings = webkit_web_view_get_settings(view_);
        webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
        // Setting the variable is enough to turn the tools on; its value is not read, so even `0`
        // or an empty value does it.
        webkit_settings_set_enable_developer_extras(settings, std::getenv("TAVLO_DEVTOOLS") != nullptr);
        g_signal_connect(view_, "decide-policy", G_CALLBACK(on_policy), this);
        g_signal_connect(view_, "create", G_CALLBACK(on_create), this);
        g_signal_connect(view_, "load-changed", G_CALLBACK(on_load), this);
        g_signal_connect(view_, "permission-request", G_CALLBACK(on_permission), this);
        g_signal_connect(view_, "web-process-terminated", G_CALLBACK(on_page_ended), this);
        g_signal_connect(view_, "notify::is-web-process-responsive", G_CALLBACK(on_responsive), this);

        window_ = GTK_WINDOW(gtk_window_new(GTK_WINDOW_TOPLEVEL));
        // Adds a reference of this object's own, so that window_ stays a valid pointer through
        // gtk_widget_destroy until the destructor lets go. The view gets no such reference: the
        // window's widget tree keeps it alive.
        g_object_ref_sink(window_);
        gtk_window_set_title(window_, c.title.c_str());
        gtk_window_set_default_size(window_, static_cast<gint>(c.inner.width), static_cast<gint>(c.inner.height));
        if (c.min_inner) {
            GdkGeometry g{};
            g.min_width = static_cast<gint>(c.min_inner->width);
            g.min_height = static_cast<gint>(c.min_inner->height);
            gtk_window_set_geometry_hints(window_, nullptr, &g, GDK_HINT_MIN_SIZE);
        }
        g_signal_connect(window_, "delete-event", G_CALLBACK(on_delete), this);
        GtkWidget* overlay = gtk_overlay_new();
        gtk_container_add(GTK_CONTAINER(overlay), GTK_WIDGET(view_));
        gtk_overlay_add_overlay(GTK_OVERLAY(overlay), make_notice());
        gtk_container_add(GTK_CONTAINER(window_), overlay);
        gtk_widget_show_all(GTK_WIDGET(window_));
        // Showing the window shows everything inside it, the notice included, so the notice has to
        // be hidden again afterwards.
        gtk_widget_hide(notice_);

        // The configured query carries no question mark of its own: page `main.html` with query
        // `id=4` opens as `/main.html?id=4` under the origin.
        uri_ = fmt::format("{}/{}", embedded::kOrigin, c.page);
        if (!c.query.empty()) uri_ += "?" + c.query;
        webkit_web_view_load_uri(view_, uri_.c_str());
        // From here on find() knows the window, and asynchronous answers that carry its label can
        // reach it.
        shell_.peers_[label_] = this;
        // The timer holds a bare pointer to this object and repeats until the destructor removes
        // it.
        ping_timer_ = g_timeout_add(kPingMs, [](gpointer data) -> gboolean {
            static_cast<GtkPeer*>(data)->ping();
            return G_SOURCE_CONTINUE;
        }, this);
    }

    // Leaves the table first, so that a late answer looks up the label and finds nothing. Timers
    // and signal handlers go next, because both hold this object's address and destroying the
    // widgets could still call them. The view is used before gtk_widget_destroy, which takes it
    // down with the window.
    ~GtkPeer() override {
        shell_.peers_.erase(label_);
        if (stuck_timer_ != 0) g_source_remove(stuck_timer_);
        if (retry_timer_ != 0) g_source_remove(retry_timer_);
        if (ping_timer_ != 0) g_source_remove(ping_timer_);
        g_signal_handlers_disconnect_by_data(view_, this);
        g_signal_handlers_disconnect_by_data(webkit_web_view_get_user_content_manager(view_), this);
        g_signal_handlers_disconnect_by_data(window_, this);
        gtk_widget_destroy(GTK_WIDGET(window_));
        g_object_unref(window_);
    }

    std::expected<void, std::string> unminimize() override {
        gtk_window_deiconify(window_);
        return {};
    }
    std::expected<void, std::string> show() override {
        gtk_widget_show(GTK_WIDGET(window_));
        return {};
    }
    std::expected<void, std::string> set_focus() override {
        // No input event leads here, so there is no event time to pass and the current-time
        // constant stands in. Raising the window alone does not put the keyboard in the page,
        // hence the grab on the view.
        gtk_window_present_with_time(window_, GDK_CURRENT_TIME);
        gtk_widget_grab_focus(GTK_WIDGET(view_));
        return {};
    }

    WebKitWebView* view() const { return view_; }
    GtkWindow* window() const { return window_; }
    int loads() const { return loads_; }
    // The words the window shows instead of its page; empty while the page shows.
    std::string notice() const {
        // The label keeps its text while hidden, so visibility decides whether there is a notice,
        // not the text.
        return gtk_widget_get_visible(notice_) ? gtk_label_get_text(GTK_LABEL(notice_text_)) : "";
    }
    GtkWidget* notice_widget() const { return notice_; }
    // A page served under another policy than the shell's is served again.
    void follow_policy() {
        // Compares with the policy recorded when the current page was committed, so calling this
        // again after the reload does nothing. Before a first commit the record is empty and any
        // non-empty policy starts the opening load over.
        if (policy_ == shell_.policy()) return;
        spdlog::info("window `{}`: the page is loaded again under the policy that names the hub's port", label_);
        reload();
    }
    // As a tap on the notice's button.
    void retry() {
        // Goes through the button's signal, so it takes the same path as a real tap. Without a
        // visible notice it has no effect.
        if (gtk_widget_get_visible(notice_)) gtk_button_clicked(GTK_BUTTON(retry_button_));
    }

private:
    // ---- a page process that ends or stops answering
    //
    // The page is loaded again (it finds its place from the hub). A page that
    // keeps ending is not loaded over and over: the window says so in words,
    // tries again by itself after a while, and at once on a tap.

    static void on_page_ended(WebKitWebView*, WebKitWebProcessTerminationReason reason, gpointer data) {
        // Where every end of a page process arrives, whether it crashed or the shell ended it. It
        // clears the hang bookkeeping, counts the end and then chooses between another load and
        // the notice.
        auto* self = static_cast<GtkPeer*>(data);
        // stuck_ is looked at first: when the shell ended the process itself, WebKit's reason
        // would say only that it was terminated, not that the page hung.
        const char* why = self->stuck_                                      ? "stopped answering and was ended"
                          : reason == WEBKIT_WEB_PROCESS_CRASHED             ? "crashed"
                          : reason == WEBKIT_WEB_PROCESS_EXCEEDED_MEMORY_LIMIT ? "went over its memory limit"
                                                                              : "was ended";
        self->stuck_ = false;
        // The open question went down with the process. Were it kept, its age would count against
        // the freshly loaded page.
        self->pinged_ = 0;
        if (self->stuck_timer_ != 0) {
            g_source_remove(self->stuck_timer_);
            self->stuck_timer_ = 0;
        }
        // A steady clock, so a change of the system time neither forgets ends nor keeps them too
        // long.
        const auto now = std::chrono::steady_clock::now();
        while (!self->ends_.empty() && now - self->ends_.front() > kEndsWindow) self->ends_.pop_front();
        // The present end counts too. Ends at 0, 10 and 20 s each load the page again, and one at
        // 30 s makes four, more than three, and brings the notice. Had the fourth come at 65 s,
        // the one at 0 would have been dropped, leaving three and another load.
        self->ends_.push_back(now);
        if (self->ends_.size() > kReloadsPerWindow) {
            spdlog::error("window `{}`: its page process {}, {} times within {} s; the window says so and tries again in {} s",
                          self->label_, why, self->ends_.size(), kEndsWindow.count(), kRetryMs / 1000);
            self->show_notice();
            return;
        }
        spdlog::warn("window `{}`: its page process {}; the page is loaded again", self->label_, why);
        self->reload();
    }

    static void on_responsive(WebKitWebView* view, GParamSpec*, gpointer data) {
        auto* self = static_cast<GtkPeer*>(data);
        // The page answers again within the grace, so the pending end is called off.
        if (webkit_web_view_get_is_web_process_responsive(view)) {
            if (self->stuck_timer_ != 0) g_source_remove(self->stuck_timer_);
            self->stuck_timer_ = 0;
            return;
        }
        // A grace already running is left alone; starting it over would put off the end of a
        // silent page.
        if (self->stuck_timer_ != 0) return;
        // WebKit says so after a few seconds of silence; a page still silent
        // after the grace is ended, which loads it again.
        self->stuck_timer_ = g_timeout_add(kStuckGraceMs, [](gpointer data) -> gboolean {
            auto* self = static_cast<GtkPeer*>(data);
            // Cleared before anything else because this source ends by its return value. Ending
            // the process leads to on_page_ended, which would otherwise try to remove the very
            // timer that is running.
            self->stuck_timer_ = 0;
            if (!webkit_web_view_get_is_web_process_responsive(self->view_)) {
                spdlog::warn("window `{}`: its page does not answer input; its page process is ended", self->label_);
                // Set before the call, so that on_page_ended can tell this end from a crash.
                self->stuck_ = true;
                webkit_web_view_terminate_web_process(self->view_);
            }
            return G_SOURCE_REMOVE;
        }, self);
    }

    // WebKit notices a silent page only while it waits for an answer (an
    // input event): a page that hangs with nobody touching it would never be
    // seen. The window asks its page a trivial question every few seconds; a
    // question unanswered for kStuckMs ends the page process.
    void ping() {
        // A question is still open, so no second one is asked: its age is measured from when it
        // was put. The clock counts microseconds, hence the factor of 1000. With a tick every 2 s
        // and a limit of 10 s, a hang is acted on at the first tick at which the question is at
        // least 10 s old.
        if (pinged_ != 0) {
            if (g_get_monotonic_time() - pinged_at_ < gint64{kStuckMs} * 1000 || stuck_) return;
            spdlog::warn("window `{}`: its page has not answered for {} s; its page process is ended", label_,
                         kStuckMs / 1000);
            pinged_ = 0;
            stuck_ = true;
            webkit_web_view_terminate_web_process(view_);
            return;
        }
        // Counted over all windows, so a late answer cannot match the question of a later window
        // that reuses the label.
        static unsigned asked = 0;
        pinged_ = ++asked;
        pinged_at_ = g_get_monotonic_time();
        // Carries the label instead of the peer's address, since the window may be gone when the
        // answer comes. The shell is held by address and has to outlive the question.
        struct Ping {
            GtkShell* shell;
            std::string label;
            unsigned ask;
        };
        webkit_web_view_call_async_javascript_function(
            view_, "return 1;", -1, nullptr, nullptr, nullptr, nullptr,
            [](GObject* source, GAsyncResult* res, gpointer data) {
                std::unique_ptr<Ping> p(static_cast<Ping*>(data));
                GError* error = nullptr;
                // The finish call gives either a value or an error, and both are owned here. What
                // the page returned is not looked at; that the call came back is enough.
                JSCValue* v = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(source), res, &error);
                if (error != nullptr) g_error_free(error);
                if (v != nullptr) g_object_unref(v);
                // An answer, or a page that is not there to answer (loading, ended): not a hang.
                GtkPeer* peer = p->shell->find(p->label);
                // Only the answer to the open question clears it. If question 7 was dropped with
                // its process and 8 is now open, a late answer to 7 leaves 8 standing.
                if (peer != nullptr && peer->pinged_ == p->ask) peer->pinged_ = 0;
            },
            new Ping{&shell_, label_, pinged_});
    }

    // The page the window last showed, or the one it opened with.
    void reload() { webkit_web_view_load_uri(view_, shown_.empty() ? uri_.c_str() : shown_.c_str()); }

    // Leaves a retry timer that is already running as it is, so showing the notice again does not
    // push the next try further away.
    void show_notice() {
        gtk_widget_show(notice_);
        if (retry_timer_ == 0) {
            retry_timer_ = g_timeout_add(kRetryMs, [](gpointer data) -> gboolean {
                auto* self = static_cast<GtkPeer*>(data);
                // The running source ends by its return value. With the id at zero, try_again does
                // not remove it a second time.
                self->retry_timer_ = 0;
                self->try_again();
                return G_SOURCE_REMOVE;
            }, this);
        }
    }

    // Reached from the timer, with the id already zero, or from the button, where the timer still
    // runs and must go so that it does not load the page once more later.
    void try_again() {
        if (retry_timer_ != 0) g_source_remove(retry_timer_);
        retry_timer_ = 0;
        gtk_widget_hide(notice_);
        // Forgetting the earlier ends gives the page a full new allowance of three reloads. With
        // the old entries left in, one more end could bring the notice straight back.
        ends_.clear();
        spdlog::warn("window `{}`: the page is loaded again after its notice", label_);
        reload();
    }

    // Drawn by GTK, so it shows while no page process does.
    GtkWidget* make_notice() {
        // The language is chosen once, when the window is made.
        const bool es = spanish();
        notice_ = gtk_box_new(GTK_ORIENTATION_VERTICAL, 16);
        gtk_widget_set_name(notice_, "tavlo-notice");
        gtk_widget_set_halign(notice_, GTK_ALIGN_FILL);
        gtk_widget_set_valign(notice_, GTK_ALIGN_FILL);
        GtkCssProvider* css = gtk_css_provider_new();
        gtk_css_provider_load_from_data(
            css, "#tavlo-notice { background-color: #f6f4ef; } label { color: #1d1d1b; font-size: 18px; }"
                 " button { min-height: 48px; min-width: 180px; font-size: 18px; }",
            -1, nullptr);
        // In GTK 3 a provider added to a style context styles that widget alone and not its
        // children, so the box, the label and the button each get it.
        gtk_style_context_add_provider(gtk_widget_get_style_context(notice_), GTK_STYLE_PROVIDER(css),
                                       GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
        notice_text_ = gtk_label_new(
            es ? "Esta pantalla dejó de funcionar varias veces seguidas.\n"
                 "Vuelve a empezar sola en medio minuto; toca «Reintentar» para empezar ya.\n"
                 "Si sigue fallando, reinicia tavlo."
               : "This screen stopped working several times in a row.\n"
                 "It starts again by itself in half a minute; tap “Try again” to start it now.\n"
                 "If it keeps stopping, restart tavlo.");
        gtk_label_set_justify(GTK_LABEL(notice_text_), GTK_JUSTIFY_CENTER);
        gtk_label_set_line_wrap(GTK_LABEL(notice_text_), TRUE);
        gtk_style_context_add_provider(gtk_widget_get_style_context(notice_text_), GTK_STYLE_PROVIDER(css),
                                       GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
        retry_button_ = gtk_button_new_with_label(es ? "Reintentar" : "Try again");
        gtk_widget_set_halign(retry_button_, GTK_ALIGN_CENTER);
        gtk_style_context_add_provider(gtk_widget_get_style_context(retry_button_), GTK_STYLE_PROVIDER(css),
                                       GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
        // The plus sign turns the lambda into a plain function pointer, which the G_CALLBACK cast
        // needs.
        g_signal_connect(retry_button_, "clicked", G_CALLBACK(+[](GtkButton*, gpointer data) {
                             static_cast<GtkPeer*>(data)->try_again();
                         }), this);
        // The three style contexts hold their own references to the provider.
        g_object_unref(css);
        // Two empty boxes that both expand share the spare height equally, which keeps the text
        // and the button in the vertical middle.
        GtkWidget* spacer_top = gtk_box_new(GTK_ORIENTATION_VERTICAL, 0);
        GtkWidget* spacer_bottom = gtk_box_new(GTK_ORIENTATION_VERTICAL, 0);
        gtk_box_pack_start(GTK_BOX(notice_), spacer_top, TRUE, TRUE, 0);
        gtk_box_pack_start(GTK_BOX(notice_), notice_text_, FALSE, FALSE, 0);
        gtk_box_pack_start(GTK_BOX(notice_), retry_button_, FALSE, FALSE, 0);
        gtk_box_pack_start(GTK_BOX(notice_), spacer_bottom, TRUE, TRUE, 0);
        return notice_;
    }

    // More ends than this within the window of time: the notice instead of another load.
    static constexpr std::size_t kReloadsPerWindow = 3;
    // Ends older than this are forgotten before the count is compared with kReloadsPerWindow.
    static constexpr std::chrono::seconds kEndsWindow{60};
    // Added to the time WebKit itself waits before it calls the process unresponsive.
    static constexpr guint kStuckGraceMs = 2000;
    static constexpr guint kPingMs = 2000;
    // Checked only when a ping is due, so the real wait can run past this by up to about one
    // kPingMs.
    static constexpr guint kStuckMs = 10000;
    // The notice promises half a minute in both languages; change its words along with this
    // number.
    static constexpr guint kRetryMs = 30000;

    // Turns one message from the page into a command call. Each check that fails answers the page
    // with a refusal, and every path returns TRUE because the reply is being taken care of here,
    // now or later.
    static gboolean on_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                               gpointer data) {
        auto* self = static_cast<GtkPeer*>(data);
        // Shared, because the application may keep or copy the respond function. The last holder,
        // on whatever thread, releases the page's call.
        auto pending = std::make_shared<PendingReply>(reply, jsc_value_get_context(value));
        auto refuse = [&](const std::string& why) { pending->settle(shell::Reply::error_text(why)); };
        // Only pages of the embedded interface talk to the shell.
        if (!ours(webkit_web_view_get_uri(self->view_))) {
            refuse("this page may not call desktop commands");
            return TRUE;
        }
        if (!jsc_value_is_string(value)) {
            refuse("a command call must be JSON text");
            return TRUE;
        }
        char* text = jsc_value_to_string(value);
        // Parsing is told not to throw: broken text gives a discarded value, which is no object
        // and so falls to the refusal below.
        json message = json::parse(text, nullptr, false);
        g_free(text);
        if (!message.is_object() || !message.contains("name") || !message["name"].is_string()) {
            refuse("a command call needs a name");
            return TRUE;
        }
        // A call without `args` gets an empty object, so `{"name":"x"}` and
        // `{"name":"x","args":{}}` reach the application alike. The window label comes from this
        // peer and not from the message, so a page cannot speak for another window.
        shell::Invoke call{.command = message["name"].get<std::string>(),
                           .args = message.contains("args") ? message["args"] : json::object(),
                           .window = self->label_,
                           .respond = {}};
        // Answers come from any thread; they are given on the main thread.
        call.respond = [pending](shell::Reply r) {
            // Holds the pending call until the delivery has run, even if the respond function is
            // dropped in between.
            auto deliver = new std::function<void()>([pending, r = std::move(r)] { pending->settle(r); });
            g_main_context_invoke_full(nullptr, G_PRIORITY_DEFAULT, run_posted, deliver, drop_posted);
        };
        self->app_.invoke(std::move(call));
        return TRUE;
    }

    // Decides where a navigation may go. Inside the window only pages of the embedded origin load;
    // anything meant for a new window is stopped here and at most handed to the system.
    static gboolean on_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                              gpointer data) {
        auto* self = static_cast<GtkPeer*>(data);
        if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION &&
            type != WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
            return FALSE;  // answers: WebKit's own handling
        }
        WebKitNavigationAction* action =
            webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
        const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
        const bool link = webkit_navigation_action_get_navigation_type(action) == WEBKIT_NAVIGATION_TYPE_LINK_CLICKED;
        const bool primary = webkit_navigation_action_get_mouse_button(action) == 1;
        const bool modified = (webkit_navigation_action_get_modifiers(action) & (GDK_CONTROL_MASK | GDK_SHIFT_MASK)) != 0;
        // Ctrl or Shift with a click counts as asking for a new window even when WebKit reports a
        // plain navigation.
        const bool new_window = type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION || modified;
        if (new_window) {
            // Only a primary-button click on a link with an allowed address is opened outside. A
            // Ctrl-click on such a link is passed to open_link; a script's own attempt to open a
            // window is no link click and is dropped. In both cases this view stays on its page.
            if (link && primary && uri != nullptr && opener::allowed_url(uri)) self->shell_.open_link(uri);
            webkit_policy_decision_ignore(decision);
            return TRUE;
        }
        // A plain click on a link to a foreign address ends here as well: it is ignored and
        // nothing opens.
        if (ours(uri)) webkit_policy_decision_use(decision);
        else webkit_policy_decision_ignore(decision);
        return TRUE;
    }

    // Returning no widget tells WebKit that no new view is made for a page that asks for a window.
    static GtkWidget* on_create(WebKitWebView*, WebKitNavigationAction*, gpointer) { return nullptr; }

    static void on_load(WebKitWebView* view, WebKitLoadEvent event, gpointer data) {
        auto* self = static_cast<GtkPeer*>(data);
        // Counts finished loads, reloads included, for callers that wait for the next one.
        if (event == WEBKIT_LOAD_FINISHED) ++self->loads_;
        if (event == WEBKIT_LOAD_COMMITTED) {
            // Only addresses of the embedded origin are remembered, so reload() cannot be led to
            // another page. The policy is noted at the same moment for follow_policy to compare.
            if (const char* now = webkit_web_view_get_uri(view); ours(now)) self->shown_ = now;
            self->policy_ = self->shell_.policy();
        }
    }

    // Pages ask nothing of the platform (camera, location, ...): refused.
    static gboolean on_permission(WebKitWebView*, WebKitPermissionRequest* request, gpointer) {
        webkit_permission_request_deny(request);
        return TRUE;
    }

    // TRUE keeps GTK from destroying the window on its own. It goes away through the application's
    // close_window, once the page has agreed or stayed silent.
    static gboolean on_delete(GtkWidget*, GdkEvent*, gpointer data) {
        static_cast<GtkPeer*>(data)->ask_page_to_close();
        return TRUE;
    }

    // A close the person asked for goes to the page first: a page with work
    // that would be lost (orders typed and not sent) cancels the event and
    // closes later through "window:close-confirmed". A page that does not
    // answer in time is closed anyway, so a stuck page never keeps a window.
    void ask_page_to_close() {
        static unsigned asked = 0;  // over every window: a stale answer never matches a later window's ask
        const unsigned ask = ++asked;
        // A newer ask replaces the older one. If the person closes twice, asks 1 and 2 are both
        // under way, but only an answer or timeout for 2 is acted on.
        asking_ = ask;
        struct Asked {
            GtkShell* shell;
            std::string label;
            unsigned ask;
            bool held;  // the page's answer: it cancelled the close
        };
        // Acts on the page's answer, or on its silence; only the latest ask of
        // a window that still exists counts.
        static constexpr auto settle = [](const Asked& a) {
            GtkPeer* peer = a.shell->find(a.label);
            if (peer == nullptr || peer->asking_ != a.ask) return;
            // Cleared before the close, since the peer may not be touched after it. It also makes
            // the second of the two callbacks, answer or timeout, do nothing: a page that holds
            // the close after 1 s is left open when the 3 s run out.
            peer->asking_ = 0;
            if (!a.held) peer->app_.close_window(peer->label_);  // destroys the window
        };
        // dispatchEvent gives false when a listener cancelled the event, so the negation is true
        // exactly when the page holds the close. With no listener the result is false and the
        // window closes.
        static constexpr const char* kAsk =
            "return !window.dispatchEvent(new CustomEvent('tavlo:close-requested', {cancelable: true}));";
        webkit_web_view_call_async_javascript_function(
            view_, kAsk, -1, nullptr, nullptr, nullptr, nullptr,
            [](GObject* source, GAsyncResult* res, gpointer data) {
                std::unique_ptr<Asked> a(static_cast<Asked*>(data));
                GError* error = nullptr;
                JSCValue* v = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(source), res, &error);
                if (error != nullptr) g_error_free(error);
                // An error, a missing value or one that is not a boolean all count as not held, so
                // a page that cannot answer does not block the close.
                a->held = v != nullptr && jsc_value_is_boolean(v) && jsc_value_to_boolean(v);
                if (v != nullptr) g_object_unref(v);
                settle(*a);
            },
            new Asked{&shell_, label_, ask, false});
        // The destructor does not remove this timer. It carries the label instead of the peer's
        // address and finds no window if that one is gone. It has its own Asked, since each
        // callback frees its own copy.
        g_timeout_add_full(
            G_PRIORITY_DEFAULT, kCloseAnswerMs,
            [](gpointer data) -> gboolean {
                settle(*static_cast<Asked*>(data));
                return G_SOURCE_REMOVE;
            },
            new Asked{&shell_, label_, ask, false}, [](gpointer data) { delete static_cast<Asked*>(data); });
    }

    // How long a page may think about a close before its silence counts as consent.
    static constexpr guint kCloseAnswerMs = 3000;

    // The shell has to outlive its windows: the destructor erases the label from its table.
    GtkShell& shell_;
    shell::App& app_;
    std::string label_;
    WebKitWebView* view_ = nullptr;
    GtkWindow* window_ = nullptr;
    int loads_ = 0;
    unsigned asking_ = 0;  // the close ask waiting for the page's answer; 0 when none
    std::string uri_;      // the page the window opened with
    std::string shown_;    // the page it last showed
    std::string policy_;   // the policy it was served under
    GtkWidget* notice_ = nullptr;
    GtkWidget* notice_text_ = nullptr;
    GtkWidget* retry_button_ = nullptr;
    std::deque<std::chrono::steady_clock::time_point> ends_;  // of the page process, within kEndsWindow
    // Timer ids are 0 while no timer runs. Whoever ends a timer sets its id back to 0, so that no
    // id is removed twice.
    guint stuck_timer_ = 0;
    guint retry_timer_ = 0;
    bool stuck_ = false;  // the shell ended the page process because it did not answer
    guint ping_timer_ = 0;
    unsigned pinged_ = 0;  // the question the page has not answered yet; 0 when none
    // Monotonic time in microseconds; it means something only while pinged_ is not 0.
    gint64 pinged_at_ = 0;
};

// --------------------------------------------------------------- the shell

std::string bridge_script(const GtkOptions& options, const std::string& notification_permission) {
    // JSON text is also a valid script literal, and dumping it escapes quotes in names. A name
    // `tavlo`, version `1.2` and permission `denied` give
    // `{"name":"tavlo","notification":"denied","version":"1.2"}`, with the keys in alphabetical
    // order.
    const json facts = {{"name", options.app_name}, {"version", options.version}, {"notification", notification_permission}};
    std::string source = kBridgeSource;
    const std::string mark = "__TAVLO_SHELL__";
    // Replaces the first occurrence of the mark only; a source without it is returned unchanged.
    if (const auto at = source.find(mark); at != std::string::npos) source.replace(at, mark.size(), facts.dump());
    return source;
}

// The policy is copied from options_ and not from the parameter, which has been moved from by
// then. This relies on options_ being declared before policy_.
GtkShell::GtkShell(GtkOptions options) : options_(std::move(options)), policy_(options_.csp) {}

// Sets up the process's only shell: display, web context, the interface's scheme and, where
// possible, notifications. Without a display it returns an error; without notifications it goes
// on.
std::expected<std::shared_ptr<GtkShell>, std::string> GtkShell::create(GtkOptions options) {
    static std::atomic<bool> made{false};
    // The exchange lets one of several simultaneous callers through. The flag stays set after the
    // shell is destroyed, so a process gets one shell in its lifetime.
    if (made.exchange(true)) return std::unexpected("the window shell exists already in this process");
    if (!gtk_init_check(nullptr, nullptr)) {
        // Nothing was made, so a later call may try again.
        made = false;
        const char* display = std::getenv("DISPLAY");
        return std::unexpected(fmt::format("cannot open the display {}", display != nullptr ? display : ""));
    }
    std::shared_ptr<GtkShell> shell(new GtkShell(std::move(options)));
    // A caller's own function is kept, and the system opener only fills the gap. With it in place,
    // open_link can call the option without checking.
    if (!shell->options_.open_link) {
        shell->options_.open_link = [](const std::string& url) {
            if (auto opened = opener::open_with_system(url); !opened) spdlog::warn("cannot open {}: {}", url, opened.error());
        };
    }
    // Without a storage directory the page's data stays in memory and ends with the process.
    WebKitWebsiteDataManager* data = nullptr;
    if (shell->options_.storage_dir) {
        const auto base = shell->options_.storage_dir->string();
        const auto cache = (*shell->options_.storage_dir / "cache").string();
        data = webkit_website_data_manager_new("base-data-directory", base.c_str(), "base-cache-directory", cache.c_str(),
                                               nullptr);
    } else {
        data = webkit_website_data_manager_new_ephemeral();
    }
    shell->context_ = webkit_web_context_new_with_website_data_manager(data);
    // The web context holds the manager from here on.
    g_object_unref(data);
    // The leanest of WebKit's cache models, which keeps memory use down.
    webkit_web_context_set_cache_model(shell->context_, WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);
    webkit_web_context_register_uri_scheme(shell->context_, embedded::kScheme, answer_scheme, shell.get(), nullptr);
    WebKitSecurityManager* security = webkit_web_context_get_security_manager(shell->context_);
    // A custom scheme is otherwise treated as insecure and cannot be the target of CORS requests.
    webkit_security_manager_register_uri_scheme_as_secure(security, embedded::kScheme);
    webkit_security_manager_register_uri_scheme_as_cors_enabled(security, embedded::kScheme);

    // GIO's notifications need the session bus; without one they are off
    // rather than left to start a bus of their own.
    const char* bus = std::getenv("DBUS_SESSION_BUS_ADDRESS");
    // A notify function given by the caller takes precedence. An empty bus address counts as none,
    // and the id is checked first because GApplication requires a valid one.
    if (!shell->options_.notify && bus != nullptr && *bus != '\0' && g_application_id_is_valid(shell->options_.app_id.c_str())) {
        // Non-unique, so another running process with the same id does not turn this one into its
        // remote.
        GApplication* gapp = g_application_new(shell->options_.app_id.c_str(), G_APPLICATION_NON_UNIQUE);
        GError* error = nullptr;
        if (g_application_register(gapp, nullptr, &error)) {
            // The shell takes over the reference; the destructor gives it back.
            shell->notifier_ = gapp;
        } else {
            spdlog::warn("desktop notifications are off: {}", error != nullptr ? error->message : "no session bus");
            if (error != nullptr) g_error_free(error);
            g_object_unref(gapp);
        }
    }
    return shell;
}

GtkShell::~GtkShell() {
    if (notifier_ != nullptr) g_object_unref(notifier_);
    if (context_ != nullptr) g_object_unref(context_);
}

// May be called from any thread. The function runs on a later turn of the loop even when the
// caller is on the main thread, and with default priority, so it is not held back until the loop
// is idle.
void GtkShell::post(std::function<void()> f) {
    g_idle_add_full(G_PRIORITY_DEFAULT, run_posted, new std::function<void()>(std::move(f)), drop_posted);
}

// Runs until quit(). If quit() came first, there was no loop to stop and only the flag was set:
// the loop is then made but not entered. Clearing the flag lets a later run() work as usual.
void GtkShell::run() {
    loop_ = g_main_loop_new(nullptr, FALSE);
    if (!quit_early_) g_main_loop_run(loop_);
    quit_early_ = false;
    g_main_loop_unref(loop_);
    loop_ = nullptr;
}

void GtkShell::quit() {
    if (loop_ != nullptr) g_main_loop_quit(loop_);
    else quit_early_ = true;
}

std::expected<std::unique_ptr<shell::WindowPeer>, std::string> GtkShell::open_window(shell::App& app,
                                                                                    const shell::WindowConfig& c) {
    // Labels are the keys of the table, and a second window under the same one would take the
    // first one's place in it.
    if (peers_.contains(c.label)) return std::unexpected(fmt::format("a window labelled `{}` exists", c.label));
    // The caller owns the window; the table holds a bare pointer that the peer enters and erases
    // itself.
    return std::make_unique<GtkPeer>(*this, app, c);
}

void GtkShell::open_link(const std::string& url) { options_.open_link(url); }

// Uses the caller's function if there is one, else the desktop's notifications. Success means the
// notice was handed over, not that it was shown.
std::expected<void, std::string> GtkShell::notify(const shell::Notice& n) {
    if (options_.notify) {
        options_.notify(n);
        return {};
    }
    if (notifier_ == nullptr) return std::unexpected("desktop notifications are not available");
    GNotification* note = g_notification_new(n.title.c_str());
    if (!n.body.empty()) g_notification_set_body(note, n.body.c_str());
    // A repeated id replaces the notice shown under it; an empty one becomes null, so such notices
    // stand apart and cannot be withdrawn later.
    g_application_send_notification(notifier_, n.id.empty() ? nullptr : n.id.c_str(), note);
    g_object_unref(note);
    return {};
}

void GtkShell::withdraw(const std::string& id) {
    if (notifier_ != nullptr && !id.empty()) g_application_withdraw_notification(notifier_, id.c_str());
}

void GtkShell::set_policy(const std::string& csp) {
    // Stored before the windows are told, since they compare against it and their reloads are
    // served under it.
    policy_ = csp;
    for (auto& [label, peer] : peers_) peer->follow_policy();
}

std::string GtkShell::notification_permission() const {
    // The same two conditions under which notify() succeeds, so pages are not told `granted` for
    // notices that would be refused.
    return options_.notify || notifier_ != nullptr ? "granted" : "denied";
}

// --------------------------------------------------------------- test helpers

GtkPeer* GtkShell::find(const std::string& label) {
    auto it = peers_.find(label);
    return it == peers_.end() ? nullptr : it->second;
}

// Runs f on the main loop and waits for its result. It has to be called from another thread while
// the loop runs: on the main thread it would wait for work that only that thread can do.
template <class T>
T GtkShell::on_main(std::function<T()> f) {
    // Shared because std::function needs a callable that can be copied, and a promise cannot be.
    auto done = std::make_shared<std::promise<T>>();
    auto result = done->get_future();
    post([f = std::move(f), done] {
        // A void promise takes no value, so f has to run as a statement of its own before the
        // waiting thread is released.
        if constexpr (std::is_void_v<T>) {
            f();
            done->set_value();
        } else {
            done->set_value(f());
        }
    });
    return result.get();
}

// Runs the text as the body of an async function, so it needs a `return` to give anything back.
// The result is JSON text: `return 1 + 1;` gives `2`, and a body without a return gives `null`.
// Failures start with an exclamation mark, which no JSON text does. It does not wait; the caller
// does, on the future.
std::future<std::string> GtkShell::evaluate(const std::string& label, const std::string& body) {
    auto done = std::make_shared<std::promise<std::string>>();
    auto result = done->get_future();
    post([this, label, body, done] {
        GtkPeer* peer = find(label);
        if (peer == nullptr) {
            done->set_value("!no window " + label);
            return;
        }
        // The C callback takes one plain pointer, so the shared promise travels in a heap copy
        // that the callback deletes.
        auto* keep = new std::shared_ptr<std::promise<std::string>>(done);
        webkit_web_view_call_async_javascript_function(
            peer->view(), body.c_str(), static_cast<gssize>(body.size()), nullptr, nullptr, nullptr, nullptr,
            [](GObject* source, GAsyncResult* res, gpointer data) {
                std::unique_ptr<std::shared_ptr<std::promise<std::string>>> p(
                    static_cast<std::shared_ptr<std::promise<std::string>>*>(data));
                GError* error = nullptr;
                JSCValue* v = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(source), res, &error);
                if (v == nullptr) {
                    (*p)->set_value(std::string("!") + (error != nullptr ? error->message : "failed"));
                    if (error != nullptr) g_error_free(error);
                    return;
                }
                char* text = jsc_value_is_undefined(v) ? nullptr : jsc_value_to_json(v, 0);
                (*p)->set_value(text != nullptr ? text : "null");
                g_free(text);
                g_object_unref(v);
            },
            keep);
    });
    return result;
}

int GtkShell::loads(const std::string& label) {
    // -1 means there is no such window, while 0 means a window whose page has not finished loading
    // yet.
    return on_main<int>([this, label] {
        GtkPeer* peer = find(label);
        return peer == nullptr ? -1 : peer->loads();
    });
}

// Writes what the window shows to a PNG file and returns after it is written. It waits like
// on_main and so must not be called on the main thread.
std::expected<void, std::string> GtkShell::snapshot(const std::string& label, const std::filesystem::path& png) {
    auto done = std::make_shared<std::promise<std::expected<void, std::string>>>();
    auto result = done->get_future();
    post([this, label, png, done] {
        GtkPeer* peer = find(label);
        if (peer == nullptr) {
            done->set_value(std::unexpected("no window " + label));
            return;
        }
        // The notice is drawn by GTK where no page process draws: drawn again here.
        if (GtkWidget* notice = peer->notice_widget(); gtk_widget_get_visible(notice)) {
            const int w = gtk_widget_get_allocated_width(notice);
            const int h = gtk_widget_get_allocated_height(notice);
            // At least one pixel each way, for a notice that has not been given a size yet.
            cairo_surface_t* surface = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, std::max(w, 1), std::max(h, 1));
            cairo_t* cr = cairo_create(surface);
            gtk_widget_draw(notice, cr);
            cairo_destroy(cr);
            const auto written = cairo_surface_write_to_png(surface, png.c_str());
            cairo_surface_destroy(surface);
            if (written != CAIRO_STATUS_SUCCESS) done->set_value(std::unexpected(cairo_status_to_string(written)));
            else done->set_value({});
            return;
        }
        // Keeps the path and the promise for the callback, which runs after this posted function
        // has returned.
        struct Job {
            std::filesystem::path png;
            std::shared_ptr<std::promise<std::expected<void, std::string>>> done;
        };
        webkit_web_view_get_snapshot(
            peer->view(), WEBKIT_SNAPSHOT_REGION_VISIBLE, WEBKIT_SNAPSHOT_OPTIONS_NONE, nullptr,
            [](GObject* source, GAsyncResult* res, gpointer data) {
                std::unique_ptr<Job> job(static_cast<Job*>(data));
                GError* error = nullptr;
                cairo_surface_t* s = webkit_web_view_get_snapshot_finish(WEBKIT_WEB_VIEW(source), res, &error);
                if (s == nullptr) {
                    job->done->set_value(std::unexpected(error != nullptr ? error->message : "no snapshot"));
                    if (error != nullptr) g_error_free(error);
                    return;
                }
                const auto written = cairo_surface_write_to_png(s, job->png.c_str());
                cairo_surface_destroy(s);
                if (written != CAIRO_STATUS_SUCCESS) job->done->set_value(std::unexpected(cairo_status_to_string(written)));
                else job->done->set_value({});
            },
            new Job{png, done});
    });
    return result.get();
}

// Sends a primary click to the page at a point in the view's own coordinates. The events go
// straight to the widget, so the real pointer does not move. An unknown label is passed over
// silently.
void GtkShell::click(const std::string& label, double x, double y, unsigned modifiers) {
    on_main<void>([this, label, x, y, modifiers] {
        GtkPeer* peer = find(label);
        if (peer == nullptr) return;
        GtkWidget* widget = GTK_WIDGET(peer->view());
        GdkWindow* target = gtk_widget_get_window(widget);
        GdkDevice* pointer = gdk_seat_get_pointer(gdk_display_get_default_seat(gtk_widget_get_display(widget)));
        auto send = [&](GdkEventType type, guint state) {
            GdkEvent* e = gdk_event_new(type);
            if (type == GDK_MOTION_NOTIFY) {
                // The event owns its window and gdk_event_free drops that reference, so one is
                // added here and in the branch below.
                e->motion.window = GDK_WINDOW(g_object_ref(target));
                e->motion.send_event = TRUE;
                e->motion.time = GDK_CURRENT_TIME;
                e->motion.x = x;
                e->motion.y = y;
                e->motion.state = state;
            } else {
                e->button.window = GDK_WINDOW(g_object_ref(target));
                e->button.send_event = TRUE;
                e->button.time = GDK_CURRENT_TIME;
                e->button.x = x;
                e->button.y = y;
                e->button.button = 1;
                e->button.state = state;
            }
            gdk_event_set_device(e, pointer);
            gtk_widget_event(widget, e);
            gdk_event_free(e);
        };
        send(GDK_MOTION_NOTIFY, modifiers);
        send(GDK_BUTTON_PRESS, modifiers);
        // An event's state describes the moment before it: on release the button is still down, on
        // the press it is not yet.
        send(GDK_BUTTON_RELEASE, modifiers | GDK_BUTTON1_MASK);
    });
}

std::string GtkShell::notice(const std::string& label) {
    return on_main<std::string>([this, label] {
        GtkPeer* peer = find(label);
        // An unknown window and one that shows its page both give empty text.
        return peer == nullptr ? std::string() : peer->notice();
    });
}

void GtkShell::retry(const std::string& label) {
    on_main<void>([this, label] {
        if (GtkPeer* peer = find(label)) peer->retry();
    });
}

void GtkShell::close(const std::string& label) {
    on_main<void>([this, label] {
        // Takes the same way as the window's close button: the delete event leads to
        // ask_page_to_close. This returns before the page has answered, so the window may still be
        // there afterwards.
        if (GtkPeer* peer = find(label)) gtk_window_close(peer->window());
    });
}

}  // namespace tavlo::app::window
