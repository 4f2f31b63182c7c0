// The dispatch table of the operations the control panel page may call: each
// name with its number of arguments and a thin handler that calls the
// component doing the work. The table is plain data, so tests call handlers
// by name without a socket, and the program hands the same table to the bridge.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "bridge/ui_bridge.h"
#include "core/json.h"
#include "host/bot_lifecycle.h"
#include "host/console_routing.h"
#include "host/journal_view.h"
#include "host/notifications.h"
#include "host/page_call.h"
#include "host/shutdown.h"
#include "host/update_check.h"
#include "host/updater_download.h"
#include "toolkit/data_folders.h"

namespace tolvane::platform {
class DataProtector;
}

namespace tolvane::host {

struct OperationEntry {
    std::string name;
    std::size_t arity = 0;
    bridge::Operation operation;
};

// What the handlers work on; everything must outlive the table.
struct OperationContext {
    const toolkit::ToolkitFolders& folders;
    const platform::DataProtector& protector;
    BotLifecycle& lifecycle;
    ConsoleRouting& console;
    Shutdown& shutdown;
    PageCall page;
    UpdateCheck& update_check;
    UpdaterDownload& updater_download;
    JournalView& journal;
    Notifications& notifications;
};

// Every exposed operation of this build, in no particular order. Each returns
// null to the page except get_all_saved_proxies and the journal's, which
// reply what JournalView gives. send_test_notification takes the panel's
// "notifications" value as it stands (notifier_settings) and sends its test
// on a thread of its own, which then calls set_test_notification_result with
// [{"ok", "text"}...], one per console line it wrote; a value it cannot use
// fails the call.
std::vector<OperationEntry> operation_table(const OperationContext& context);

// Hands every entry to the bridge. Throws bridge::Error for a name exposed already.
void expose_operations(bridge::UiBridge& bridge, const std::vector<OperationEntry>& table);

// The proxy operations behind the table. Each opens the proxy store for one
// operation and closes it again; a store that cannot be opened throws Error.
// Every row in ascending id order, as the page receives them.
core::Json get_all_saved_proxies(const toolkit::ToolkitFolders& folders, const platform::DataProtector& protector);
// Hands the listing to set_last_proxy_settings and then setAllProxySelections;
// when the listing throws, calls neither and lets the error through.
void load_last_proxy_settings(const toolkit::ToolkitFolders& folders, const platform::DataProtector& protector,
                              const PageCall& page);
// Inserts the proxy of a form record with the six keys "name", "proxy",
// "httpPort", "socksPort", "usename", "password"; a missing key or a record
// that is not a map throws Error before the store is opened.
void save_proxy_settings(const toolkit::ToolkitFolders& folders, const platform::DataProtector& protector,
                         const core::Json& settings);
// Deletes the proxy with that id, then calls refreshProxyList once, whether
// or not a proxy had the id.
void delete_proxy(const toolkit::ToolkitFolders& folders, const platform::DataProtector& protector,
                  const core::Json& id_, const PageCall& page);

// A proxy id as the page sends it: an integer, a double without a fraction,
// or a text of decimal digits (with an optional sign, surrounding blanks
// allowed). Throws Error for anything else.
std::int64_t proxy_id(const core::Json& id_);

}  // namespace tolvane::host
