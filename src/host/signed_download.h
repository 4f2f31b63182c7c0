// The vendor's files as the update service hands them out: each one at its
// link, and its detached signature at the same link followed by ".sig", kept
// beside the file as platform::signature_path names it, so that the file can
// be checked whenever it is used, on the run that fetched it or a later one.
#pragma once

#include <filesystem>
#include <string>

#include "net/file_download.h"

namespace tolvane::host {

// Fetches `link` into `path` with `progress`, then `link` followed by ".sig"
// beside it. Throws net::Error when the file itself cannot be fetched, leaving
// nothing under its name. A signature that cannot be fetched is no error
// here: the file then has none, and the signature check that must come
// before any use of it refuses it.
void download_signed_file(const std::string& link, const std::filesystem::path& path,
                          const net::DownloadProgress& progress, const net::DownloadOptions& options);

}  // namespace tolvane::host
