// Writes the orders of a JSON file into a bid journal, through the journal's
// own store, for the UI tests to find when the program starts:
//   tolvane-seed-journal <journal.db> <orders.json>
// The file holds a list of orders, each a map of JudgedOrder's members under
// their names ("listed_at" in UTC seconds, "decision" as its code,
// "rejections" as a list of {"code", "text", "compared"}); a member left out keeps its
// default. The local days follow the TZ of the caller, as the program's do.
#include <cstdio>
#include <exception>
#include <fstream>
#include <vector>

#include "core/json.h"
#include "platform/private_files.h"
#include "toolkit/bid_journal.h"
#include "toolkit/journal_store.h"

namespace {

using tolvane::core::Json;
using tolvane::toolkit::JudgedOrder;

template <typename T>
void take(const Json& entry, const char* key, T& member) {
    if (const auto found = entry.find(key); found != entry.end()) {
        member = found->get<T>();
    }
}

JudgedOrder order_of(const Json& entry) {
    JudgedOrder order;
    order.listed_at = entry.at("listed_at").get<double>();
    take(entry, "account", order.account);
    take(entry, "order_id", order.order_id);
    take(entry, "title", order.title);
    take(entry, "subject", order.subject);
    take(entry, "type", order.type);
    take(entry, "work_type", order.work_type);
    take(entry, "pages", order.pages);
    take(entry, "cpp", order.cpp);
    take(entry, "deadline_hours", order.deadline_hours);
    take(entry, "writer_price", order.writer_price);
    take(entry, "client_id", order.client_id);
    take(entry, "error", order.error);
    const auto decision = tolvane::toolkit::decision_from_code(entry.at("decision").get<std::string>());
    if (!decision) {
        throw std::runtime_error("no such decision: " + entry.at("decision").dump());
    }
    order.decision = *decision;
    for (const auto& rejection : entry.value("rejections", Json::array())) {
        order.rejections.push_back({rejection.at("code"), rejection.at("text"), rejection.value("compared", "")});
    }
    if (entry.contains("price")) {
        order.price = entry.at("price").get<double>();
    }
    if (entry.contains("reply")) {
        order.reply = entry.at("reply").get<std::string>();
    }
    if (entry.contains("description")) {
        order.description = entry.at("description").get<std::string>();
    }
    if (entry.contains("received")) {
        order.received = entry.at("received").dump();
    }
    return order;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: %s <journal.db> <orders.json>\n", argv[0]);
        return 2;
    }
    try {
        const std::filesystem::path journal = argv[1];
        std::ifstream in(argv[2]);
        const Json orders = Json::parse(in);
        std::vector<tolvane::toolkit::JournalEntry> entries;
        for (const auto& entry : orders) {
            entries.emplace_back(order_of(entry));
        }
        tolvane::platform::make_private_folders(journal.parent_path());
        const double now = tolvane::toolkit::wall_clock().now();
        auto store = tolvane::toolkit::JournalStore::open_for_writing(journal, now, {});
        store.write(entries, now);
        std::printf("%zu orders written to %s\n", entries.size(), journal.c_str());
        return 0;
    } catch (const std::exception& error) {
        std::fprintf(stderr, "%s\n", error.what());
        return 1;
    }
}
