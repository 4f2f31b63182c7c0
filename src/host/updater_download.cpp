#include "host/updater_download.h"

#include <system_error>
#include <utility>

#include "host/download_bar.h"
#include "host/signed_download.h"
#include "platform/code_signature.h"

namespace tolvane::host {

namespace {

bool anything_at(const std::filesystem::path& path) {
    std::error_code error;
    return std::filesystem::symlink_status(path, error).type() != std::filesystem::file_type::not_found;
}

// The Downloads folder, made when a fresh account has none yet. False when
// it is missing and cannot be made.
bool ensure_folder(const std::filesystem::path& folder) {
    std::error_code error;
    if (std::filesystem::is_directory(folder, error)) {
        return true;
    }
    if (!std::filesystem::create_directory(folder, error)) {
        return false;
    }
    std::filesystem::permissions(folder, std::filesystem::perms::owner_all, error);
    return true;
}

}  // namespace

std::optional<std::filesystem::path> updater_path(const std::filesystem::path& downloads, std::string_view link) {
    const auto slash = link.rfind('/');
    const std::string_view segment = slash == std::string_view::npos ? link : link.substr(slash + 1);
    if (segment.empty() || segment == "." || segment == "..") {
        return std::nullopt;
    }
    // A backslash or a colon would name another folder or a drive on the
    // desktop the updater is made for, and a NUL would cut the name short.
    if (segment.find_first_of(std::string_view("\\:\0", 3)) != std::string_view::npos) {
        return std::nullopt;
    }
    return downloads / std::filesystem::path(std::string(segment));
}

UpdaterDownload::UpdaterDownload(const core::Settings& settings, toolkit::OptionalPath downloads,
                                 platform::FileOpener& opener, Shutdown& shutdown, PageCall page,
                                 ThreadStarter start_thread)
    : m_settings(settings),
      m_downloads(std::move(downloads)),
      m_opener(opener),
      m_shutdown(shutdown),
      m_page(std::move(page)),
      m_start_thread(std::move(start_thread)) {}

void UpdaterDownload::start_update_download(const std::string& link) {
    m_page("generateDownloadBar", core::Json::array({"Downloading Update..."}));
    m_start_thread([this, link] { download_software_update(link); });
}

UpdaterOutcome UpdaterDownload::download_software_update(const std::string& link) {
    // 1. A link that names no file of the Downloads folder starts nothing.
    if (!m_downloads) {
        return UpdaterOutcome::Refused;
    }
    const auto path = updater_path(*m_downloads, link);
    if (!path) {
        return UpdaterOutcome::Refused;
    }
    // Refused rather than queued: the download under way ends the program
    // when it succeeds, and a second one would write the same file meanwhile.
    if (m_under_way.exchange(true)) {
        return UpdaterOutcome::AlreadyUnderWay;
    }
    struct Release {
        std::atomic<bool>& flag;
        ~Release() { flag = false; }
    } release{m_under_way};
    return fetch_and_start(*path, link);
}

UpdaterOutcome UpdaterDownload::fetch_and_start(const std::filesystem::path& path, const std::string& link) {
    // 2. A file that is there, from an earlier attempt, is not fetched again.
    if (!anything_at(path)) {
        if (!ensure_folder(path.parent_path())) {
            return UpdaterOutcome::DownloadFailed;
        }
        // A signature that cannot be fetched is not an error here: the check
        // below refuses the file, which stays, as any unsigned updater does.
        try {
            download_signed_file(
                link, path,
                [this](std::uint64_t received, std::uint64_t total) { bar_custom(m_page, received, total); },
                net::DownloadOptions::from(m_settings));
        } catch (const std::exception&) {
            // No message is defined for a failed download; the bar stays as it was.
            return UpdaterOutcome::DownloadFailed;
        }
    }
    // 3. Only a file signed with the vendor's key is ever started.
    if (!platform::has_valid_signature(path, m_settings.vendor_public_key)) {
        return UpdaterOutcome::SignatureRefused;
    }
    // 4. Started on its own; nothing waits for it.
    try {
        m_opener.open(path);
    } catch (const std::exception&) {
        return UpdaterOutcome::OpenFailed;
    }
    // 5. The clean-up spares names with "setup" or "update", so the updater
    //    outlives the program.
    m_shutdown.terminate_full_browser();
    return UpdaterOutcome::Started;
}

}  // namespace tolvane::host
