// The shell runtime's provisioning against the sandbox's update service, in
// each state of the electron folder: absent runtime (request, bar, download
// with the signature, check, unpacking, full termination), archive only
// (check, unpacking and termination, no request), runtime present (nothing).
// Failures before the check change nothing visible; an archive without the
// vendor's signature is deleted with a console line and never unpacked; a
// failed unpacking, an archive bomb included, writes the administrator
// message, leaves nothing of itself and terminates all the same; and the
// termination really ends the process.
#include "host/shell_provisioning.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <optional>

#include "platform/process_table.h"
#include "support/seven_zip.h"
#include "update_fixture.h"

namespace tolvane::testing {
namespace {

const std::vector<std::string> administrator_lines = {"", "***Run application as administrator to complete setup***",
                                                      ""};
const std::string termination_line = "Starting the termination process";
// What a start whose unpacking fails writes: the message, then the termination.
const std::vector<std::string> failed_unpacking_lines = [] {
    auto lines = administrator_lines;
    lines.push_back(termination_line);
    return lines;
}();

class ShellProvisioningTest : public UpdateTest {
protected:
    // The runtime's archive as the vendor ships it: the executable and its
    // signature at the top level, the rest in folders.
    void write_runtime_archive(const fs::path& path) {
        const std::string runtime = "#!/bin/sh\necho shell runtime\n";
        test::write_7z(
            path, {
                      {.name = "electron.exe", .content = runtime, .mode = 0755},
                      {.name = "electron.exe.sig", .content = platform::signature_over(runtime, keys.secret_key_hex)},
                      {.name = "resources/default_app.asar", .content = "app"},
                  });
    }

    // The archive in the electron folder as an earlier run left it, with
    // the signature that came with it.
    void leave_signed_archive(const std::function<void(const fs::path&)>& write) {
        write(archive);
        platform::sign_file(archive, keys.secret_key_hex);
    }

    // The service offers the archive that `write` makes, signed with the
    // vendor's key by the service itself, as the real one does, plus
    // whatever else `update` holds.
    void serve_archive(const std::function<void(const fs::path&)>& write, Json update = Json::object()) {
        const fs::path made = root / "made.7z";
        write(made);
        sandbox.set_update_file("electron.7z", file_text(made));
        update["binary_down_link"] = link("electron.7z");
        update["signing_key"] = keys.secret_key_hex;
        sandbox.set_update(update);
    }

    void serve_runtime_archive() {
        serve_archive([this](const fs::path& path) { write_runtime_archive(path); });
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
              (std::vector<std::string>{"electron.7z", "electron.7z.TMP", "electron.7z.sig", "electron.exe",
                                        "electron.exe.sig", "resources", "resources/default_app.asar"}));
    EXPECT_EQ(requests_to("/files/electron.7z.sig").size(), 1u);
    // What the next start finds: a runtime it will launch.
    EXPECT_TRUE(platform::has_valid_signature(exe, keys.public_key_hex));
    EXPECT_EQ(console.lines(), std::vector<std::string>{termination_line});
}

TEST_F(ShellProvisioningTest, AnArchiveLeftBehindIsUnpackedWithoutARequestOrABar) {
    leave_signed_archive([this](const fs::path& path) { write_runtime_archive(path); });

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
    // Signed by the vendor, so that each reaches the unpacking.
    const struct {
        const char* why;
        std::function<void(const fs::path&)> write;
    } cases[] = {
        {"not an archive", [](const fs::path& path) { std::ofstream(path) << "truncated"; }},
        {"an entry that climbs out",
         [](const fs::path& path) {
             test::write_7z(
                 path, {{.name = "electron.exe", .content = "MZ"}, {.name = "../../escaped.exe", .content = "MZ"}});
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.why);
        leave_signed_archive(c.write);
        for (int start = 1; start <= 2; ++start) {
            exits.clear();
            console.clear();
            provisioning.generate_electron_exe();
            EXPECT_EQ(console.lines(), failed_unpacking_lines);
            EXPECT_EQ(exits, std::vector<int>{1});
            EXPECT_TRUE(fs::exists(archive));
            EXPECT_FALSE(fs::exists(root / "escaped.exe"));
            EXPECT_EQ(tree(root / "vendor"),
                      (std::vector<std::string>{"electron", "electron/electron.7z", "electron/electron.7z.sig"}));
        }
    }
    EXPECT_TRUE(sandbox.requests().empty());
}

TEST_F(ShellProvisioningTest, AnArchiveWithoutTheVendorsSignatureIsDeletedNotUnpackedAndFetchedAgain) {
    const auto other_keys = platform::generate_signing_keys();
    const fs::path made = root / "made.7z";
    write_runtime_archive(made);
    const std::string bytes = file_text(made);
    std::string changed = bytes;
    changed[changed.size() / 2] ^= 0x01;
    const struct {
        const char* why;
        std::string archive;
        std::optional<std::string> signature;  // none: the service has no ".sig"
        std::string cause;
    } cases[] = {
        {"no signature", bytes, std::nullopt, "came without its signature"},
        {"signed with another key", bytes, platform::signature_over(bytes, other_keys.secret_key_hex),
         "does not match its signature"},
        {"changed after signing", changed, platform::signature_over(bytes, keys.secret_key_hex),
         "does not match its signature"},
        {"a signature of the wrong length", bytes, std::string(63, 's'), "does not match its signature"},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.why);
        // Each under a link of its own, as the electron folder's name for
        // the archive does not depend on the link.
        const std::string name = "electron-" + std::to_string(++n) + ".7z";
        sandbox.set_update_file(name, c.archive);
        if (c.signature) {
            sandbox.set_update_file(name + ".sig", *c.signature);
        }
        sandbox.set_update({{"binary_down_link", link(name)}, {"version", 2.14}});
        // The first start downloads and refuses; so does the next, since the
        // refused archive is gone: it never stays to be refused without a download.
        for (int start = 1; start <= 2; ++start) {
            SCOPED_TRACE(start);
            console.clear();

            update_check.check_update();

            EXPECT_EQ(requests_to("/files/" + name).size(), 2u * start) << "the archive and its signature";
            EXPECT_EQ(console.lines(),
                      (std::vector<std::string>{"Desktop shell not installed: its downloaded archive " + c.cause +
                                                    ", so it was deleted. Restart the program to download it again.",
                                                "Latest version: 2.14 >> Your version: 2.14"}));
            EXPECT_TRUE(exits.empty());
            EXPECT_TRUE(page.calls_of("terminateVosBrowser").empty());
            EXPECT_TRUE(tree(electron).empty()) << tree(electron).front();
        }
    }
}

TEST_F(ShellProvisioningTest, AnArchiveLeftBehindIsCheckedAgainBeforeItIsUnpacked) {
    const auto other_keys = platform::generate_signing_keys();
    const struct {
        const char* why;
        std::function<void()> spoil;
        std::string cause;
    } cases[] = {
        {"its signature is gone", [this] { fs::remove(platform::signature_path(archive)); },
         "came without its signature"},
        {"it was changed since", [this] { std::ofstream(archive, std::ios::app) << "appended"; },
         "does not match its signature"},
        {"it was signed with another key", [&] { platform::sign_file(archive, other_keys.secret_key_hex); },
         "does not match its signature"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.why);
        leave_signed_archive([this](const fs::path& path) { write_runtime_archive(path); });
        std::ofstream(electron / "notes.txt") << "the user's own";
        c.spoil();
        console.clear();

        provisioning.generate_electron_exe();

        EXPECT_TRUE(sandbox.requests().empty());
        EXPECT_EQ(console.lines(),
                  std::vector<std::string>{"Desktop shell not installed: its downloaded archive " + c.cause +
                                           ", so it was deleted. Restart the program to download "
                                           "it again."});
        EXPECT_TRUE(exits.empty());
        EXPECT_EQ(tree(electron), std::vector<std::string>{"notes.txt"});
    }
}

TEST_F(ShellProvisioningTest, ARefusedArchiveThatCannotBeDeletedIsNamedForTheUser) {
    write_runtime_archive(archive);
    fs::permissions(electron, fs::perms::owner_read | fs::perms::owner_exec);

    // The console line is compared in the child, where the folder's mode binds.
    const std::string failure = test::run_bound_by_file_modes([this]() -> std::string {
        provisioning.generate_electron_exe();
        const std::string expected =
            "Desktop shell not installed: its downloaded archive came without its signature, "
            "and it cannot be deleted (Permission denied). Delete " +
            archive.string() + " and " + archive.string() + ".sig, then restart the program.";
        if (console.lines() != std::vector<std::string>{expected}) {
            return "console: " + Json(console.lines()).dump();
        }
        return exits.empty() ? "" : "terminated";
    });

    EXPECT_EQ(failure, "");
    EXPECT_EQ(tree(electron), std::vector<std::string>{"electron.7z"});
    fs::permissions(electron, fs::perms::owner_all);
}

TEST_F(ShellProvisioningTest, AnArchiveBombIsStoppedAtTheBoundAndLeavesNothingOfItself) {
    serve_archive([](const fs::path& path) {
        test::write_7z(path, {{.name = "electron.exe", .content = "MZ", .mode = 0755},
                              {.name = "resources/padding.bin", .content = std::string(16 << 20, '\0')}});
    });
    std::ofstream(electron / "notes.txt") << "the user's own";
    host::ShellProvisioning bounded(settings, session, host_folders, shutdown, page.page(), {.max_bytes = 4 << 20});

    for (int start = 1; start <= 2; ++start) {
        SCOPED_TRACE(start);
        exits.clear();
        console.clear();

        bounded.generate_electron_exe();

        EXPECT_EQ(console.lines(), failed_unpacking_lines);
        EXPECT_EQ(exits, std::vector<int>{1});
        // The archive is the vendor's, so it stays for the next start, as
        // any archive that cannot be unpacked does; nothing it held is left.
        EXPECT_EQ(tree(root / "vendor"), (std::vector<std::string>{"electron", "electron/electron.7z",
                                                                   "electron/electron.7z.sig", "electron/notes.txt"}));
        EXPECT_LT(fs::file_size(archive), 64u * 1024) << "a bomb is small on disk";
    }
    EXPECT_EQ(requests_to("/files/electron.7z").size(), 2u)
        << "the archive and its signature once, then found in place";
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
    EXPECT_EQ(requests_to("/files/electron.7z").size(), 2u) << "the archive and its signature, once";
    EXPECT_EQ(std::count(functions.begin(), functions.end(), "generateDownloadBar"), 1);
    EXPECT_EQ(page.calls_of("terminateVosBrowser").size(), 1u);
    EXPECT_EQ(exits, std::vector<int>{1});
}

TEST_F(ShellProvisioningTest, TheFullTerminationEndsTheProcessWithStatusOne) {
    leave_signed_archive([this](const fs::path& path) { write_runtime_archive(path); });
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
