/*
 * Reads values out of the settings record and shapes some of them for use. The required readers
 * build on required and throw SettingsError naming the key, while optional_value answers nullptr
 * instead.
 */
#include "engine/bot_settings.h"

#include <string>
#include <vector>

namespace tolvane::engine {

const core::Json& required(const core::Json& record, std::string_view key) {
    if (!record.is_object()) {
        throw SettingsError("the bot settings are not a record");
    }
    auto it = record.find(key);
    if (it == record.end()) {
        throw SettingsError("the bot settings lack '" + std::string(key) + "'");
    }
    // A reference into the record, valid only while the record lives unchanged. A null value
    // passes here, unlike in optional_value.
    return *it;
}

const core::Json* optional_value(const core::Json& record, std::string_view key) {
    if (!record.is_object()) {
        return nullptr;
    }
    const auto it = record.find(key);
    return it == record.end() || it->is_null() ? nullptr : &*it;
}

bool required_flag(const core::Json& record, std::string_view key) {
    return core::is_truthy(required(record, key));
}

double required_number(const core::Json& record, std::string_view key) {
    const auto& value = required(record, key);
    if (!value.is_number()) {
        throw SettingsError("'" + std::string(key) + "' is not a number");
    }
    return value.get<double>();
}

double get_refresh_time(double client_specification) {
    // The bound is exclusive: 0.41 is kept, while 0.4, zero, negatives and NaN all give 0.5.
    return client_specification > 0.4 ? client_specification : 0.5;
}

std::string profile_folder_name(const std::string& email) {
    // Without an "@", find gives npos and the whole text is returned.
    return email.substr(0, email.find('@'));
}

net::FormValue academic_level_filter(const core::Json& levels) {
    if (!levels.is_array()) {
        throw SettingsError("'levels' is not a list");
    }
    std::vector<std::string> entries;
    for (const auto& level : levels) {
        if (!level.is_string()) {
            throw SettingsError("'levels' holds a value that is not text");
        }
        entries.push_back(level.get<std::string>());
    }
    // The form value's shape follows the count: no level becomes "any", one level a plain string,
    // several a list.
    if (entries.empty()) {
        return std::string("any");
    }
    if (entries.size() == 1) {
        return entries.front();
    }
    return entries;
}

}  // namespace tolvane::engine
