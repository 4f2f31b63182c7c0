// The updater's download on the user's request: the file named by the
// link's last segment in the Downloads folder, fetched unless it is there
// already, together with its signature; then, only when its code signature
// passes, it is opened with its associated program and the program ends with
// the full termination so that the updater can replace it.
#pragma once

#include <atomic>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "core/settings.h"
#include "host/bot_lifecycle.h"
#include "host/page_call.h"
#include "host/shutdown.h"
#include "platform/file_opener.h"
#include "toolkit/data_folders.h"

namespace tolvane::host {

// `downloads` followed by the link's last segment: the text after its last
// "/", or the whole link without one, a query part included. No path when the
// segment names no file of that folder: empty, "." or "..", or holding a
// backslash, a colon or a NUL character.
std::optional<std::filesystem::path> updater_path(const std::filesystem::path& downloads, std::string_view link);

// How a download_software_update ended. Only Started is followed by the
// full termination; every other end leaves the program running.
enum class UpdaterOutcome {
    Refused,           // the link names no file, or there is no Downloads folder
    AlreadyUnderWay,   // another download runs; this one does nothing
    DownloadFailed,    // nothing is left under the updater's name
    SignatureRefused,  // the file stays where it is and is not started
    OpenFailed,        // the associated program could not be started
    Started,
};

class UpdaterDownload {
public:
    // `downloads` is the user's Downloads folder (made 0700 when missing).
    // Everything referred to must outlive this and every thread it starts.
    UpdaterDownload(const core::Settings& settings, toolkit::OptionalPath downloads, platform::FileOpener& opener,
                    Shutdown& shutdown, PageCall page, ThreadStarter start_thread = detached_threads());

    UpdaterDownload(const UpdaterDownload&) = delete;
    UpdaterDownload& operator=(const UpdaterDownload&) = delete;

    // The bar "Downloading Update...", then download_software_update on a
    // thread of its own; returns without waiting for it.
    void start_update_download(const std::string& link);

    // Forms the updater path, downloads the link there (and the link with
    // ".sig" beside it) when nothing is there yet, checks the code signature,
    // opens the file and terminates fully. A call while another download is
    // under way is refused, so two never write the same file. Never throws,
    // except what the full termination throws.
    UpdaterOutcome download_software_update(const std::string& link);

private:
    UpdaterOutcome fetch_and_start(const std::filesystem::path& path, const std::string& link);

    const core::Settings& m_settings;
    toolkit::OptionalPath m_downloads;
    platform::FileOpener& m_opener;
    Shutdown& m_shutdown;
    PageCall m_page;
    ThreadStarter m_start_thread;
    std::atomic<bool> m_under_way{false};
};

}  // namespace tolvane::host
