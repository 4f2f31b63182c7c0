// libcurl's sockets opened close-on-exec. libcurl opens its sockets without
// the flag, so a program started while a connection is open would inherit it
// and hold the connection open after this program has ended.
#pragma once

#include <curl/curl.h>

namespace tolvane::net {

// Makes every socket that `curl` opens from now on close-on-exec.
void open_sockets_close_on_exec(CURL* curl);

}  // namespace tolvane::net
