// How the host calls a function of the control panel page: by name, with a
// JSON list of positional arguments, never waiting for the page. The program
// hands in the bridge's call_page; tests hand in a recorder.
#pragma once

#include <functional>
#include <string>

#include "core/json.h"

namespace tolvane::host {

using PageCall = std::function<void(const std::string& function, core::Json args)>;

}  // namespace tolvane::host
