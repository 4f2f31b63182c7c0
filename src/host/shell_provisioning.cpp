#include "host/shell_provisioning.h"

#include <system_error>
#include <utility>
#include <vector>

#include "core/console.h"
#include "host/download_bar.h"
#include "host/signed_download.h"
#include "platform/code_signature.h"

namespace tolvane::host {

namespace {

// A link, a dangling one included, counts as something being there.
bool anything_at(const std::filesystem::path& path) {
    std::error_code error;
    return std::filesystem::symlink_status(path, error).type() != std::filesystem::file_type::not_found;
}

// Clears the flag when the provisioning ends, however it ends.
class UnderWay {
public:
    explicit UnderWay(std::atomic<bool>& flag) : m_flag(flag), m_taken(!flag.exchange(true)) {}
    ~UnderWay() {
        if (m_taken) {
            m_flag = false;
        }
    }
    UnderWay(const UnderWay&) = delete;
    UnderWay& operator=(const UnderWay&) = delete;
    bool taken() const { return m_taken; }

private:
    std::atomic<bool>& m_flag;
    bool m_taken;
};

// What the signature check found, as the console line words it.
std::string_view refusal_cause(platform::SignatureCheck check) {
    switch (check) {
        case platform::SignatureCheck::MissingSignature:
            return "came without its signature";
        case platform::SignatureCheck::MalformedSignature:
        case platform::SignatureCheck::Mismatch:
            return "does not match its signature";
        case platform::SignatureCheck::UnreadableFile:
            return "cannot be read";
        case platform::SignatureCheck::BadKey:
            return "cannot be checked, as this build holds no usable vendor key";
        case platform::SignatureCheck::Valid:
            break;
    }
    return "is not signed by the vendor";
}

}  // namespace

void remove_all_tmp_files(const std::filesystem::path& dir_name) {
    // The names are gathered first: removing entries while the folder is
    // being listed may skip or repeat others.
    std::vector<std::filesystem::path> doomed;
    for (const auto& entry : std::filesystem::directory_iterator(dir_name)) {
        if (entry.path().filename().string().ends_with(".tmp")) {
            doomed.push_back(entry.path());
        }
    }
    for (const auto& path : doomed) {
        std::filesystem::remove(path);
    }
}

ShellProvisioning::ShellProvisioning(const core::Settings& settings, net::HttpClient& session,
                                     const toolkit::HostFolders& folders, Shutdown& shutdown, PageCall page,
                                     platform::ExtractionLimits limits)
    : m_settings(settings),
      m_session(session),
      m_folders(folders),
      m_shutdown(shutdown),
      m_page(std::move(page)),
      m_limits(limits) {}

void ShellProvisioning::generate_electron_exe() {
    // A runtime that is there, whether or not its signature passes, is left
    // alone; the start-up decides whether to use it.
    if (!m_folders.exe_path || !m_folders.electron_app_directory || anything_at(*m_folders.exe_path)) {
        return;
    }
    // A second update check finds the first one's provisioning under way and
    // leaves the runtime to it: one archive, one download, one unpacking.
    UnderWay guard(m_under_way);
    if (!guard.taken()) {
        return;
    }
    // Every failure up to the signature check is swallowed on purpose: the
    // update check goes on with the version check, and the next start tries
    // again.
    try {
        provision(*m_folders.electron_app_directory);
    } catch (...) {
    }
}

void ShellProvisioning::provision(const std::filesystem::path& electron_folder) {
    const auto archive = electron_folder / runtime_archive_name;
    // An archive left by an earlier run, with its signature beside it, is
    // checked and unpacked without a download.
    if (!anything_at(archive)) {
        const core::Json details = get_binary_details("electron");
        const std::string link = details.at("binary_down_link").get<std::string>();
        m_page("generateDownloadBar", core::Json::array({"Downloading electron..."}));
        remove_all_tmp_files(electron_folder);
        download_7z_file(link, electron_folder.string() + "/" + std::string(runtime_archive_name));
    }
    // Nothing is unpacked that the vendor did not sign. The program goes on
    // after a refusal: nothing was unpacked, so a restart would only open
    // the same window again.
    if (!vendor_signed(archive)) {
        return;
    }
    // The unpacking writes its own message on failure and returns.
    unzip_7z_file(archive, electron_folder);
    // The program ends also after a failed unpacking: the archive stays, and
    // every later start unpacks it again until it succeeds.
    m_shutdown.terminate_full_browser();
}

bool ShellProvisioning::vendor_signed(const std::filesystem::path& archive) {
    const auto check = platform::check_signature(archive, m_settings.vendor_public_key);
    if (check == platform::SignatureCheck::Valid) {
        return true;
    }
    // A refused archive left in place would be refused again at every start
    // without a new download; without it, the next start fetches a fresh one.
    std::error_code error;
    std::filesystem::remove(archive, error);
    if (!error) {
        std::filesystem::remove(platform::signature_path(archive), error);
    }
    const std::string line = "Desktop shell not installed: its downloaded archive " + std::string(refusal_cause(check));
    if (error) {
        core::print(line + ", and it cannot be deleted (" + error.message() + "). Delete " + archive.string() +
                    " and " + platform::signature_path(archive).string() + ", then restart the program.");
    } else {
        core::print(line + ", so it was deleted. Restart the program to download it again.");
    }
    return false;
}

core::Json ShellProvisioning::get_binary_details(std::string_view binary) {
    const std::string url =
        m_settings.update_service_origin + "/software/binary?binary_name=" + net::url_encode(std::string(binary));
    return m_session.get(url).json();
}

void ShellProvisioning::download_7z_file(const std::string& url, const std::filesystem::path& target) {
    download_signed_file(
        url, target, [this](std::uint64_t received, std::uint64_t total) { bar_custom(m_page, received, total); },
        net::DownloadOptions::from(m_settings));
    m_page("removeDownloadBar", core::Json::array());
}

void ShellProvisioning::unzip_7z_file(const std::filesystem::path& zip_path,
                                      const std::filesystem::path& destination_path) {
    try {
        platform::extract_7z_archive(zip_path, destination_path, m_limits);
    } catch (const std::exception&) {
        // The cause goes unreported on purpose: the user can act on one thing
        // only, and the archive stays for the next start to try again. An
        // archive that unpacks past the limits (a bomb, as a runtime is far
        // smaller) ends here too, with nothing of it left in the folder.
        core::print("\n" + std::string(administrator_message) + "\n");
    }
}

}  // namespace tolvane::host
