/*
 * Checks how a bot's JSON record becomes its protective limits and switches, and how the engine
 * reads calendar time. Missing keys leave a protection off, while a key that is present with an
 * unusable value stops the construction of the Browser with a SettingsError. The tests build their
 * records through one helper and use a manual clock, so nothing depends on the real time.
 */
#include "engine/account_protection.h"

#include <gtest/gtest.h>

#include <chrono>

#include "core/clock.h"
#include "engine/bot_settings.h"
#include "engine/browser.h"

namespace tolvane::engine {
namespace {

using core::Json;

// Lays the changes over two base keys. A change with the same key replaces the base value, and a
// null stays in the record as a present null, which the null case below relies on.
Json record_with(Json changes) {
    Json record = {{"refresh_rate", 1}, {"bid_message", "x"}};
    for (auto& [key, value] : changes.items()) {
        record[key] = value;
    }
    return record;
}

TEST(AccountProtection, ReadsEachKeyAndLeavesEverythingOffWithoutThem) {
    const auto none = AccountProtection::from_record(record_with(Json::object()));
    EXPECT_FALSE(none.caps.enabled());
    EXPECT_FALSE(none.active_hours.enabled());
    EXPECT_FALSE(none.watch_only);
    EXPECT_FALSE(none.judge_listed_orders);

    const auto all = AccountProtection::from_record(record_with({
        {"max_bids_per_hour", 4},
        {"max_bids_per_day", 30},
        {"active_hours", Json::parse(R"([{"days": ["sat"], "from": "22:00", "to": "02:00"}])")},
        {"watch_only", true},
        {"judge_listed_orders", true},
    }));
    EXPECT_EQ(all.caps.per_hour(), 4);
    EXPECT_EQ(all.caps.per_day(), 30);
    EXPECT_TRUE(all.active_hours.enabled());
    EXPECT_TRUE(all.watch_only);
    EXPECT_TRUE(all.judge_listed_orders);

    // A null switch reads as off, the same as a missing one, and raises no error.
    const auto nulls =
        AccountProtection::from_record(record_with({{"watch_only", nullptr}, {"judge_listed_orders", false}}));
    EXPECT_FALSE(nulls.watch_only);
    EXPECT_FALSE(nulls.judge_listed_orders);
}

TEST(AccountProtection, APresentButUnusableKeyFailsTheBotsConstructionNamingIt) {
    core::Settings settings;
    core::ManualClock clock;
    struct Case {
        const char* key;
        Json value;
    };
    // Values are not converted: the text "5" is no number, 2.5 is no whole count and 1 is no
    // boolean. A cap of 0 is refused instead of being read as "no cap", and so is a window that
    // closes at the minute it opens.
    const Case cases[] = {
        {"max_bids_per_hour", 0},
        {"max_bids_per_hour", "5"},
        {"max_bids_per_day", 2.5},
        {"max_bids_per_day", -1},
        {"active_hours", "mon-fri 9-17"},
        {"active_hours", Json::parse(R"([{"days": ["mon"], "from": "09:00", "to": "09:00"}])")},
        {"watch_only", "false"},  // a text that truth-testing would turn on
        {"watch_only", 1},
        {"judge_listed_orders", Json::array()},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.key) + " = " + c.value.dump());
        try {
            // The settings are judged inside the constructor, so reaching the next line means that
            // a bad value got through. An exception of another type is not caught here and fails
            // the test as well.
            Browser bot(settings, clock, std::make_shared<const Json>(record_with({{c.key, c.value}})));
            ADD_FAILURE() << "the bot was made";
        } catch (const SettingsError& error) {
            EXPECT_NE(std::string(error.what()).find(c.key), std::string::npos) << error.what();
        }
    }
}

TEST(WallTime, IsTheCalendarOfTheEnginesClockReadAfreshAfterAJump) {
    core::ManualClock clock(50.0, 1'700'000'000.0);
    // Built before either move of the clock, so an offset to the calendar remembered from
    // construction would miss the jump. The readings go from 1'700'000'000 to 1'700'003'600 by the
    // advance, then to 1'700'010'800 by the jump of 7200.
    const WallTime wall(clock);
    EXPECT_DOUBLE_EQ(wall.now(), 1'700'000'000.0);
    clock.advance(3600.0);
    EXPECT_DOUBLE_EQ(wall.now(), 1'700'003'600.0);
    // The machine slept two hours: the clock stood still, the calendar did not.
    clock.jump_calendar(7200.0);
    EXPECT_DOUBLE_EQ(wall.now(), 1'700'010'800.0);
}

}  // namespace
}  // namespace tolvane::engine
