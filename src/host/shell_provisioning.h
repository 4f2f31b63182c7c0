// The shell runtime's provisioning on first use: when the electron folder has
// no runtime executable, the runtime's 7z archive is fetched from the update
// service with its detached signature (unless an earlier run left both
// there), checked against the vendor's key, unpacked into the folder within
// bounds, and the program ends with the full termination, so that the next
// start opens its window in the shell. An archive that fails the check is
// deleted with its signature, so that the next start fetches it again, and
// the program goes on. Two provisionings never download or unpack at once.
#pragma once

#include <atomic>
#include <filesystem>
#include <string>
#include <string_view>

#include "core/json.h"
#include "core/settings.h"
#include "host/page_call.h"
#include "host/shutdown.h"
#include "net/http_client.h"
#include "platform/archive.h"
#include "toolkit/data_folders.h"

namespace tolvane::host {

inline constexpr std::string_view runtime_archive_name = "electron.7z";
inline constexpr std::string_view administrator_message = "***Run application as administrator to complete setup***";

// Deletes every entry directly in `dir_name` whose name ends in ".tmp",
// exactly and with that case; subfolders are not entered, and a folder named
// so is removed only when empty. Throws std::filesystem::filesystem_error on
// the first deletion (or listing) that fails.
void remove_all_tmp_files(const std::filesystem::path& dir_name);

class ShellProvisioning {
public:
    // `folders` is read at each call, so the start-up may fill it in later.
    // `limits` bound what the unpacking writes (the defaults of
    // platform::ExtractionLimits: 1 GiB and 100,000 entries). Everything
    // referred to must outlive this.
    ShellProvisioning(const core::Settings& settings, net::HttpClient& session, const toolkit::HostFolders& folders,
                      Shutdown& shutdown, PageCall page, platform::ExtractionLimits limits = {});

    ShellProvisioning(const ShellProvisioning&) = delete;
    ShellProvisioning& operator=(const ShellProvisioning&) = delete;

    // Nothing when anything exists at exe_path. Otherwise: when the archive is
    // missing, the binary request, the bar "Downloading electron...", the
    // ".tmp" clean-up and the download of the archive and its signature; then
    // the signature check, the unpacking and the full termination, which runs
    // whether the unpacking succeeded or not. Every failure before the check
    // is swallowed without a word, and the caller goes on. An archive that
    // fails the check is deleted with its signature and never unpacked; a
    // console line says so and the caller goes on, since nothing was unpacked
    // that a restart would bring into use. A call while another is under way
    // returns at once.
    void generate_electron_exe();

    // The update service's binary reply for `binary`, parsed as JSON whatever
    // the status. Throws net::Error when there is no reply or it is not JSON.
    core::Json get_binary_details(std::string_view binary);

    // Downloads `url` into `target`, feeding the bar, and its signature at
    // `url` followed by ".sig" beside it, and removes the bar once the
    // download is complete. Throws net::Error when the archive's download
    // fails, leaving no file under `target`'s name.
    void download_7z_file(const std::string& url, const std::filesystem::path& target);

    // Extracts the archive into the folder within the limits. Every failure,
    // a refused entry and a limit passed included, leaves the folder as it was
    // and writes the administrator message with an empty line above and below
    // it, and returns normally. Never throws.
    void unzip_7z_file(const std::filesystem::path& zip_path, const std::filesystem::path& destination_path);

private:
    void provision(const std::filesystem::path& electron_folder);
    // False, after deleting the archive and its signature with a console
    // line, when the archive does not carry the vendor's signature.
    bool vendor_signed(const std::filesystem::path& archive);

    const core::Settings& m_settings;
    net::HttpClient& m_session;
    const toolkit::HostFolders& m_folders;
    Shutdown& m_shutdown;
    PageCall m_page;
    platform::ExtractionLimits m_limits;
    std::atomic<bool> m_under_way{false};
};

}  // namespace tolvane::host
