#include "engine/account_protection.h"

#include <string>

#include "engine/bot_settings.h"

namespace tolvane::engine {

namespace {

// A flag of the protection: absent and null are false. A text such as
// "false" is refused rather than tested for truth, which would turn it on.
bool read_flag(const core::Json& record, const char* key) {
    const core::Json* value = optional_value(record, key);
    if (!value) {
        return false;
    }
    if (!value->is_boolean()) {
        throw SettingsError(std::string("'") + key + "' must be true or false, not " + value->dump());
    }
    return value->get<bool>();
}

}  // namespace

AccountProtection AccountProtection::from_record(const core::Json& record) {
    AccountProtection out;
    out.caps = BidCaps::from_record(record);
    out.active_hours = ActiveHours::from_record(record);
    out.watch_only = read_flag(record, "watch_only");
    out.judge_listed_orders = read_flag(record, "judge_listed_orders");
    return out;
}

}  // namespace tolvane::engine
