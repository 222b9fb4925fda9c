/*
 * Tests the windows that each show one area, or all of them, through the same named commands a
 * page would call. A station id becomes a window label, open_area_window opens that window and
 * stores a handoff under the label, and take_area_handoff gives it out once to the window that
 * asks. The tests follow that path through reopening, closing and bad arguments.
 */
#include "tavlo/app/area_windows.hpp"

#include <gtest/gtest.h>

#include "desktop_fixture.hpp"
#include "hub_fixture.hpp"

namespace tavlo::app::area_windows {
namespace {

using ::tavlo::hub::testing::TempDir;
using testing::Desktop;

// The label drops characters rather than replacing them: "cocina fría" loses its space and the
// whole accented letter. No id at all gives "area-all", while an empty id gives the bare prefix
// "area-".
TEST(AreaLabel, KeepsAsciiLettersDigitsDashAndUnderscore) {
    struct Case {
        std::optional<std::string> id;
        const char* label;
    };
    const std::vector<Case> cases = {
        {std::nullopt, "area-all"},
        {"0190b2c4-7d1e-7c3a-9f00-aa11bb22cc33", "area-0190b2c4-7d1e-7c3a-9f00-aa11bb22cc33"},
        {"bar_1", "area-bar_1"},
        {"a.b c", "area-abc"},
        {"cocina fría", "area-cocinafra"},
        {"../x", "area-x"},
        {"", "area-"},
    };
    for (const auto& c : cases) EXPECT_EQ(label_for(c.id), c.label) << c.id.value_or("<none>");
    // Dropping characters means two different ids can share a label, and so a window;
    // SecondOpenBringsTheWindowForwardAndKeepsItsHandoff depends on it.
    EXPECT_EQ(label_for("a.b"), label_for("ab"));
}

// dir is declared first because desktop is built on its path, and members are destroyed in
// reverse, so the folder outlives the desktop using it.
class AreaWindows : public ::testing::Test {
protected:
    TempDir dir;
    Desktop desktop{dir.path()};
};

TEST_F(AreaWindows, OpensWithTheAreaSettingsAndHandsOffOnce) {
    auto opened = desktop.call("open_area_window", {{"stationId", "s1"}, {"title", "tavlo · Bar"}, {"handoff", "H1"}});
    ASSERT_TRUE(opened.ok) << opened.json;
    EXPECT_EQ(opened.json, "null");
    auto w = desktop.app().window("area-s1");
    ASSERT_TRUE(w);
    const auto c = w->config();
    EXPECT_EQ(c.page, "area");
    EXPECT_EQ(c.title, "tavlo · Bar");
    EXPECT_EQ(c.inner, (shell::Size{1280, 800}));
    EXPECT_EQ(c.min_inner, (shell::Size{640, 480}));

    // The handoff belongs to the calling window: main gets null and does not use it up. The first
    // call from area-s1 takes it, so the second finds nothing.
    EXPECT_EQ(desktop.call("take_area_handoff", {}, "main").json, "null");
    EXPECT_EQ(desktop.call("take_area_handoff", {}, "area-s1").json, "\"H1\"");
    EXPECT_EQ(desktop.call("take_area_handoff", {}, "area-s1").json, "null");
}

TEST_F(AreaWindows, StationIdNullOrMissingIsAllAreas) {
    ASSERT_TRUE(desktop.call("open_area_window", {{"stationId", nullptr}, {"title", "All"}, {"handoff", "A"}}).ok);
    ASSERT_TRUE(desktop.app().window("area-all"));
    // Closed so that the next call opens a new window. Handoff "A" was never taken, yet "B" is
    // what comes out at the end.
    desktop.app().close_window("area-all");
    ASSERT_TRUE(desktop.call("open_area_window", {{"title", "All"}, {"handoff", "B"}}).ok);
    EXPECT_TRUE(desktop.app().window("area-all"));
    EXPECT_EQ(desktop.call("take_area_handoff", {}, "area-all").json, "\"B\"");
}

TEST_F(AreaWindows, SecondOpenBringsTheWindowForwardAndKeepsItsHandoff) {
    ASSERT_TRUE(desktop.call("open_area_window", {{"stationId", "s.1"}, {"title", "First"}, {"handoff", "H1"}}).ok);
    auto w = desktop.app().window("area-s1");
    ASSERT_TRUE(w);
    // Put out of sight in both ways, so the checks below show that the second open undoes each of
    // them and also gives focus.
    w->minimize();
    w->hide();
    // Another identifier that differs only in dropped characters: the same window.
    ASSERT_TRUE(desktop.call("open_area_window", {{"stationId", "s1"}, {"title", "Second"}, {"handoff", "H2"}}).ok);
    EXPECT_FALSE(w->minimized());
    EXPECT_TRUE(w->visible());
    EXPECT_TRUE(w->focused());
    // The second title and handoff are dropped: the window already open keeps what it was opened
    // with.
    EXPECT_EQ(w->config().title, "First");
    EXPECT_EQ(desktop.call("take_area_handoff", {}, "area-s1").json, "\"H1\"");
}

TEST_F(AreaWindows, AHandoffNeverTakenIsReplacedWhenTheWindowOpensAgain) {
    ASSERT_TRUE(desktop.call("open_area_window", {{"stationId", "k"}, {"title", "K"}, {"handoff", "old"}}).ok);
    desktop.app().close_window("area-k");
    auto handoffs = desktop.app().state<Handoffs>();
    ASSERT_TRUE(handoffs);
    EXPECT_EQ(desktop.call("get_device").ok, true);  // the close has gone through the loop
    // peek reads without taking, which shows that closing the window leaves the handoff stored
    // until the next open overwrites it.
    EXPECT_EQ(handoffs->peek("area-k"), "old");
    ASSERT_TRUE(desktop.call("open_area_window", {{"stationId", "k"}, {"title", "K"}, {"handoff", "new"}}).ok);
    EXPECT_EQ(desktop.call("take_area_handoff", {}, "area-k").json, "\"new\"");
}

TEST_F(AreaWindows, MissingArgumentsOpenNothing) {
    auto no_title = desktop.call("open_area_window", {{"stationId", "s1"}, {"handoff", "H"}});
    EXPECT_FALSE(no_title.ok);
    EXPECT_EQ(no_title.json, "\"command `open_area_window`: argument `title` is missing\"");
    // stationId is absent here too, but the error names only handoff, since a missing station
    // means all areas.
    auto bad_handoff = desktop.call("open_area_window", {{"title", "T"}, {"handoff", 3}});
    EXPECT_FALSE(bad_handoff.ok);
    EXPECT_EQ(bad_handoff.json, "\"command `open_area_window`: argument `handoff` must be a string\"");
    EXPECT_EQ(desktop.app().window_labels(), std::vector<std::string>{"main"});
    // The first call did carry a handoff for s1; a refused call must not leave it behind.
    EXPECT_FALSE(desktop.app().state<Handoffs>()->peek("area-s1"));
}

}  // namespace
}  // namespace tavlo::app::area_windows
