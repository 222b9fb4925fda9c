#pragma once

// The online-ordering plugin: links the restaurant to the online-ordering
// service and keeps its background work.

#include <expected>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "tavlo/core/plugin.hpp"
#include "tavlo/plugins/plugin.hpp"
#include "tavlo/plugins/task.hpp"
#include "tavlo_online/http.hpp"
#include "tavlo_online/shared.hpp"

namespace tavlo::plugins::tavlo_online {

// The base URL when TAVLO_ONLINE_URL is not set. The real service's address
// is configuration; the reserved domain never resolves.
inline constexpr std::string_view kDefaultUrl = "https://online.tavlo.invalid";

// The value of TAVLO_ONLINE_URL, verbatim, when it is set and valid UTF-8;
// otherwise kDefaultUrl.
std::string configured_url();

class TavloOnline final : public Plugin {
public:
    // A plugin talking to `base_url`. Its token key lives in `data_dir`.
    static std::expected<std::shared_ptr<TavloOnline>, Error> make(Runtime runtime, std::string base_url,
                                                                   const std::filesystem::path& data_dir,
                                                                   http::Options options = {});
    // The registry's plugin: the base URL from configured_url().
    static std::expected<std::shared_ptr<TavloOnline>, Error> make_default(Runtime runtime,
                                                                           const std::filesystem::path& data_dir);

    TavloOnline(std::string base_url, std::shared_ptr<Shared> shared)
        : base_url_(std::move(base_url)), shared_(std::move(shared)) {}
    // Aborts the background tasks; talks to no one.
    ~TavloOnline() override;

    std::string_view id() const override { return kPluginId; }
    Result<void> on_event(Ctx ctx, store::events::Event event) const override;
    Result<void> tick(Ctx ctx) const override;
    Result<core::plugin::PluginStatus> status(Ctx ctx) const override;
    Result<core::plugin::PendingConnect> connect(Ctx ctx) const override;
    Result<void> cancel_connect(Ctx ctx) const override;
    Result<void> disconnect(Ctx ctx) const override;
    Result<void> stop(Ctx ctx) const override;

    const std::string& base_url() const { return base_url_; }
    const std::shared_ptr<Shared>& shared() const { return shared_; }
    // The approval task of the pending connect, if there is one.
    std::optional<Task> approval_task() const {
        std::lock_guard lock(pending_mutex_);
        if (!pending_) return std::nullopt;
        return pending_->second;
    }

private:
    // Takes the pending connect out and aborts its approval task; the caller
    // may wait for the task's end.
    std::optional<Task> cancel_pending() const;

    const std::string base_url_;
    const std::shared_ptr<Shared> shared_;
    mutable std::mutex pending_mutex_;
    mutable std::optional<std::pair<core::plugin::PendingConnect, Task>> pending_;
};

}  // namespace tavlo::plugins::tavlo_online
