/*
 * Tests the mDNS advertiser at three levels: the Advertiser object alone, the advertise task that
 * reads the restaurant name from a store, and a whole hub with its network listener. Each level
 * gets a FakeRegistry through fake_registrar, so a test can check the ordered call log, the
 * registered descriptions and the names still live. The task tests move time with a FakeClock. A
 * round of the task is over once it has begun its next sleep, so tests that step through rounds
 * wait for sleeps_begun() before they look at the registry or advance the clock again.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <nlohmann/json.hpp>
#include <string>

#include "hub_fixture.hpp"
#include "lan_fixture.hpp"
#include "mdns_fake_registrar.hpp"
#include "task_fixture.hpp"
#include "tavlo/hub/mdns.hpp"
#include "tavlo/hub/state.hpp"
#include "tavlo/store/devices.hpp"
#include "tavlo/store/settings.hpp"

namespace tavlo::hub {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using testing::eventually;
using testing::FakeClock;
using testing::FakeRegistry;
using testing::TaskRuntime;
using testing::TempDir;

// Instance and host names carry the last eight characters of the id, so the tail noted here
// appears in the expected names below.
constexpr const char* kId = "01890a5d-ac96-774b-bcce-b302099a8057";  // tail 099a8057
const std::string kFingerprint(64, 'a');

using Txt = std::vector<std::pair<std::string, std::string>>;

TEST(MdnsAdvertiser, DescribesTheHubByIdNameAndFingerprint) {
    auto registry = std::make_shared<FakeRegistry>();
    // Sixteen distinct characters followed by 48 times 'f' give 64. The fp entry expected below
    // therefore shows that the first 16 characters are kept, not the last.
    const std::string fp = "0123456789abcdef" + std::string(48, 'f');
    auto adv = mdns::Advertiser::start(kId, "Casa Norte", 7420, fp, testing::fake_registrar(registry));
    ASSERT_TRUE(adv) << adv.error().message;
    ASSERT_EQ(registry->registrations().size(), 1u);
    const auto s = registry->registrations()[0];
    EXPECT_EQ(s.service_type, "_tavlo._tcp.local.");
    EXPECT_EQ(s.instance_name, "Casa Norte (099a8057)");
    EXPECT_EQ(s.host_name, "tavlo-099a8057.local.");
    // The description names no address itself; auto_addresses leaves finding them to the
    // registrar.
    EXPECT_TRUE(s.addresses.empty());
    EXPECT_TRUE(s.auto_addresses);
    EXPECT_EQ(s.port, 7420);
    // Txt is a vector, so this comparison fixes the order too. Other tests rely on it when they
    // read id, name and fp by position as at(1), at(2) and at(4).
    EXPECT_EQ(s.txt, (Txt{{"v", "1"}, {"id", kId}, {"name", "Casa Norte"}, {"api", "1"}, {"fp", "0123456789abcdef"}}));
    EXPECT_EQ(adv->fullname(), "Casa Norte (099a8057)._tavlo._tcp.local.");
}

TEST(MdnsAdvertiser, NamesFromShortIdsAndUntouchedRestaurantNames) {
    struct Case {
        std::string id, name, fingerprint, instance, host, fp;
    };
    // The cases cover the edges of the shortening. An id of three or of exactly eight characters
    // is used whole, and so is a fingerprint shorter than 16. Spaces and accented letters in the
    // name pass through unchanged, both in the instance name and in the TXT entry.
    const std::vector<Case> cases = {
        {"abc", "tavlo", "12ab", "tavlo (abc)", "tavlo-abc.local.", "12ab"},
        {"12345678", " Bar  Sol ", kFingerprint, " Bar  Sol  (12345678)", "tavlo-12345678.local.", std::string(16, 'a')},
        {kId, "Café Ñandú", "", "Café Ñandú (099a8057)", "tavlo-099a8057.local.", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.id + " / " + c.name);
        auto registry = std::make_shared<FakeRegistry>();
        auto adv = mdns::Advertiser::start(c.id, c.name, 1, c.fingerprint, testing::fake_registrar(registry));
        ASSERT_TRUE(adv);
        const auto s = adv->description();
        EXPECT_EQ(s.instance_name, c.instance);
        EXPECT_EQ(s.host_name, c.host);
        EXPECT_EQ(s.txt.at(2).second, c.name);
        EXPECT_EQ(s.txt.at(4).second, c.fp);
    }
}

TEST(MdnsAdvertiser, StartFailsWithTheRegistrarsError) {
    auto registry = std::make_shared<FakeRegistry>();
    // The first failure comes from the factory, before any registrar exists.
    registry->create_fails = true;
    auto adv = mdns::Advertiser::start(kId, "Casa", 7420, kFingerprint, testing::fake_registrar(registry));
    ASSERT_FALSE(adv);
    EXPECT_EQ(adv.error().message, "no multicast here");

    registry->create_fails = false;
    // The second failure comes later: the registrar is made, but register_service refuses. The
    // fake compares this value with the TXT name entry, so it is the plain name without the id
    // tail.
    registry->refuse_name = "Casa";
    adv = mdns::Advertiser::start(kId, "Casa", 7420, kFingerprint, testing::fake_registrar(registry));
    ASSERT_FALSE(adv);
    EXPECT_EQ(adv.error().message, "refused");
}

TEST(MdnsAdvertiser, RenameWithdrawsTheOldInstanceAndRegistersTheNewOne) {
    auto registry = std::make_shared<FakeRegistry>();
    auto adv = mdns::Advertiser::start(kId, "tavlo", 7420, kFingerprint, testing::fake_registrar(registry));
    ASSERT_TRUE(adv);
    ASSERT_TRUE(adv->rename("tavlo"));  // the same name: nothing
    // The single call is the registration made by start().
    EXPECT_EQ(registry->calls().size(), 1u);

    ASSERT_TRUE(adv->rename("Casa Norte"));
    // The order matters: the old name must be withdrawn before the new one is registered, so the
    // hub is never listed under two names.
    EXPECT_THAT(registry->calls(), ElementsAre("register tavlo (099a8057)._tavlo._tcp.local.",
                                               "unregister tavlo (099a8057)._tavlo._tcp.local.",
                                               "register Casa Norte (099a8057)._tavlo._tcp.local."));
    EXPECT_EQ(adv->name(), "Casa Norte");
    EXPECT_EQ(registry->live(), std::set<std::string>{"Casa Norte (099a8057)._tavlo._tcp.local."});
}

TEST(MdnsAdvertiser, ARefusedRenameIsTriedAgainWithTheSameName) {
    auto registry = std::make_shared<FakeRegistry>();
    auto adv = mdns::Advertiser::start(kId, "tavlo", 7420, kFingerprint, testing::fake_registrar(registry));
    ASSERT_TRUE(adv);
    registry->refuse_name = "Casa";
    EXPECT_FALSE(adv->rename("Casa"));
    EXPECT_EQ(adv->name(), "tavlo");                                   // so the next check tries again
    EXPECT_EQ(adv->fullname(), "Casa (099a8057)._tavlo._tcp.local.");  // and withdraws that one first
    // The old instance was withdrawn before the new one was refused, so nothing is on the network
    // until a retry succeeds.
    EXPECT_TRUE(registry->live().empty());

    registry->refuse_name.reset();
    // This is not taken for a rename to the same name, because name() still holds the last name
    // that was registered successfully.
    ASSERT_TRUE(adv->rename("Casa"));
    EXPECT_EQ(adv->name(), "Casa");
    EXPECT_EQ(registry->live(), std::set<std::string>{"Casa (099a8057)._tavlo._tcp.local."});
}

TEST(MdnsAdvertiser, GuardWithdrawsOnceAndWaitsAtMostHalfASecond) {
    for (const bool answers : {true, false}) {
        SCOPED_TRACE(answers ? "the outcome comes" : "the outcome never comes");
        auto registry = std::make_shared<FakeRegistry>();
        registry->unregister_answers = answers;
        auto adv = mdns::Advertiser::start(kId, "Casa", 7420, kFingerprint, testing::fake_registrar(registry));
        ASSERT_TRUE(adv);
        // The guard takes the advertiser over by move, so from here on only the guard can withdraw
        // it.
        mdns::Guard guard(std::move(*adv));
        const auto began = std::chrono::steady_clock::now();
        guard.drop();
        const auto took = std::chrono::steady_clock::now() - began;
        // A second drop must add nothing to the log, which the exact list below checks.
        guard.drop();
        EXPECT_EQ(guard.get(), nullptr);
        // The shutdown call must follow in both cases, even when the outcome of the unregister
        // never arrives.
        EXPECT_THAT(registry->calls(), ElementsAre("register Casa (099a8057)._tavlo._tcp.local.",
                                                   "unregister Casa (099a8057)._tavlo._tcp.local.", "shutdown"));
        if (answers) {
            EXPECT_LT(took, 400ms);
        } else {
            // Without an outcome, drop() has to sit out its half second. The lower bound leaves 50
            // ms for timer inaccuracy, and the upper one leaves room for a busy machine while
            // still catching an endless wait.
            EXPECT_GE(took, 450ms);
            EXPECT_LT(took, 2000ms);
        }
    }
}

// The advertise task on a store of its own, with a fake registrar and clock.
class AdvertiseTask : public ::testing::Test {
protected:
    void SetUp() override {
        auto opened = store::Store::open(dir.path() / "tavlo.db");
        ASSERT_TRUE(opened);
        store.emplace(std::move(*opened));
        state.emplace(AppState::with_fingerprint(*store, "token", kFingerprint));
        // The id is read back from the store, so that instance() can build the names the task is
        // expected to register.
        auto id = store::transact(*store, [](store::Tx tx) { return store::devices::hub_id(tx); });
        ASSERT_TRUE(id);
        hub_id = *id;
    }
    void TearDown() override {
        // A test that aborts the task itself must also reset it, or it would be aborted a second
        // time here. The task has to end before the runtime it runs on is stopped.
        if (task) {
            EXPECT_TRUE(TaskRuntime::abort_and_wait(*task));
        }
        runtime.stop();
    }

    void start() {
        // The lambda uses members of the fixture through this, so the task must not outlive the
        // fixture; TearDown waits for its end.
        auto run = [this] {
            return advertise(*state, kFingerprint, 7420, runtime.blocking(),
                             AdvertiseOptions{.registrar = testing::fake_registrar(registry), .clock = clock});
        };
        task.emplace(plugins::Task::spawn(runtime.io(), run));
    }

    void set_name(const std::string& name) {
        auto conn = store->pool().acquire();
        ASSERT_TRUE(conn);
        // The first call inserts the row 'loc'; later calls hit the conflict on id and change only
        // its name.
        auto r = (*conn)->execute(
            "INSERT INTO location (id, name, currency, currency_digits, timezone, locale, tax_inclusive, created_at) "
            "VALUES ('loc', ?, 'EUR', 2, 'UTC', 'es-ES', 1, 0) ON CONFLICT (id) DO UPDATE SET name = excluded.name",
            name);
        ASSERT_TRUE(r) << r.error().to_string();
    }

    std::string instance(const std::string& name) const {
        // The id must have at least eight characters; with fewer, the unsigned subtraction would
        // wrap and substr would throw. For an id ending in 099a8057, "Casa" gives "Casa
        // (099a8057)._tavlo._tcp.local.".
        return name + " (" + hub_id.substr(hub_id.size() - 8) + ")._tavlo._tcp.local.";
    }

    // Members are destroyed in reverse order: the task goes first, then its runtime, and the
    // registry, state, store and directory they use go after them.
    TempDir dir;
    std::optional<store::Store> store;
    std::optional<AppState> state;
    std::string hub_id;
    std::shared_ptr<FakeRegistry> registry = std::make_shared<FakeRegistry>();
    std::shared_ptr<FakeClock> clock = std::make_shared<FakeClock>(1'700'000'000'000);
    TaskRuntime runtime;
    std::optional<plugins::Task> task;
};

TEST_F(AdvertiseTask, AdvertisesTavloBeforeSetupAndFollowsTheNameEveryThirtySeconds) {
    start();
    // The first sleep begins only after the first registration, so the log can be compared from
    // here on.
    ASSERT_TRUE(eventually([&] { return clock->sleeps_begun() == 1; }));
    EXPECT_THAT(registry->calls(), ElementsAre("register " + instance("tavlo")));
    EXPECT_EQ(registry->registrations()[0].txt.at(1).second, hub_id);
    EXPECT_EQ(registry->registrations()[0].txt.at(2).second, "tavlo");

    set_name("Casa Norte");
    clock->advance(29'999ms);
    // The task runs concurrently, so this real pause gives it time to wake too early; without it
    // the next check could pass before the task had a chance to act.
    std::this_thread::sleep_for(30ms);
    EXPECT_EQ(registry->calls().size(), 1u) << "not before the 30 seconds are up";
    // The last millisecond completes the 30 seconds: 29,999 + 1 = 30,000.
    clock->advance(1ms);
    ASSERT_TRUE(eventually([&] { return clock->sleeps_begun() == 2; }));
    EXPECT_THAT(registry->calls(), ElementsAre("register " + instance("tavlo"), "unregister " + instance("tavlo"),
                                               "register " + instance("Casa Norte")));

    // The same name saved again changes nothing.
    set_name("Casa Norte");
    clock->advance(30s);
    ASSERT_TRUE(eventually([&] { return clock->sleeps_begun() == 3; }));
    EXPECT_EQ(registry->calls().size(), 3u);
    for (auto d : clock->sleeps()) EXPECT_EQ(d, 30s);

    // Aborting the task withdraws the service.
    ASSERT_TRUE(TaskRuntime::abort_and_wait(*task));
    task.reset();
    // The log also holds the earlier calls, so this asks only that both entries are present, in
    // whatever order.
    EXPECT_THAT(registry->calls(), ::testing::IsSupersetOf(std::vector<std::string>{"unregister " + instance("Casa Norte"), "shutdown"}));
    EXPECT_TRUE(registry->live().empty());
}

TEST_F(AdvertiseTask, ARegistrarThatFailsTurnsAdvertisingOffWithOneLine) {
    registry->create_fails = true;
    ::testing::internal::CaptureStderr();
    start();
    const bool ended = eventually([&] { return task->finished(); });
    // The capture ends before the assertion, because a failed ASSERT_TRUE leaves the test at once
    // and would leave stderr captured.
    const std::string err = ::testing::internal::GetCapturedStderr();
    ASSERT_TRUE(ended);
    EXPECT_EQ(err, "mDNS advertising off: no multicast here\n");
    // The factory failed, so there was no registrar to log a call.
    EXPECT_TRUE(registry->calls().empty());
}

TEST_F(AdvertiseTask, AnUnreadableIdentityEndsTheTaskSilently) {
    {
        // Without its settings table the hub id cannot be read.
        auto conn = store->pool().acquire();
        ASSERT_TRUE(conn);
        // SetUp has already read the hub id, so only the task meets the missing table.
        ASSERT_TRUE((*conn)->execute("ALTER TABLE setting RENAME TO setting_gone"));
    }
    ::testing::internal::CaptureStderr();
    start();
    const bool ended = eventually([&] { return task->finished(); });
    const std::string err = ::testing::internal::GetCapturedStderr();
    ASSERT_TRUE(ended);
    EXPECT_EQ(err, "");
    EXPECT_TRUE(registry->calls().empty());
}

TEST_F(AdvertiseTask, ARefusedNewNameIsTriedAgainAtTheNextCheck) {
    start();
    ASSERT_TRUE(eventually([&] { return clock->sleeps_begun() == 1; }));
    // This field is written without the registry's lock, so it relies on the task being asleep on
    // the fake clock.
    registry->refuse_name = "Casa";
    set_name("Casa");
    clock->advance(30s);
    ASSERT_TRUE(eventually([&] { return clock->sleeps_begun() == 2; }));
    // The second round withdrew "tavlo" and was then refused "Casa".
    EXPECT_TRUE(registry->live().empty());

    registry->refuse_name.reset();
    clock->advance(30s);
    ASSERT_TRUE(eventually([&] { return clock->sleeps_begun() == 3; }));
    // The stored name did not change between the two rounds; the retry happens because the refused
    // name was never recorded as the current one.
    EXPECT_EQ(registry->live(), std::set<std::string>{instance("Casa")});
}

// The hub starts the advertiser with its network listener and withdraws it at shutdown.
class LanAdvertised : public testing::LanHubTest {
protected:
    void configure(HubConfig& config) override {
        // The base class goes first, since config.lan is dereferenced right after and must hold a
        // value by then.
        LanHubTest::configure(config);
        config.lan->advertise = true;
        config.lan->registrar = testing::fake_registrar(registry);
    }
    std::shared_ptr<FakeRegistry> registry = std::make_shared<FakeRegistry>();
};

TEST_F(LanAdvertised, TheHubAnnouncesItsListenerAndWithdrawsAtShutdown) {
    // The registration may come after the fixture is ready, so the test waits for it instead of
    // reading at once.
    ASSERT_TRUE(eventually([&] { return !registry->registrations().empty(); }));
    const auto s = registry->registrations()[0];
    EXPECT_EQ(s.port, lan_addr().port());
    const std::string fp = *hub().fingerprint;
    EXPECT_EQ(s.txt.at(4).second, fp.substr(0, 16));
    const auto health = get("/health");
    EXPECT_EQ(s.txt.at(1).second, health.json()["hubId"]);
    ASSERT_TRUE(hub().shutdown());
    // By the time shutdown() returns, the withdrawal must already be complete, so there is no
    // waiting here.
    EXPECT_EQ(registry->calls().back(), "shutdown");
    EXPECT_TRUE(registry->live().empty());
}

}  // namespace
}  // namespace tavlo::hub
