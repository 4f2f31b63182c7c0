// The version check against the sandbox's update service: the line with both
// versions for every usable reply, the offer only for a newer version with a
// link, and "Error checking update" for every failure.
#include "host/update_check.h"

#include <gtest/gtest.h>

#include "update_fixture.h"

namespace tolvane::testing {
namespace {

// Adds nothing to the shared fixture; it only gives these tests a suite name of their own.
class VersionCheckTest : public UpdateTest {};

// Versions compare as decimal numbers, not as dotted parts: 2.2 is newer than 2.14 and 2.1 is
// older, while 2.140 equals 2.14. A whole 3 is printed as 3.0.
TEST_F(VersionCheckTest, TheLineAndTheOfferFollowTheDecimalComparison) {
    const std::string offered = link("TolvaneSetup-2.2.exe");
    // The two cases without the link's key show the order of the steps. The version line is
    // written first, and the link is read only for a newer version, so 2.5 adds the error line
    // after it while 2.0 ends quietly.
    const struct {
        const char* why;
        Json update;
        std::vector<std::string> lines;
        // The expected arguments of each set_update call, the version as a number and then the
        // link; empty when nothing is offered.
        std::vector<Json> offers;
    } cases[] = {
        {"the same version",
         {{"version", 2.14}, {"updater_link", offered}},
         {"Latest version: 2.14 >> Your version: 2.14"},
         {}},
        {"the same version with a zero more",
         {{"version", "2.140"}, {"updater_link", offered}},
         {"Latest version: 2.14 >> Your version: 2.14"},
         {}},
        {"a newer version as text",
         {{"version", "2.2"}, {"updater_link", offered}},
         {"Latest version: 2.2 >> Your version: 2.14"},
         {Json::array({2.2, offered})}},
        {"a newer whole version",
         {{"version", 3}, {"updater_link", offered}},
         {"Latest version: 3.0 >> Your version: 2.14"},
         {Json::array({3.0, offered})}},
        {"a newer version with a null link",
         {{"version", 2.5}, {"updater_link", nullptr}},
         {"Latest version: 2.5 >> Your version: 2.14"},
         {}},
        {"a newer version without the link's key",
         {{"version", 2.5}},
         {"Latest version: 2.5 >> Your version: 2.14", "Error checking update"},
         {}},
        {"an older version",
         {{"version", "2.1"}, {"updater_link", offered}},
         {"Latest version: 2.1 >> Your version: 2.14"},
         {}},
        {"an older version without the link's key",
         {{"version", 2.0}},
         {"Latest version: 2.0 >> Your version: 2.14"},
         {}},
        {"a version that is no number",
         {{"version", "latest"}, {"updater_link", offered}},
         {"Error checking update"},
         {}},
        {"a null version", {{"version", nullptr}, {"updater_link", offered}}, {"Error checking update"}, {}},
        {"a body that is not JSON", {{"not_json", true}}, {"Error checking update"}, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.why);
        sandbox.set_update(c.update);
        // Console and page are shared by all cases, so what the previous case recorded must go
        // before the next check runs.
        console.clear();
        page.clear();
        update_check.check_version_update();
        EXPECT_EQ(console.lines(), c.lines);
        EXPECT_EQ(page.calls_of("set_update"), c.offers);
        // With the offers already matched, an equal total proves that no other page function was
        // called.
        EXPECT_EQ(page.calls().size(), c.offers.size());
    }
}

TEST_F(VersionCheckTest, TheRequestNamesTheProductToTheService) {
    update_check.check_version_update();
    const auto requests = requests_to("/software/check_update");
    // An assertion that stops the test, because the lines below index the first request.
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0]["target"], "/software/check_update?software=tolvane");
    EXPECT_EQ(requests[0]["method"], "GET");
}

TEST_F(VersionCheckTest, WithoutAServiceTheCheckEndsWithTheErrorLineAlone) {
    // With the server gone the request itself fails, so no version line comes before the error.
    sandbox.stop();
    update_check.check_version_update();
    EXPECT_EQ(console.lines(), std::vector<std::string>{"Error checking update"});
    EXPECT_TRUE(page.calls().empty());
}

TEST_F(VersionCheckTest, ABuildWithoutAnUpdateServiceShowsTheVersionAndAsksAndSaysNothingMore) {
    // No runtime either, which would otherwise be fetched first.
    settings.update_service_origin.clear();
    update_check.check_set_version();
    EXPECT_EQ(page.calls(), (std::vector<RecordedCall>{{"set_version", Json::array({2.14})}}));
    EXPECT_TRUE(console.lines().empty());
    // The sandbox is still running here, so an empty request log means nothing was asked, not that
    // nobody was listening.
    EXPECT_TRUE(sandbox.requests().empty());
    EXPECT_TRUE(exits.empty());
}

TEST_F(VersionCheckTest, TheVersionReachesThePageFirstAndAPresentRuntimeIsLeftAlone) {
    // Its presence alone keeps the runtime from being fetched; the content is never a valid
    // program.
    std::ofstream(electron / "electron.exe") << "a runtime whose signature is not even checked here";
    // The runtime's link is offered as well, so a needless fetch would succeed in getting a link
    // and show up in the requests checked below.
    sandbox.set_update({{"version", "2.2"}, {"updater_link", link("setup.exe")}, {"binary_down_link", link("x.7z")}});

    update_check.check_set_version();

    // The comparison covers order too: the page must learn its own version before it hears of a
    // newer one.
    EXPECT_EQ(page.calls(), (std::vector<RecordedCall>{{"set_version", Json::array({2.14})},
                                                       {"set_update", Json::array({2.2, link("setup.exe")})}}));
    EXPECT_EQ(console.lines(), std::vector<std::string>{"Latest version: 2.2 >> Your version: 2.14"});
    EXPECT_TRUE(requests_to("/software/binary").empty());
    EXPECT_TRUE(requests_to("/files/").empty());
    EXPECT_TRUE(exits.empty());
}

}  // namespace
}  // namespace tolvane::testing
