/*
 * Checks the small functions that read and convert single values of a bot record, where a missing
 * or wrongly typed entry shows up as a SettingsError.
 */
#include "engine/bot_settings.h"

#include <gtest/gtest.h>

namespace tolvane::engine {
namespace {

using core::Json;

TEST(BotSettings, RefreshTimeHasAFloorAboveFourTenths) {
    struct Case {
        double given;
        double pause;
    };
    // This is not a plain clamp to 0.5: values up to 0.4 become 0.5, while 0.41 and 0.45 are kept
    // although they are shorter.
    for (auto [given, pause] : {Case{0.4, 0.5}, Case{0.45, 0.45}, Case{0.0, 0.5}, Case{-2.0, 0.5}, Case{0.3, 0.5},
                                Case{2.0, 2.0}, Case{0.41, 0.41}}) {
        EXPECT_DOUBLE_EQ(get_refresh_time(given), pause) << given;
    }
}

TEST(BotSettings, ProfileFolderIsTheAddressUpToItsFirstAt) {
    EXPECT_EQ(profile_folder_name("jane.doe@mail.test"), "jane.doe");
    EXPECT_EQ(profile_folder_name("no-at-sign"), "no-at-sign");
    EXPECT_EQ(profile_folder_name("a@b@c"), "a");
    EXPECT_EQ(profile_folder_name("@lead"), "");
}

TEST(BotSettings, LevelFilterIsAnyALoneValueOrAList) {
    EXPECT_EQ(std::get<std::string>(academic_level_filter(Json::array())), "any");
    // Braces build a one-element array here, while the parentheses further down build a plain
    // string, which is refused.
    EXPECT_EQ(std::get<std::string>(academic_level_filter(Json{"bachelor"})), "bachelor");
    auto both = academic_level_filter(Json{"bachelor", "professional"});
    EXPECT_EQ(std::get<std::vector<std::string>>(both), (std::vector<std::string>{"bachelor", "professional"}));
    EXPECT_THROW(academic_level_filter(Json("bachelor")), SettingsError);
}

TEST(BotSettings, RequiredKeysMustBeThere) {
    Json record = {{"manual_login", false}, {"refresh_rate", "fast"}};
    // A stored false comes back as the flag's value and is not mistaken for a missing key.
    EXPECT_FALSE(required_flag(record, "manual_login"));
    EXPECT_THROW(required(record, "use_proxy"), SettingsError);
    EXPECT_THROW(required_number(record, "refresh_rate"), SettingsError);
    // An array has no keys, so asking it for one fails like a missing key.
    EXPECT_THROW(required(Json::array(), "email"), SettingsError);
}

}  // namespace
}  // namespace tolvane::engine
