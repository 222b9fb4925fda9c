#include <boost/asio/use_awaitable.hpp>

#include <expected>

#include "tavlo/hub/error.hpp"
#include "tavlo/hub/mdns.hpp"
#include "tavlo/hub/state.hpp"
#include "tavlo/plugins/task.hpp"
#include "tavlo/store/devices.hpp"
#include "tavlo/store/setup.hpp"

namespace tavlo::hub::mdns {

std::string tail_of(std::string_view id) {
    return std::string(id.size() <= 8 ? id : id.substr(id.size() - 8));
}

std::string instance_name(std::string_view name, std::string_view id) {
    return std::string(name) + " (" + tail_of(id) + ")";
}

std::string host_name(std::string_view id) { return "tavlo-" + tail_of(id) + ".local."; }

Advertiser::Advertiser(std::unique_ptr<Registrar> registrar, std::string id, std::string name, std::uint16_t port,
                       std::string fingerprint)
    : id_(std::move(id)),
      fingerprint_(std::move(fingerprint)),
      name_(std::move(name)),
      registrar_(std::move(registrar)),
      port_(port) {}

Advertiser::~Advertiser() = default;

std::expected<Advertiser, RegistrarError> Advertiser::start(std::string id, std::string name, std::uint16_t port,
                                                            std::string fingerprint, const RegistrarFactory& create) {
    auto registrar = create ? create() : start_responder();
    if (!registrar) return std::unexpected(registrar.error());
    Advertiser out(std::move(*registrar), std::move(id), std::move(name), port, std::move(fingerprint));
    if (auto r = out.register_service(); !r) return std::unexpected(r.error());
    return out;
}

ServiceDescription Advertiser::description() const {
    const std::string fp = fingerprint_.size() <= 16 ? fingerprint_ : fingerprint_.substr(0, 16);
    return ServiceDescription{
        .service_type = std::string(kServiceType),
        .instance_name = instance_name(name_, id_),
        .host_name = host_name(id_),
        .addresses = {},
        .auto_addresses = true,
        .port = port_,
        .txt = {{"v", "1"}, {"id", id_}, {"name", name_}, {"api", "1"}, {"fp", fp}},
    };
}

std::expected<void, RegistrarError> Advertiser::register_service() {
    const ServiceDescription service = description();
    // Named before the registrar sees it, so that a refused name is still
    // the one withdrawn later.
    fullname_ = service.fullname();
    return registrar_->register_service(service);
}

std::expected<void, RegistrarError> Advertiser::rename(std::string name) {
    if (name == name_) return {};
    // The status of the withdrawal is not waited for.
    (void)registrar_->unregister(fullname_);
    std::string previous = std::exchange(name_, std::move(name));
    auto registered = register_service();
    // Keeping the old name makes the next check try again; keeping the new
    // one would leave the hub off the network until the name changes again.
    if (!registered) name_ = std::move(previous);
    return registered;
}

void Advertiser::shutdown() && {
    if (!registrar_) return;
    if (auto status = registrar_->unregister(fullname_)) {
        if (status->valid()) (void)status->wait_for(kGoodbyeWait);
    }
    (void)registrar_->shutdown();
    registrar_.reset();
}

void Guard::drop() {
    if (!advertiser_) return;
    Advertiser advertiser = std::move(*advertiser_);
    advertiser_.reset();
    std::move(advertiser).shutdown();
}

}  // namespace tavlo::hub::mdns

namespace tavlo::hub {

namespace {

struct Identity {
    std::string id;
    std::string name;
};

// The hub id and the restaurant's name, in one transaction. Before
// setup, or when the location cannot be read, the name is "tavlo".
std::optional<Identity> read_identity(const store::Store& store) {
    // The first read makes the hub id: a write, so in a transaction.
    auto read = store::transact(store, [](store::Tx tx) -> std::expected<Identity, store::Error> {
        auto id = store::devices::hub_id(tx);
        if (!id) return std::unexpected(id.error());
        Identity out{std::move(*id), "tavlo"};
        if (auto location = store::setup::location(tx); location && *location) out.name = (*location)->name;
        return out;
    });
    if (!read) return std::nullopt;
    return std::move(*read);
}

}  // namespace

boost::asio::awaitable<void> advertise(AppState state, std::string fingerprint, std::uint16_t port,
                                       boost::asio::any_io_executor blocking, AdvertiseOptions options) {
    const auto clock = options.clock ? options.clock : TaskClock::real();
    const store::Store* store = &state.store();
    auto read = [store] { return read_identity(*store); };

    auto identity = co_await plugins::run_blocking(blocking, read);
    if (!identity) co_return;
    // The registrar's start blocks briefly (socket set-up): off the network threads.
    auto begin = [&identity, &fingerprint, port, &options] {
        return std::optional<std::expected<mdns::Advertiser, mdns::RegistrarError>>(
            mdns::Advertiser::start(identity->id, identity->name, port, fingerprint, options.registrar));
    };
    auto started = co_await plugins::run_blocking(blocking, begin);
    if (!started || !*started) {
        error::report("mDNS advertising off: ", started ? (*started).error().to_string() : "no registrar");
        co_return;
    }
    mdns::Guard guard(std::move(**started));
    for (;;) {
        auto again = co_await plugins::run_blocking(blocking, read);
        if (again) (void)guard.get()->rename(again->name);
        co_await clock->sleep(mdns::kRenameCheck);
    }
}

}  // namespace tavlo::hub
