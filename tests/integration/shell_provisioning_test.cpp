// The shell runtime's provisioning against the sandbox's update service, in
// each state of the electron folder: absent runtime (request, bar, download,
// unpacking, full termination), archive only (unpacking and termination, no
// request), runtime present (nothing). Failures before the unpacking change
// nothing visible; a failed unpacking writes the administrator message and
// terminates all the same; and the termination really ends the process.
#include "host/shell_provisioning.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include "platform/process_table.h"
#include "support/seven_zip.h"
#include "update_fixture.h"

namespace tolvane::testing {
namespace {

const std::vector<std::string> administrator_lines = {"", "***Run application as administrator to complete setup***",
                                                      ""};
const std::string termination_line = "Starting the termination process";

class ShellProvisioningTest : public UpdateTest {
protected:
    // The runtime's archive as the vendor ships it: the executable and its
    // signature at the top level, the rest in folders.
    void write_runtime_archive(const fs::path& path) {
        const std::string runtime = "#!/bin/sh\necho shell runtime\n";
        test::write_7z(path, {
                                 {.name = "electron.exe", .content = runtime, .mode = 0755},
                                 {.name = "electron.exe.sig",
                                  .content = platform::signature_over(runtime, keys.secret_key_hex)},
                                 {.name = "resources/default_app.asar", .content = "app"},
                             });
    }

    void serve_runtime_archive() {
        const fs::path made = root / "made.7z";
        write_runtime_archive(made);
        sandbox.set_update_file("electron.7z", file_text(made));
        sandbox.set_update({{"binary_down_link", link("electron.7z")}});
    }

    std::vector<std::string> functions_called() {
        std::vector<std::string> names;
        for (const auto& call : page.calls()) {
            if (names.empty() || names.back() != call.function) {
                names.push_back(call.function);
            }
        }
        return names;
    }

    const fs::path archive = electron / "electron.7z";
    const fs::path exe = electron / "electron.exe";
};

TEST_F(ShellProvisioningTest, AnAbsentRuntimeIsFetchedUnpackedAndTheProgramEnds) {
    serve_runtime_archive();
    std::ofstream(electron / "electron.7z.tmp") << "left by a broken download";
    std::ofstream(electron / "electron.7z.TMP") << "not ours";

    provisioning.generate_electron_exe();

    const auto binary = requests_to("/software/binary");
    ASSERT_EQ(binary.size(), 1u);
    EXPECT_EQ(binary[0]["target"], "/software/binary?binary_name=electron");
    // One run of feedDownloadBar between the bar's making and removal, then the termination.
    EXPECT_EQ(functions_called(), (std::vector<std::string>{"generateDownloadBar", "feedDownloadBar",
                                                            "removeDownloadBar", "terminateVosBrowser"}));
    EXPECT_EQ(page.calls().front().args, Json::array({"Downloading electron..."}));
    EXPECT_EQ(page.calls_of("feedDownloadBar").back(), Json::array({100}));
    EXPECT_EQ(exits, std::vector<int>{1});
    EXPECT_EQ(tree(electron),
              (std::vector<std::string>{"electron.7z", "electron.7z.TMP", "electron.exe", "electron.exe.sig",
                                        "resources", "resources/default_app.asar"}));
    // What the next start finds: a runtime it will launch.
    EXPECT_TRUE(platform::has_valid_signature(exe, keys.public_key_hex));
    EXPECT_EQ(console.lines(), std::vector<std::string>{termination_line});
}

TEST_F(ShellProvisioningTest, AnArchiveLeftBehindIsUnpackedWithoutARequestOrABar) {
    write_runtime_archive(archive);

    provisioning.generate_electron_exe();

    EXPECT_TRUE(sandbox.requests().empty());
    EXPECT_EQ(functions_called(), std::vector<std::string>{"terminateVosBrowser"});
    EXPECT_EQ(exits, std::vector<int>{1});
    EXPECT_TRUE(platform::has_valid_signature(exe, keys.public_key_hex));
    EXPECT_TRUE(fs::exists(archive));
}

TEST_F(ShellProvisioningTest, APresentRuntimeIsLeftAloneAndTheVersionCheckFollows) {
    serve_runtime_archive();
    sandbox.set_update({{"binary_down_link", link("electron.7z")}, {"version", 2.14}});
    std::ofstream(exe) << "a runtime that would not even pass its check";

    update_check.check_update();

    EXPECT_TRUE(requests_to("/software/binary").empty());
    EXPECT_EQ(requests_to("/software/check_update").size(), 1u);
    EXPECT_TRUE(page.calls().empty());
    EXPECT_TRUE(exits.empty());
    EXPECT_EQ(tree(electron), std::vector<std::string>{"electron.exe"});
    EXPECT_EQ(console.lines(), std::vector<std::string>{"Latest version: 2.14 >> Your version: 2.14"});
}

TEST_F(ShellProvisioningTest, AFailureBeforeTheUnpackingIsSwallowedAndTheVersionCheckFollows) {
    const struct {
        const char* why;
        Json update;
        std::vector<std::string> functions;
    } cases[] = {
        {"a binary reply without the link", {{"version", 2.14}}, {}},
        {"a binary reply that is not JSON", {{"not_json", true}}, {}},
        // The bar was shown and stays as it was.
        {"an archive that cannot be downloaded",
         {{"version", 2.14}, {"binary_down_link", link("missing.7z")}},
         {"generateDownloadBar"}},
        {"a download that breaks off",
         {{"version", 2.14}, {"binary_down_link", link("electron.7z")}, {"drop_downloads", true}},
         {"generateDownloadBar"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.why);
        sandbox.set_update(c.update);
        page.clear();
        console.clear();

        update_check.check_update();

        EXPECT_EQ(functions_called(), c.functions);
        EXPECT_TRUE(exits.empty());
        EXPECT_TRUE(tree(electron).empty()) << tree(electron).front();
        // Only the version check's own line or error, never one of the provisioning's.
        ASSERT_EQ(console.lines().size(), 1u);
        EXPECT_NE(console.lines()[0], administrator_lines[1]);
    }
}

TEST_F(ShellProvisioningTest, AnArchiveThatCannotBeUnpackedGivesTheMessageAndEndsTheProgramEachTime) {
    const struct {
        const char* why;
        std::function<void()> write;
    } cases[] = {
        {"not an archive", [this] { std::ofstream(archive) << "truncated"; }},
        {"an entry that climbs out",
         [this] {
             test::write_7z(
                 archive, {{.name = "electron.exe", .content = "MZ"}, {.name = "../../escaped.exe", .content = "MZ"}});
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.why);
        c.write();
        for (int start = 1; start <= 2; ++start) {
            exits.clear();
            console.clear();
            provisioning.generate_electron_exe();
            auto expected = administrator_lines;
            expected.push_back(termination_line);
            EXPECT_EQ(console.lines(), expected);
            EXPECT_EQ(exits, std::vector<int>{1});
            EXPECT_TRUE(fs::exists(archive));
            EXPECT_FALSE(fs::exists(root / "escaped.exe"));
            EXPECT_EQ(tree(root / "vendor"), (std::vector<std::string>{"electron", "electron/electron.7z"}));
        }
    }
    EXPECT_TRUE(sandbox.requests().empty());
}

TEST_F(ShellProvisioningTest, ASecondProvisioningWhileOneIsUnderWayDownloadsAndUnpacksNothing) {
    serve_runtime_archive();
    host::ShellProvisioning* running = nullptr;
    bool asked_again = false;
    std::vector<std::string> functions;
    // The first download's progress report is the moment it is under way.
    host::ShellProvisioning first(settings, session, host_folders, shutdown, [&](const std::string& function, Json) {
        functions.push_back(function);
        if (function == "feedDownloadBar" && !asked_again) {
            asked_again = true;
            running->generate_electron_exe();
        }
    });
    running = &first;

    first.generate_electron_exe();

    EXPECT_TRUE(asked_again);
    EXPECT_EQ(requests_to("/software/binary").size(), 1u);
    EXPECT_EQ(requests_to("/files/electron.7z").size(), 1u);
    EXPECT_EQ(std::count(functions.begin(), functions.end(), "generateDownloadBar"), 1);
    EXPECT_EQ(page.calls_of("terminateVosBrowser").size(), 1u);
    EXPECT_EQ(exits, std::vector<int>{1});
}

TEST_F(ShellProvisioningTest, TheFullTerminationEndsTheProcessWithStatusOne) {
    write_runtime_archive(archive);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // The program's own exit, in a process of its own; only the archive
        // is used, so none of the parent's server threads is needed here.
        host::Shutdown real_shutdown{lifecycle, cleanup, page.page(),
                                     [](int status) { platform::exit_immediately(status); }, profiles};
        host::ShellProvisioning real(settings, session, host_folders, real_shutdown, page.page());
        real.generate_electron_exe();
        ::_exit(0);  // reached only when the termination did not end the process
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status)) << status;
    EXPECT_EQ(WEXITSTATUS(status), 1);
    EXPECT_TRUE(platform::has_valid_signature(exe, keys.public_key_hex));
}

}  // namespace
}  // namespace tolvane::testing
