// The update components wired as the program wires them, against the
// sandbox's update service on 127.0.0.1, reached under the service's own host
// name through the HTTP client's host mapping: the version check, the updater
// download into a Downloads folder of the test's own, the shell provisioning
// into an electron folder of its own, a recording opener, a recorded exit,
// and a signing key pair made for the test.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.h"
#include "core/settings.h"
#include "host/shell_provisioning.h"
#include "host/update_check.h"
#include "host/updater_download.h"
#include "net/http_client.h"
#include "platform/code_signature.h"
#include "sandbox/sandbox.h"
#include "support/recording_opener.h"
#include "support/temporary_folder.h"
#include "unit/host/host_fixture.h"

namespace tolvane::testing {

namespace fs = std::filesystem;
using core::Json;

inline constexpr std::string_view kUpdateHost = "updates.sandbox-market.com";

inline std::string file_text(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Runs a thread's body at once, on the calling thread.
inline host::ThreadStarter inline_threads() {
    return [](std::function<void()> body) { body(); };
}

class UpdateTest : public ::testing::Test {
protected:
    UpdateTest() {
        fs::create_directories(electron);
        // A home without a Downloads folder yet: the download makes it.
        fs::create_directories(downloads.parent_path());
        host_folders.electron_app_directory = electron;
        host_folders.exe_path = electron / "electron.exe";
    }

    ~UpdateTest() override { sandbox.stop(); }

    static core::Settings service_settings(std::uint16_t port, const platform::SigningKeys& keys) {
        core::Settings settings;
        settings.update_service_origin = "http://" + std::string(kUpdateHost);
        settings.host_map = {std::string(kUpdateHost) + ":80:127.0.0.1:" + std::to_string(port)};
        settings.vendor_public_key = keys.public_key_hex;
        settings.http_connect_timeout_seconds = 2.0;
        settings.http_total_timeout_seconds = 5.0;
        return settings;
    }

    // The link under which the sandbox serves the file `name`.
    static std::string link(std::string_view name) {
        return "http://" + std::string(kUpdateHost) + "/files/" + std::string(name);
    }

    // Serves `bytes` as `name` with its signature beside it as `name`.sig.
    void serve_signed(const std::string& name, const std::string& bytes) {
        sandbox.set_update_file(name, bytes);
        sandbox.set_update_file(name + ".sig", platform::signature_over(bytes, keys.secret_key_hex));
    }

    // Recorded requests to the update service whose target starts with `prefix`.
    std::vector<Json> requests_to(std::string_view prefix) {
        std::vector<Json> found;
        for (const auto& request : sandbox.requests()) {
            if (request["host"] == kUpdateHost && request["target"].get<std::string>().starts_with(prefix)) {
                found.push_back(request);
            }
        }
        return found;
    }

    // Every path below `folder`, relative to it, sorted; none for a missing folder.
    static std::vector<std::string> tree(const fs::path& folder) {
        std::vector<std::string> names;
        if (!fs::exists(folder)) {
            return names;
        }
        for (const auto& entry : fs::recursive_directory_iterator(folder)) {
            names.push_back(fs::relative(entry.path(), folder).string());
        }
        std::sort(names.begin(), names.end());
        return names;
    }

    test::TemporaryFolder root;
    fs::path electron = root / "vendor" / "electron";
    fs::path downloads = root / "home" / "Downloads";

    sandbox::Sandbox sandbox;
    platform::SigningKeys keys = platform::generate_signing_keys();
    core::Settings settings = service_settings(sandbox.start(), keys);

    CapturedConsole console;
    PageRecorder page;
    std::vector<int> exits;
    FakeProcessTable processes;
    core::ManualClock clock;
    host::BotLifecycle lifecycle{[this](std::shared_ptr<const core::Json> record) {
                                     return std::make_shared<engine::Browser>(settings, clock, std::move(record));
                                 },
                                 [](std::function<void()>) {}};
    host::ProcessCleanup cleanup{processes, "kestrix"};
    toolkit::OptionalPath profiles = root / "profiles";
    host::Shutdown shutdown{lifecycle, cleanup, page.page(), [this](int status) { exits.push_back(status); }, profiles};

    net::HttpClient session{net::ClientOptions::from(settings)};
    toolkit::HostFolders host_folders;
    RecordingOpener opener;
    host::ShellProvisioning provisioning{settings, session, host_folders, shutdown, page.page()};
    host::UpdateCheck update_check{settings, session, provisioning, page.page(), inline_threads()};
    host::UpdaterDownload updater{settings, downloads, opener, shutdown, page.page(), inline_threads()};
};

}  // namespace tolvane::testing
