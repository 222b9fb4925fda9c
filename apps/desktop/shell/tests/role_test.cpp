/*
 * Checks how one data folder remembers what the machine is: save writes device.json, load gives
 * back an error, no role, or a Hub or Terminal, and clear removes the file. Tests that touch the
 * disk each work in a TempDir of their own, while the lenient cases hand their text straight to
 * decode. kStation is the common sample, saved and expected whole or mined for its fingerprint and
 * token. Several checks compare the exact bytes of the file, so a change in key order, indentation
 * or line ends fails here even when the value still reads back.
 */
#include "tavlo/app/role.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "desktop_fixture.hpp"
#include "hub_fixture.hpp"

namespace tavlo::app::role {
namespace {

using ::tavlo::hub::testing::TempDir;
using testing::read_file;
using testing::write_file;

const Terminal kStation{.hub_id = "h1",
                        .hub_name = "Casa",
                        .address = "192.168.1.20:7420",
                        .fingerprint = "ab12ab12ab12ab12ab12ab12ab12ab12ab12ab12ab12ab12ab12ab12ab12ab12",
                        .device_id = "d1",
                        .device_name = "Caja 1",
                        .device_token = std::string(64, 'f')};

TEST(RoleFile, NothingSavedAndNoDatabaseIsNoRole) {
    TempDir dir;
    // The result has two layers: r itself is false on an error, and *r is empty when no role is
    // known. The folder must still be empty afterwards, so a load that finds nothing writes
    // nothing.
    auto r = load(dir.path());
    ASSERT_TRUE(r) << r.error().message;
    EXPECT_FALSE(*r);
    EXPECT_TRUE(std::filesystem::is_empty(dir.path()));
}

TEST(RoleFile, DatabaseWithoutRoleFileIsAHubAndSavesIt) {
    TempDir dir;
    // Even an empty tavlo.db counts: its presence alone makes the machine a hub, and the load
    // writes that answer to device.json.
    write_file(dir.path() / "tavlo.db", "");
    auto r = load(dir.path());
    ASSERT_TRUE(r) << r.error().message;
    ASSERT_TRUE(*r);
    EXPECT_TRUE(std::holds_alternative<Hub>(**r));
    EXPECT_EQ(read_file(dir.path() / "device.json"), "{\n  \"role\": \"hub\"\n}");
}

TEST(RoleFile, HubAndStationRoundTripInTheWrittenForm) {
    TempDir dir;
    ASSERT_TRUE(save(dir.path(), Hub{}));
    EXPECT_EQ(read_file(dir.path() / "device.json"), "{\n  \"role\": \"hub\"\n}");
    // value() throws when the load failed, so an error ends the test here instead of comparing as
    // an empty role.
    EXPECT_EQ(load(dir.path()).value(), std::optional<Role>(Hub{}));

    // Saving over an existing hub file also shows that the old content is replaced as a whole.
    ASSERT_TRUE(save(dir.path(), kStation));
    EXPECT_EQ(read_file(dir.path() / "device.json"),
              "{\n"
              "  \"role\": \"terminal\",\n"
              "  \"hubId\": \"h1\",\n"
              "  \"hubName\": \"Casa\",\n"
              "  \"address\": \"192.168.1.20:7420\",\n"
              "  \"fingerprint\": \"" + kStation.fingerprint + "\",\n"
              "  \"deviceId\": \"d1\",\n"
              "  \"deviceName\": \"Caja 1\",\n"
              "  \"deviceToken\": \"" + kStation.device_token + "\"\n"
              "}");
    EXPECT_EQ(load(dir.path()).value(), std::optional<Role>(kStation));
}

TEST(RoleFile, AbsentHubNameIsWrittenNullAndReadMissingOrNull) {
    TempDir dir;
    Terminal t = kStation;
    t.hub_name.reset();
    ASSERT_TRUE(save(dir.path(), t));
    // The comma in the searched text matters: it shows that null is written in the key's usual
    // place, with further keys after it.
    EXPECT_NE(read_file(dir.path() / "device.json").find("\"hubName\": null,"), std::string::npos);
    EXPECT_EQ(load(dir.path()).value(), std::optional<Role>(t));

    // Written by hand on one line and with no hubName key, this must give the same value as the
    // null above.
    write_file(dir.path() / "device.json",
               R"({"role":"terminal","hubId":"h1","address":"192.168.1.20:7420","fingerprint":")" + t.fingerprint +
                   R"(","deviceId":"d1","deviceName":"Caja 1","deviceToken":")" + t.device_token + R"("})");
    EXPECT_EQ(load(dir.path()).value(), std::optional<Role>(t));
}

TEST(RoleFile, LenientReading) {
    struct Case {
        const char* name;
        std::string text;
        Role want;
    };
    const std::string fp = kStation.fingerprint;
    const std::string tok = kStation.device_token;
    // These texts go beyond what save writes. A hub ignores the station's keys altogether, so the
    // number 5 as deviceToken is no error there, while the same type mistake in a terminal is one.
    const std::vector<Case> cases = {
        {"role last", R"({"hubId":"h1","hubName":"Casa","address":"192.168.1.20:7420","fingerprint":")" + fp +
                          R"(","deviceId":"d1","deviceName":"Caja 1","deviceToken":")" + tok + R"(","role":"terminal"})",
         kStation},
        {"unknown keys", R"({"role":"terminal","x":[1,{"y":null}],"hubId":"h1","hubName":"Casa","address":"192.168.1.20:7420","fingerprint":")" +
                             fp + R"(","deviceId":"d1","deviceName":"Caja 1","deviceToken":")" + tok + R"(","z":1})",
         kStation},
        {"hub with station keys", R"({"hubId":"h1","role":"hub","deviceToken":5})", Hub{}},
        {"free white space", "\n\t { \"role\" :\r\n \"hub\" }  \n", Hub{}},
    };
    for (const auto& c : cases) {
        auto r = decode(c.text);
        ASSERT_TRUE(r) << c.name << ": " << r.error().message;
        EXPECT_EQ(*r, c.want) << c.name;
    }
}

TEST(RoleFile, StrictReadingFailsAsInvalidDataAndLeavesTheFile) {
    const std::string fp = kStation.fingerprint;
    struct Case {
        const char* name;
        std::string text;
        const char* message_part;
    };
    // The message parts are searched for, not compared whole. An empty part is found in any
    // message, so the "not json" case checks only the kind of error.
    const std::vector<Case> cases = {
        {"empty", "", "EOF"},
        {"not json", "hub", ""},
        {"empty object", "{}", "missing field `role`"},
        {"unknown role", R"({"role":"station"})", "unknown variant `station`"},
        {"role not a string", R"({"role":1})", "invalid type"},
        {"no device token", R"({"role":"terminal","hubId":"h1","address":"a","fingerprint":"f","deviceId":"d","deviceName":"n"})",
         "missing field `deviceToken`"},
        {"token not a string", R"({"role":"terminal","hubId":"h1","address":"a","fingerprint":"f","deviceId":"d","deviceName":"n","deviceToken":7})",
         "invalid type"},
        {"repeated key", R"({"role":"terminal","hubId":"h1","hubId":"h2","address":"a","fingerprint":"f","deviceId":"d","deviceName":"n","deviceToken":"t"})",
         "duplicate field `hubId`"},
        {"repeated role", R"({"role":"hub","role":"hub"})", "duplicate field `role`"},
        {"trailing data", R"({"role":"hub"} {})", "trailing"},
    };
    TempDir dir;
    for (const auto& c : cases) {
        // One folder serves all the cases, as each write replaces the text of the case before.
        write_file(dir.path() / "device.json", c.text);
        auto r = load(dir.path());
        ASSERT_FALSE(r) << c.name;
        EXPECT_EQ(r.error().kind, IoError::Kind::invalid_data) << c.name;
        EXPECT_NE(r.error().message.find(c.message_part), std::string::npos) << c.name << ": " << r.error().message;
        // A file that can't be read keeps its text, so a failed load neither repairs it nor falls
        // back to another role.
        EXPECT_EQ(read_file(dir.path() / "device.json"), c.text) << c.name;
    }
}

TEST(RoleFile, AFolderInPlaceOfTheFileIsAnOsError) {
    TempDir dir;
    // A folder under the file's name exists but can't be read as a file. It must come back as an
    // os error, not as an absent role and not as invalid data.
    std::filesystem::create_directory(dir.path() / "device.json");
    auto r = load(dir.path());
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, IoError::Kind::os);
    EXPECT_EQ(r.error().code, std::errc::is_a_directory);
}

TEST(RoleFile, LeftoverTemporaryFileIsIgnoredThenReplaced) {
    TempDir dir;
    // Half a JSON object stands for a save that was cut off. If load read it, the result would be
    // an error; the test expects no role instead.
    write_file(dir.path() / "device.json.tmp", "{\"role\":");
    ::chmod((dir.path() / "device.json.tmp").c_str(), 0644);
    auto none = load(dir.path());
    ASSERT_TRUE(none);
    EXPECT_FALSE(*none);
    ASSERT_TRUE(save(dir.path(), kStation));
    EXPECT_FALSE(std::filesystem::exists(dir.path() / "device.json.tmp"));
    EXPECT_EQ(load(dir.path()).value(), std::optional<Role>(kStation));
    // The token is in it: owner only, even over a looser leftover.
    struct stat st {};
    ASSERT_EQ(::stat((dir.path() / "device.json").c_str(), &st), 0);
    // The mask drops the file type bits from st_mode: 0100600 & 0777 leaves 0600.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
}

// With no leftover in the way, the mode comes from the creation alone. A plain 0666 under the
// common umask 022 would give 0644 and fail here.
TEST(RoleFile, NewFileIsOwnerOnly) {
    TempDir dir;
    ASSERT_TRUE(save(dir.path(), kStation));
    struct stat st {};
    ASSERT_EQ(::stat((dir.path() / "device.json").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST(RoleFile, SaveIntoAMissingFolderFailsAndClearTwiceSucceeds) {
    TempDir dir;
    // save doesn't create the folder it is given, so a wrong path shows up as an error.
    auto failed = save(dir.path() / "nope", Hub{});
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().code, std::errc::no_such_file_or_directory);

    ASSERT_TRUE(save(dir.path(), Hub{}));
    // The second clear finds no file and still succeeds, so a caller needn't check whether a role
    // was saved.
    EXPECT_TRUE(clear(dir.path()));
    EXPECT_FALSE(std::filesystem::exists(dir.path() / "device.json"));
    EXPECT_TRUE(clear(dir.path()));
}

}  // namespace
}  // namespace tavlo::app::role
