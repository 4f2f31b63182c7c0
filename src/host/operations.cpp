#include "host/operations.h"

#include <charconv>
#include <cmath>
#include <limits>
#include <optional>
#include <utility>

#include "core/text.h"
#include "engine/option_vocabularies.h"
#include "host/error.h"
#include "toolkit/country_codes.h"
#include "toolkit/proxy_store.h"
#include "toolkit/saved_options.h"

namespace tolvane::host {

using core::trimmed;

namespace {

using core::Json;

toolkit::Connection open_store(const toolkit::ToolkitFolders& folders, const platform::DataProtector& protector) {
    const auto database = toolkit::proxy_database_path(folders);
    if (!database) {
        throw Error("The proxy store has no folder");
    }
    // create_connection has written the database's own message already.
    auto connection = toolkit::create_connection(*database, protector);
    if (!connection) {
        throw Error("The proxy store cannot be opened");
    }
    return std::move(*connection);
}

// An operation whose handler has nothing to give back.
template <typename Handler>
bridge::Operation returning_null(Handler handler) {
    return [handler = std::move(handler)](const Json& args) -> Json {
        handler(args);
        return nullptr;
    };
}

OperationEntry vocabulary_operation(std::string name, std::string page_function,
                                    std::span<const std::string_view> vocabulary, const PageCall& page) {
    return {std::move(name), 0,
            returning_null([page, page_function = std::move(page_function), vocabulary](const Json&) {
                page(page_function, Json::array({engine::vocabulary_map(vocabulary)}));
            })};
}

// The page hands the link on as the update check gave it: a text.
std::string updater_link(const Json& link) {
    if (!link.is_string()) {
        throw Error("The updater link is not a text: " + link.dump());
    }
    return link.get<std::string>();
}

}  // namespace

std::int64_t proxy_id(const Json& id_) {
    if (id_.is_number_integer()) {
        if (id_.is_number_unsigned() && id_.get<std::uint64_t>() > std::numeric_limits<std::int64_t>::max()) {
            throw Error("The proxy id is out of range: " + id_.dump());
        }
        return id_.get<std::int64_t>();
    }
    if (id_.is_number_float()) {
        const double value = id_.get<double>();
        // 2^63 is the first double past the int64 range.
        if (std::isfinite(value) && value == std::trunc(value) && std::fabs(value) < 9223372036854775808.0) {
            return static_cast<std::int64_t>(value);
        }
        throw Error("The proxy id is not a whole number: " + id_.dump());
    }
    if (id_.is_string()) {
        std::string_view text = trimmed(id_.get_ref<const std::string&>());
        if (!text.empty() && text.front() == '+') {
            text.remove_prefix(1);
        }
        std::int64_t value = 0;
        const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
        if (!text.empty() && error == std::errc() && end == text.data() + text.size()) {
            return value;
        }
    }
    throw Error("The proxy id is not a number: " + id_.dump());
}

Json get_all_saved_proxies(const toolkit::ToolkitFolders& folders, const platform::DataProtector& protector) {
    auto connection = open_store(folders, protector);
    Json rows = Json::array();
    for (const auto& row : toolkit::select_all_proxies(connection)) {
        rows.push_back(toolkit::to_json(row));
    }
    return rows;
}

void load_last_proxy_settings(const toolkit::ToolkitFolders& folders, const platform::DataProtector& protector,
                              const PageCall& page) {
    const Json rows = get_all_saved_proxies(folders, protector);
    page("set_last_proxy_settings", Json::array({rows}));
    page("setAllProxySelections", Json::array({rows}));
}

void save_proxy_settings(const toolkit::ToolkitFolders& folders, const platform::DataProtector& protector,
                         const Json& settings) {
    if (!settings.is_object()) {
        throw Error("The proxy settings are not a record");
    }
    std::vector<toolkit::FieldValue> values;
    for (const char* key : {"name", "proxy", "httpPort", "socksPort", "usename", "password"}) {
        const auto it = settings.find(key);
        if (it == settings.end()) {
            throw Error(std::string("The proxy settings lack '") + key + "'");
        }
        values.push_back(toolkit::field_value(*it));
    }
    auto connection = open_store(folders, protector);
    // A new store has no table until something lists it; a proxy saved first
    // must not fail for that.
    toolkit::create_proxy_table(connection);
    toolkit::create_proxy(connection, values[0], values[1], values[2], values[3], values[4], values[5]);
}

void delete_proxy(const toolkit::ToolkitFolders& folders, const platform::DataProtector& protector, const Json& id_,
                  const PageCall& page) {
    const std::int64_t id = proxy_id(id_);
    {
        auto connection = open_store(folders, protector);
        toolkit::delete_proxy(connection, id);
    }
    // After the store is closed, so the page's reload sees the deletion.
    page("refreshProxyList", Json::array());
}

std::vector<OperationEntry> operation_table(const OperationContext& context) {
    const auto& folders = context.folders;
    const auto& protector = context.protector;
    auto& lifecycle = context.lifecycle;
    auto& console = context.console;
    auto& shutdown = context.shutdown;
    auto& update_check = context.update_check;
    auto& updater_download = context.updater_download;
    auto& journal = context.journal;
    auto& notifications = context.notifications;
    const PageCall page = context.page;

    std::vector<OperationEntry> table;
    table.push_back(vocabulary_operation("get_set_subjects", "set_subjects", engine::subjects, page));
    table.push_back(vocabulary_operation("get_set_types", "set_types", engine::paper_types, page));
    table.push_back(vocabulary_operation("get_set_work_types", "set_work_types", engine::work_types, page));
    table.push_back(vocabulary_operation("get_set_levels", "set_levels", engine::levels, page));
    table.push_back({"get_set_countries", 0, returning_null([page](const Json&) {
                         page("setAllCountrySelections", Json::array({toolkit::country_codes_map()}));
                     })});
    table.push_back({"load_last_saved_options", 0, returning_null([&folders, page](const Json&) {
                         toolkit::load_last_saved_options(folders, [&page](const Json& record) {
                             page("set_last_saved_options", Json::array({record}));
                         });
                     })});
    table.push_back({"load_last_proxy_settings", 0, returning_null([&folders, &protector, page](const Json&) {
                         load_last_proxy_settings(folders, protector, page);
                     })});
    table.push_back({"get_all_saved_proxies", 0,
                     [&folders, &protector](const Json&) { return get_all_saved_proxies(folders, protector); }});
    table.push_back({"save_selected_options", 1, returning_null([&folders](const Json& args) {
                         toolkit::save_selected_options(folders, args.at(0));
                     })});
    table.push_back({"save_proxy_settings", 1, returning_null([&folders, &protector](const Json& args) {
                         save_proxy_settings(folders, protector, args.at(0));
                     })});
    table.push_back({"delete_proxy", 1, returning_null([&folders, &protector, page](const Json& args) {
                         delete_proxy(folders, protector, args.at(0), page);
                     })});
    table.push_back(
        {"check_bot_status", 0, returning_null([&lifecycle](const Json&) { lifecycle.check_bot_status(); })});
    table.push_back({"get_bot_state", 0, returning_null([&lifecycle](const Json&) { lifecycle.get_bot_state(); })});
    table.push_back({"clearBotCache", 0, returning_null([&shutdown](const Json&) { shutdown.clearBotCache(); })});
    table.push_back({"write_output", 0, returning_null([&console](const Json&) { console.write_output(); })});
    table.push_back({"print_for_js", 1, returning_null([](const Json& args) { print_for_js(args.at(0)); })});
    table.push_back(
        {"open_bot", 1, returning_null([&lifecycle](const Json& args) { lifecycle.open_bot(args.at(0)); })});
    table.push_back({"close_bot", 0, returning_null([&lifecycle](const Json&) { lifecycle.close_bot(); })});
    table.push_back(
        {"check_set_version", 0, returning_null([&update_check](const Json&) { update_check.check_set_version(); })});
    table.push_back({"start_update_download", 1, returning_null([&updater_download](const Json& args) {
                         updater_download.start_update_download(updater_link(args.at(0)));
                     })});
    table.push_back({"get_dashboard", 0, [&journal](const Json&) { return journal.get_dashboard(); }});
    table.push_back({"get_journal", 1, [&journal](const Json& args) { return journal.get_journal(args.at(0)); }});
    table.push_back(
        {"get_journal_totals", 1, [&journal](const Json& args) { return journal.get_journal_totals(args.at(0)); }});
    table.push_back(
        {"get_rejection_counts", 1, [&journal](const Json& args) { return journal.get_rejection_counts(args.at(0)); }});
    table.push_back({"get_journal_hours", 0, [&journal](const Json&) { return journal.get_journal_hours(); }});
    table.push_back({"get_bid_counts", 1, [&journal](const Json& args) { return journal.get_bid_counts(args.at(0)); }});
    table.push_back({"export_journal", 1, [&journal](const Json& args) { return journal.export_journal(args.at(0)); }});
    table.push_back({"try_criteria", 1, [&journal](const Json& args) { return journal.try_criteria(args.at(0)); }});
    table.push_back({"send_test_notification", 1, returning_null([&notifications, page](const Json& args) {
                         // The page shows how each channel went beside its button.
                         notifications.send_test(notifier_settings(args.at(0)),
                                                 [page](const std::vector<TestOutcome>& outcomes) {
                                                     Json shown = Json::array();
                                                     for (const auto& [ok, text] : outcomes) {
                                                         shown.push_back({{"ok", ok}, {"text", text}});
                                                     }
                                                     page("set_test_notification_result", Json::array({shown}));
                                                 });
                     })});
    return table;
}

void expose_operations(bridge::UiBridge& bridge, const std::vector<OperationEntry>& table) {
    for (const auto& entry : table) {
        bridge.expose(entry.name, entry.arity, entry.operation);
    }
}

}  // namespace tolvane::host
