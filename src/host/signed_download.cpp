/*
 * Fetches a file, then its signature; only a failure of the first reaches the caller.
 */
#include "host/signed_download.h"

#include <exception>

#include "platform/code_signature.h"

namespace tolvane::host {

void download_signed_file(const std::string& link, const std::filesystem::path& path,
                          const net::DownloadProgress& progress, const net::DownloadOptions& options) {
    net::download_file(link, path, progress, options);
    try {
        // The empty progress keeps the signature's byte counts out of the caller's progress
        // reports.
        net::download_file(link + ".sig", platform::signature_path(path), {}, options);
    } catch (const std::exception&) {
    }
}

}  // namespace tolvane::host
