#pragma once

// The real window shell: GTK 3 owns the main thread, each window holds one
// WebKit web view showing the embedded interface from the tavlo:// scheme,
// and pages reach the desktop commands through one script message handler.
//
//   auto gtk = window::GtkShell::create({.files = embedded::interface_files(), ...});
//   if (!gtk) { /* no display: run headless */ }
//   options.backend = *gtk;   // the application opens its windows there
//
// The helpers under "for tests and benchmarks" drive a page from another
// thread; they post to the main loop and wait there.

#include <filesystem>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "tavlo/app/embedded.hpp"
#include "tavlo/app/shell.hpp"

typedef struct _GApplication GApplication;
typedef struct _GMainLoop GMainLoop;
typedef struct _WebKitWebContext WebKitWebContext;

namespace tavlo::app::window {

struct GtkOptions {
    embedded::Files files;
    std::string csp;  // the Content-Security-Policy of every answer until set_policy
    std::string app_name;
    std::string version;
    std::string app_id;  // names the desktop notifications' sender
    // Where the web views keep their storage; none: nothing is kept.
    std::optional<std::filesystem::path> storage_dir;
    // Opens a link of a new-window click; the default starts xdg-open.
    std::function<void(const std::string& url)> open_link;
    // Shows a desktop notification instead of GIO (tests).
    std::function<void(const shell::Notice&)> notify;
};

class GtkPeer;

class GtkShell : public shell::Backend, public std::enable_shared_from_this<GtkShell> {
public:
    // Opens the display; an error text when there is none. Once per process.
    static std::expected<std::shared_ptr<GtkShell>, std::string> create(GtkOptions options);
    ~GtkShell() override;

    void post(std::function<void()> f) override;
    void run() override;
    void quit() override;
    std::expected<std::unique_ptr<shell::WindowPeer>, std::string> open_window(shell::App& app,
                                                                              const shell::WindowConfig& c) override;
    std::expected<void, std::string> notify(const shell::Notice& n) override;
    void withdraw(const std::string& id) override;
    std::string notification_permission() const override;
    void set_policy(const std::string& csp) override;

    const GtkOptions& options() const { return options_; }
    // The policy answers carry now; main thread.
    const std::string& policy() const { return policy_; }
    // A new-window click on a link that may leave the application.
    void open_link(const std::string& url);

    // ---- for tests and benchmarks (any thread but the main one)
    // Runs `body` as an async function in the window's page and gives the
    // JSON of its result, or "!" and the error's text.
    std::future<std::string> evaluate(const std::string& label, const std::string& body);
    // Whether the window's page has finished loading (and how many times).
    int loads(const std::string& label);
    std::expected<void, std::string> snapshot(const std::string& label, const std::filesystem::path& png);
    // A primary-button click at (x, y) of the web view, with GDK modifier bits.
    void click(const std::string& label, double x, double y, unsigned modifiers = 0);
    // The words a window shows instead of a page that keeps ending; empty when none.
    std::string notice(const std::string& label);
    // As a tap on that notice's button.
    void retry(const std::string& label);
    // As the window manager's close button.
    void close(const std::string& label);

private:
    friend class GtkPeer;
    explicit GtkShell(GtkOptions options);
    template <class T>
    T on_main(std::function<T()> f);
    GtkPeer* find(const std::string& label);

    GtkOptions options_;
    std::string policy_;
    WebKitWebContext* context_ = nullptr;
    GApplication* notifier_ = nullptr;
    GMainLoop* loop_ = nullptr;
    bool quit_early_ = false;
    std::map<std::string, GtkPeer*> peers_;  // main thread only
};

// The page script with the shell's facts filled in.
std::string bridge_script(const GtkOptions& options, const std::string& notification_permission);

}  // namespace tavlo::app::window
