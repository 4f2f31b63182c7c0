// Downloads a URL into a file, reporting progress as data arrives. The data
// goes to a temporary file beside the target and replaces the target only once
// the transfer is complete with a 2xx status, so a broken download never leaves
// a partial file under the target's name.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>

#include "net/http_client.h"

namespace tolvane::net {

// Called after each piece of data is written: the bytes received so far and
// the size the server announced, 0 when it announced none. An exception
// thrown by the callback cancels the download and reaches the caller.
using DownloadProgress = std::function<void(std::uint64_t received, std::uint64_t total)>;

struct DownloadOptions {
    // Of the session options the connect time limit and the connect-to host
    // map apply. The total time limit and the body size limit are made for
    // JSON replies and do not: a download is bounded by the stall limit and
    // by `max_bytes` instead.
    ClientOptions client;
    // The transfer fails when fewer than `stall_bytes_per_second` arrive per
    // second for `stall_seconds` on end, so a server that stops sending cannot
    // hold a download for ever while a slow but moving one still completes.
    long stall_bytes_per_second = 1;
    long stall_seconds = 30;
    long max_redirects = 5;
    std::uint64_t max_bytes = std::uint64_t{2} * 1024 * 1024 * 1024;

    static DownloadOptions from(const core::Settings& settings);
};

// Fetches `url` (http or https, redirects followed up to the limit) into
// `target`, replacing a file that is there only when the download succeeds.
// The partial data is kept in "<target name>.<random>.tmp" in the target's
// folder and removed when the download fails. Throws Error on every failure:
// connection, time limit, a status outside 2xx, a transfer that breaks off,
// a body past `max_bytes`, a target folder that cannot be written.
void download_file(const std::string& url, const std::filesystem::path& target, const DownloadProgress& progress,
                   const DownloadOptions& options = {});

}  // namespace tolvane::net
