/*
 * Answers the page's questions about the bid journal and keeps its dashboard current. An argument
 * from the page is checked and turned into typed values first, and only then is the journal asked,
 * inside answered, which words the error of an unopened journal the same way for each query.
 * Separately, recorded marks that there is news, and the thread in run_pushes flushes the journal,
 * builds the dashboard and calls the page, then pauses. m_mutex guards the two flags this thread
 * waits on, m_due and m_running; the journal and the page are called without it.
 */
#include "host/journal_view.h"

#include <algorithm>
#include <cmath>
#include <ctime>
#include <exception>
#include <limits>
#include <thread>
#include <utility>

#include "core/console.h"
#include "core/text.h"
#include "engine/criteria_trial.h"
#include "host/error.h"
#include "platform/calendar_time.h"
#include "platform/private_files.h"

namespace tolvane::host {

namespace {

using core::Json;

constexpr const char* kNotAvailable = "The bid journal is not available: ";
constexpr std::int64_t kDefaultPageLimit = 50;
constexpr std::int64_t kNoMost = std::numeric_limits<std::int64_t>::max();
// The windows of the bid caps.
constexpr double kSecondsPerHour = 3600.0;
constexpr double kSecondsPerDay = 86400.0;

// "YYYY-MM-DD" with a month of 01 to 12 and a day of 01 to 31.
bool is_day(std::string_view text) {
    // The length comes first, since the indexes below rely on ten characters.
    if (text.size() != 10 || text[4] != '-' || text[7] != '-') {
        return false;
    }
    for (std::size_t i : {0, 1, 2, 3, 5, 6, 8, 9}) {
        if (text[i] < '0' || text[i] > '9') {
            return false;
        }
    }
    const int month = (text[5] - '0') * 10 + (text[6] - '0');
    const int day = (text[8] - '0') * 10 + (text[9] - '0');
    return month >= 1 && month <= 12 && day >= 1 && day <= 31;
}

// The local day `days_back` calendar days before the local day of `now`.
// Counted on the calendar, not in multiples of 24 hours, so a day of 23 or
// 25 hours is still one day.
std::string local_day_before(double now, std::int64_t days_back) {
    const auto whole = static_cast<std::time_t>(std::floor(now));
    std::tm parts = platform::local_calendar_time(whole);
    // The day may drop to zero or below, and mktime carries it into the earlier month: 3 March
    // less 5 days is day -2, which becomes 26 February in a year that is not a leap year.
    parts.tm_mday -= static_cast<int>(days_back);
    // Noon stays clear of clock changes around midnight, and tm_isdst of -1 lets mktime work out
    // whether summer time holds on the day reached, which may differ from today.
    parts.tm_hour = 12;
    parts.tm_min = 0;
    parts.tm_sec = 0;
    parts.tm_isdst = -1;
    return toolkit::local_day(static_cast<double>(std::mktime(&parts)));
}

// The start of the local hour that holds `now`, in UTC seconds.
double local_hour_start(double now) {
    const auto whole = static_cast<std::time_t>(std::floor(now));
    const std::tm parts = platform::local_calendar_time(whole);
    // At 14:25:10 this takes off 25 * 60 + 10 = 1510 seconds. Working from the UTC value rather
    // than through mktime keeps the two passes of an hour repeated by a clock change apart.
    return static_cast<double>(whole - parts.tm_min * 60 - parts.tm_sec);
}

// A null counts as absent, so callers have one case to handle. The pointer leads into `record` and
// is good only as long as that lives unchanged.
const Json* member(const Json& record, const char* key) {
    const auto found = record.find(key);
    return found == record.end() || found->is_null() ? nullptr : &*found;
}

// A whole number of `record[key]` from `least` to `most`, or `fallback` when absent.
std::int64_t whole_number(const Json& record, const char* key, std::int64_t least, std::int64_t most,
                          std::int64_t fallback, const char* what) {
    const Json* value = member(record, key);
    if (!value) {
        return fallback;
    }
    // An unsigned value above the signed maximum would turn negative in the conversion below, so
    // it is refused here. A number written as 50.0 is a floating-point value to the JSON library
    // and is refused too.
    if (value->is_number_integer() &&
        !(value->is_number_unsigned() && value->get<std::uint64_t>() > static_cast<std::uint64_t>(kNoMost))) {
        const auto number = value->get<std::int64_t>();
        if (number >= least && number <= most) {
            return number;
        }
    }
    throw Error(std::string("The journal ") + what + " is not a whole number from " + std::to_string(least) +
                (most == kNoMost ? " on" : " to " + std::to_string(most)) + ": " + value->dump());
}

std::string day_of(const Json& record, const char* key) {
    const Json* value = member(record, key);
    if (!value) {
        return {};
    }
    if (value->is_string() &&
        (value->get_ref<const std::string&>().empty() || is_day(value->get_ref<const std::string&>()))) {
        return value->get<std::string>();
    }
    throw Error(std::string("The journal's ") + key + " day is not a day YYYY-MM-DD: " + value->dump());
}

const Json& record_of(const Json& argument, const char* what) {
    // Static because a reference to it is returned; a null argument is thereby read as a record
    // with no fields.
    static const Json empty = Json::object();
    if (argument.is_null()) {
        return empty;
    }
    if (!argument.is_object()) {
        throw Error(std::string("The ") + what + " is not a record: " + argument.dump());
    }
    return argument;
}

std::optional<toolkit::Decision> decision_of(const Json& query) {
    const Json* value = member(query, "decision");
    // No decision at all, null and "all" alike mean that the query does not filter by decision.
    if (!value || (value->is_string() && value->get_ref<const std::string&>() == "all")) {
        return std::nullopt;
    }
    if (value->is_string()) {
        if (const auto decision = toolkit::decision_from_code(value->get_ref<const std::string&>())) {
            return decision;
        }
    }
    throw Error("The journal query's decision is not one of all, bid, rejected, refused, failed, held, listed: " +
                value->dump());
}

std::string text_of(const Json& query) {
    const Json* value = member(query, "text");
    if (!value) {
        return {};
    }
    if (!value->is_string()) {
        throw Error("The journal query's text is not a text: " + value->dump());
    }
    return std::string(core::trimmed(value->get_ref<const std::string&>()));
}

}  // namespace

toolkit::DayRange day_range(const Json& range, double now) {
    const Json& record = record_of(range, "journal's day range");
    toolkit::DayRange days{day_of(record, "first"), day_of(record, "last")};
    if (member(record, "days")) {
        if (!days.first.empty() || !days.last.empty()) {
            throw Error("The journal's day range gives both days and a first or last day: " + record.dump());
        }
        // Beyond 100 years nothing is kept anyway.
        const std::int64_t count = whole_number(record, "days", 1, 36'500, 1, "range's days");
        // Today counts as one of the days: 1 starts today, 7 starts six days back. The last day
        // stays empty.
        days.first = local_day_before(now, count - 1);
    }
    return days;
}

JournalView::JournalView(toolkit::BidJournal* journal, core::Clock& clock,
                         std::optional<std::filesystem::path> downloads, PageCall page)
    : m_journal(journal), m_clock(clock), m_downloads(std::move(downloads)), m_page(std::move(page)) {
    m_pusher = std::thread([this] { run_pushes(); });
}

JournalView::~JournalView() {
    {
        std::lock_guard lock(m_mutex);
        // Set under the lock so the pusher cannot miss it between testing its condition and going
        // to sleep. News still waiting is dropped, as run_pushes looks at this flag first.
        m_running = false;
    }
    m_wake.notify_one();
    m_pusher.join();
}

void JournalView::recorded(const toolkit::JudgedOrder& /*order*/) {
    // The counts are read back from the journal when the push is made, so
    // an order only has to say that there is news.
    bool wake = false;
    {
        std::lock_guard lock(m_mutex);
        // Only the call that turns the flag on wakes the thread; later ones before the next push
        // ride along with it.
        wake = !std::exchange(m_due, true);
    }
    if (wake) {
        m_wake.notify_one();
    }
}

void JournalView::run_pushes() {
    bool failing = false;
    while (true) {
        {
            std::unique_lock lock(m_mutex);
            m_wake.wait(lock, [&] { return m_due || !m_running; });
            if (!m_running) {
                return;
            }
            // Cleared before the journal is read, so an order recorded during the push sets it
            // again and brings another push.
            m_due = false;
        }
        try {
            // Every order recorded before the news is in the journal once
            // the flush returns, so the counts hold it.
            available().flush();
            m_page("set_dashboard", Json::array({get_dashboard()}));
            failing = false;
        } catch (const std::exception& error) {
            // The page reads the dashboard again on its next load; a failing
            // journal is said once, not with every order.
            if (!std::exchange(failing, true)) {
                core::print(std::string("The dashboard could not be updated: ") + error.what());
            }
        }
        // The pause that keeps the page to a few calls a second; orders
        // recorded meanwhile go with the next push.
        if (!m_clock.sleep_while(kDashboardPushInterval, m_running)) {
            return;
        }
    }
}

toolkit::BidJournal& JournalView::available() {
    // This Error is not a toolkit::Error, so answered lets it through without adding the prefix a
    // second time.
    if (!m_journal) {
        throw Error(std::string(kNotAvailable) + "there is no data folder to keep it in");
    }
    return *m_journal;
}

Json JournalView::dashboard() {
    auto& journal = available();
    const std::string today = toolkit::local_day(m_clock.now());
    const auto totals = journal.day_totals({today, today});
    const auto last_bid = journal.latest({.limit = 1, .decision = toolkit::Decision::Bid});
    // A day without rows is shown as an empty total carrying today's date, and a journal without
    // bids gives null.
    return {{"today", toolkit::to_json(totals.empty() ? toolkit::DayTotals{{}, today} : totals.front())},
            {"last_bid", last_bid.empty() ? Json(nullptr) : toolkit::to_json(last_bid.front())}};
}

namespace {

// Every query below turns a journal that could not be opened into the
// panel's one error text; a query that fails keeps its own message.
template <typename Query>
Json answered(Query query) {
    try {
        return query();
    } catch (const toolkit::StoreError&) {
        // This handler has to stay first: the next one would put the not-available text before a
        // failed query's message.
        throw;
    } catch (const toolkit::Error& error) {
        throw Error(std::string(kNotAvailable) + error.what());
    }
}

}  // namespace

Json JournalView::get_dashboard() {
    return answered([&] { return dashboard(); });
}

Json JournalView::get_journal(const Json& argument) {
    const Json& query = record_of(argument, "journal query");
    toolkit::JournalQuery wanted{
        .limit = whole_number(query, "limit", 1, kJournalPageLimit, kDefaultPageLimit, "query's limit"),
        .offset = whole_number(query, "offset", 0, kNoMost, 0, "query's offset"),
        .decision = decision_of(query),
        .text = text_of(query),
        .days = day_range(query, m_clock.now()),
    };
    return answered([&] {
        // Kept before the raise below, because the answer reports and cuts at the limit the page
        // asked for.
        const std::int64_t limit = wanted.limit;
        // One row beyond the page tells whether another page follows.
        wanted.limit += 1;
        auto rows = available().latest(wanted);
        // With a limit of 50, 51 rows are asked for: 51 back means more is true and the last is
        // left out, 50 back means this is the final page.
        const bool more = static_cast<std::int64_t>(rows.size()) > limit;
        Json page = Json::array();
        for (std::size_t i = 0; i < rows.size() && static_cast<std::int64_t>(i) < limit; ++i) {
            page.push_back(toolkit::to_json(rows[i]));
        }
        return Json{{"rows", std::move(page)}, {"offset", wanted.offset}, {"limit", limit}, {"more", more}};
    });
}

Json JournalView::get_journal_totals(const Json& range) {
    const auto days = day_range(range, m_clock.now());
    return answered([&] {
        Json totals = Json::array();
        for (const auto& day : available().day_totals(days)) {
            totals.push_back(toolkit::to_json(day));
        }
        return totals;
    });
}

Json JournalView::get_rejection_counts(const Json& range) {
    const auto days = day_range(range, m_clock.now());
    return answered([&] {
        auto& journal = available();
        std::int64_t rejected = 0;
        for (const auto& day : journal.day_totals(days)) {
            rejected += day.rejected;
        }
        Json reasons = Json::array();
        for (const auto& count : journal.rejection_counts(days)) {
            reasons.push_back(toolkit::to_json(count));
        }
        return Json{{"rejected", rejected}, {"reasons", std::move(reasons)}};
    });
}

Json JournalView::get_journal_hours() {
    // The hour under way is the last one charted, so the first lies one fewer than
    // kJournalChartHours back; for 24 hours that would be 23 * 3600 = 82800 seconds.
    const double first = local_hour_start(m_clock.now()) - (kJournalChartHours - 1) * kSecondsPerHour;
    return answered([&] {
        Json hours = Json::array();
        for (const auto& hour : available().hour_totals(first, kJournalChartHours)) {
            hours.push_back(toolkit::to_json(hour));
        }
        return hours;
    });
}

Json JournalView::get_bid_counts(const Json& argument) {
    const Json& query = record_of(argument, "bid count query");
    const Json* account = member(query, "account");
    if (!account || !account->is_string()) {
        throw Error("The bid count query's account is not a text: " + (account ? account->dump() : "none"));
    }
    return answered([&] {
        const double now = m_clock.now();
        const auto times = available().bids_within(account->get_ref<const std::string&>(), kSecondsPerDay);
        // Both counts come from one list and use windows that slide with now, not calendar hours
        // or days. A bid made exactly 3600 seconds ago is no longer in the hour.
        const auto this_hour =
            std::count_if(times.begin(), times.end(), [&](double at) { return at > now - kSecondsPerHour; });
        return Json{{"hour", this_hour}, {"day", times.size()}};
    });
}

Json JournalView::try_criteria(const Json& argument) {
    constexpr std::int64_t kLongestTrialDays = 30;
    const Json& query = record_of(argument, "criteria trial");
    const std::int64_t days = whole_number(query, "days", 1, kLongestTrialDays, 7, "trial's days");
    const Json* record = member(query, "record");
    if (!record || !record->is_object()) {
        throw Error("The criteria trial's record is not a record: " + (record ? record->dump() : "none"));
    }
    const Json* email = member(*record, "email");
    const std::string account = email && email->is_string() ? email->get<std::string>() : std::string();
    // Both halves share this one object and cannot change it. It is built outside answered, so a
    // failure here is not reported as an unavailable journal.
    auto criteria = std::make_shared<const engine::Criteria>(*record);
    return answered([&] {
        auto& journal = available();
        const double now = m_clock.now();
        const double since = now - static_cast<double>(days) * kSecondsPerDay;
        // With 7 days the range is 604800 seconds, and the halves meet 302400 seconds before now.
        const double middle = since + (now - since) / 2;
        // Each half of the range read and judged on a thread of its own, the
        // reading of one beside the judging of the other.
        const auto half = [&](double from, std::optional<double> until) {
            auto rows = journal.judged_since(from, account, until);
            std::vector<engine::PastOrder> orders;
            orders.reserve(rows.size());
            for (auto& row : rows) {
                if (auto past = engine::past_order(std::move(row))) {
                    orders.push_back(std::move(*past));
                }
            }
            return engine::try_criteria(criteria, orders, 1);
        };
        engine::TrialResult earlier;
        // An exception that left the thread's function would end the program, so it is carried
        // over in this pointer. Both variables stand outside the block because the thread writes
        // to them until it is joined.
        std::exception_ptr failure;
        {
            std::jthread first([&] {
                try {
                    earlier = half(since, middle);
                } catch (...) {
                    failure = std::current_exception();
                }
            });
            // The calling thread takes the later half, with no upper bound. If this throws, the
            // jthread joins as the block is left, and this exception wins over one from the other
            // half.
            const engine::TrialResult later = half(middle, std::nullopt);
            // Neither the result nor the failure may be read before the join, as the other thread
            // may still be writing it.
            first.join();
            if (failure) {
                std::rethrow_exception(failure);
            }
            earlier = engine::joined(std::move(earlier), later);
        }
        Json result = engine::to_json(earlier);
        result["days"] = days;
        return result;
    });
}

Json JournalView::export_journal(const Json& range) {
    const auto days = day_range(range, m_clock.now());
    return answered([&]() -> Json {
        auto& journal = available();
        if (!m_downloads) {
            throw Error("The journal could not be exported: there is no Downloads folder without a home folder");
        }
        try {
            platform::make_private_folders(*m_downloads);
            const auto path = journal.export_csv(*m_downloads, days);
            core::print("The journal was exported to " + path.string());
            return path.string();
        } catch (const std::filesystem::filesystem_error& error) {
            const std::string text = "The journal could not be exported to " + m_downloads->string() + ": " +
                                     error.code().message() +
                                     ". Make sure the folder exists and can be written to, then export again.";
            core::print(text);
            // Not a toolkit::Error, so answered passes this text on unchanged, the same as the
            // console has it.
            throw Error(text);
        }
    });
}

}  // namespace tolvane::host
