// The updater download against the sandbox's update service, with an opener
// that records instead of starting anything: only a file signed with the
// vendor's key is opened and followed by the full termination; a file that
// is there is never fetched again; a refused link fetches nothing; a broken
// download leaves nothing under the updater's name.
#include "host/updater_download.h"

#include <gtest/gtest.h>

#include <optional>

#include "update_fixture.h"

namespace tolvane::testing {
namespace {

using host::UpdaterOutcome;

// Each test drives the fixture's updater against its sandbox. The fixture hands the updater a
// starter that runs a thread's body on the calling thread, so the files, opened paths, page calls
// and exit statuses can be checked right after the call, without waiting.
class UpdaterDownloadTest : public UpdateTest {
protected:
    // 24 bytes of script and 3000 of filler, 3024 in all; the tests compare the file on disk with
    // the whole string, so a cut-off download would show.
    const std::string updater_bytes = "#!/bin/sh\necho updating\n" + std::string(3000, '#');
};

TEST_F(UpdaterDownloadTest, ASignedUpdaterIsFetchedWithItsBarOpenedAndTheProgramEnds) {
    serve_signed("TolvaneSetup-2.2.exe", updater_bytes);

    updater.start_update_download(link("TolvaneSetup-2.2.exe"));

    const fs::path expected = downloads / "TolvaneSetup-2.2.exe";
    EXPECT_EQ(file_text(expected), updater_bytes);
    EXPECT_EQ(opener.opened(), std::vector<fs::path>{expected});
    EXPECT_EQ(exits, std::vector<int>{1});
    const auto calls = page.calls();
    // The bar, at least one progress report and the termination make three calls. The assertion
    // also ends the test before front() and back() could touch an empty list.
    ASSERT_GE(calls.size(), 3u);
    EXPECT_EQ(calls.front(), (RecordedCall{"generateDownloadBar", Json::array({"Downloading Update..."})}));
    EXPECT_EQ(calls.back().function, "terminateVosBrowser");
    const auto feeds = page.calls_of("feedDownloadBar");
    ASSERT_FALSE(feeds.empty());
    EXPECT_EQ(feeds.back(), Json::array({100}));
    // On success the bar is left standing, since the page's last call is the termination.
    EXPECT_EQ(page.calls_of("removeDownloadBar").size(), 0u);
    // The signature came along, so that a later check of the file can pass.
    EXPECT_TRUE(platform::has_valid_signature(expected, keys.public_key_hex));
    // The list is exact, so a partial or temporary file left beside the two would fail here too.
    EXPECT_EQ(tree(downloads), (std::vector<std::string>{"TolvaneSetup-2.2.exe", "TolvaneSetup-2.2.exe.sig"}));
    // A fresh account had no Downloads folder; it is made the user's own.
    EXPECT_EQ(test::mode_of(downloads), 0700);
}

TEST_F(UpdaterDownloadTest, APresentUpdaterIsNotFetchedAgainAndStartsAtOnce) {
    fs::create_directories(downloads);
    std::ofstream(downloads / "setup.exe", std::ios::binary) << updater_bytes;
    // A file that is already there still needs a valid signature to be started, so the local copy
    // is signed with the vendor's key.
    platform::sign_file(downloads / "setup.exe", keys.secret_key_hex);
    // The service holds other bytes under the same name. Had the updater fetched them, the
    // comparison of the file's text below would fail.
    sandbox.set_update_file("setup.exe", "a different updater the service has meanwhile");

    EXPECT_EQ(updater.download_software_update(link("setup.exe")), UpdaterOutcome::Started);

    // The prefix covers the signature's link as well, so not even the .sig was asked for.
    EXPECT_TRUE(requests_to("/files/").empty());
    EXPECT_TRUE(page.calls_of("feedDownloadBar").empty());
    EXPECT_EQ(file_text(downloads / "setup.exe"), updater_bytes);
    EXPECT_EQ(opener.opened(), std::vector<fs::path>{downloads / "setup.exe"});
    EXPECT_EQ(exits, std::vector<int>{1});
}

TEST_F(UpdaterDownloadTest, ALinkWithAQueryKeepsItInTheFileName) {
    // The signature is served under the whole name plus .sig, so the suffix comes after the query:
    // setup.exe?channel=stable&v=2.2.sig. Started therefore also shows that the signature was
    // found there.
    serve_signed("setup.exe?channel=stable&v=2.2", updater_bytes);

    EXPECT_EQ(updater.download_software_update(link("setup.exe?channel=stable&v=2.2")), UpdaterOutcome::Started);

    EXPECT_EQ(file_text(downloads / "setup.exe?channel=stable&v=2.2"), updater_bytes);
    EXPECT_EQ(opener.opened(), std::vector<fs::path>{downloads / "setup.exe?channel=stable&v=2.2"});
}

TEST_F(UpdaterDownloadTest, ALinkWhoseLastSegmentNamesNoFileFetchesAndStartsNothing) {
    // The file exists on the service, so a refusal comes from the link's form and not from a
    // missing file.
    serve_signed("setup.exe", updater_bytes);
    // The first two links end in a slash, which leaves the last segment empty. The other two carry
    // a backslash, before the name or after it, which could act as a path separator in a file
    // name.
    for (const std::string& refused : {link(""), link("updates/"), link("..\\setup.exe"), link("setup.exe") + "\\"}) {
        SCOPED_TRACE(refused);
        EXPECT_EQ(updater.download_software_update(refused), UpdaterOutcome::Refused);
    }
    EXPECT_TRUE(requests_to("/files/").empty());
    // tree() gives an empty list for a missing folder too, so this holds whether or not Downloads
    // was made.
    EXPECT_TRUE(tree(downloads).empty());
    EXPECT_TRUE(opener.opened().empty());
    EXPECT_TRUE(exits.empty());
}

TEST_F(UpdaterDownloadTest, AnUpdaterWithoutAValidSignatureStaysAndIsRefusedAgainWithoutAFetch) {
    const auto other_keys = platform::generate_signing_keys();
    const struct {
        const char* why;
        // With nullopt no .sig is served at all; otherwise the text is served as it stands, valid
        // or not.
        std::optional<std::string> signature;
    } cases[] = {
        {"unsigned", std::nullopt},
        {"signed with another key", platform::signature_over(updater_bytes, other_keys.secret_key_hex)},
        {"signed over other bytes", platform::signature_over(updater_bytes + "!", keys.secret_key_hex)},
        {"a signature that is no signature", std::string("not 64 bytes")},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.why);
        // Each case gets its own name, setup-1.exe to setup-4.exe. A file that is present is not
        // fetched again, so a shared name would leave later cases judging the first case's files.
        const std::string name = "setup-" + std::to_string(++n) + ".exe";
        sandbox.set_update_file(name, updater_bytes);
        if (c.signature) {
            sandbox.set_update_file(name + ".sig", *c.signature);
        }
        EXPECT_EQ(updater.download_software_update(link(name)), UpdaterOutcome::SignatureRefused);
        EXPECT_EQ(file_text(downloads / name), updater_bytes);

        // The prefix matches both the file and its .sig, so the equal count after the second call
        // proves that neither was requested again.
        const auto fetched = requests_to("/files/" + name).size();
        EXPECT_EQ(updater.download_software_update(link(name)), UpdaterOutcome::SignatureRefused);
        EXPECT_EQ(requests_to("/files/" + name).size(), fetched);
    }
    EXPECT_TRUE(opener.opened().empty());
    EXPECT_TRUE(exits.empty());
}

TEST_F(UpdaterDownloadTest, ABrokenDownloadLeavesNothingUnderTheUpdatersName) {
    const struct {
        const char* why;
        Json update;
    } cases[] = {
        {"the connection drops", {{"drop_downloads", true}}},
        {"the file is not there", Json::object()},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.why);
        sandbox.set_update(c.update);
        EXPECT_EQ(updater.download_software_update(link("missing-setup.exe")), UpdaterOutcome::DownloadFailed);
        // The message is evaluated only when the check fails, so front() is not reached for an
        // empty list.
        EXPECT_TRUE(tree(downloads).empty()) << tree(downloads).front();
    }
    EXPECT_TRUE(opener.opened().empty());
    EXPECT_TRUE(exits.empty());
}

TEST_F(UpdaterDownloadTest, AnOpenerThatCannotStartEndsTheDownloadAndTheProgramGoesOn) {
    serve_signed("setup.exe", updater_bytes);
    // The download and the signature check pass, so only the opener can fail here. The exit and
    // the page's termination must wait for its success, or the user would lose the program without
    // getting an updater.
    opener.fail = true;
    EXPECT_EQ(updater.download_software_update(link("setup.exe")), UpdaterOutcome::OpenFailed);
    EXPECT_TRUE(exits.empty());
    EXPECT_TRUE(page.calls_of("terminateVosBrowser").empty());
}

TEST_F(UpdaterDownloadTest, ASecondDownloadWhileOneIsUnderWayIsRefusedAndWritesNothing) {
    serve_signed("setup.exe", updater_bytes);
    std::optional<UpdaterOutcome> second;
    // The page callback is passed in while `first` is still being constructed, so it reaches the
    // updater through this pointer, which is set before the download begins.
    host::UpdaterDownload* running = nullptr;
    // The first download's progress report is the moment it is under way.
    host::UpdaterDownload first(
        settings, downloads, opener, shutdown,
        [&](const std::string& function, Json) {
            // Progress may be reported many times; testing `second` keeps the nested call to one
            // and preserves its outcome. That call runs on the same thread, inside the first
            // download, so it must be refused at once: waiting for the first to end would never
            // return.
            if (function == "feedDownloadBar" && !second) {
                second = running->download_software_update(link("setup.exe"));
            }
        },
        inline_threads());
    running = &first;

    EXPECT_EQ(first.download_software_update(link("setup.exe")), UpdaterOutcome::Started);

    EXPECT_EQ(second, UpdaterOutcome::AlreadyUnderWay);
    EXPECT_EQ(requests_to("/files/setup.exe").size(), 2u);  // the file and its signature, once
    EXPECT_EQ(opener.opened().size(), 1u);
    EXPECT_EQ(exits, std::vector<int>{1});
    // Once the first has ended, another may run again.
    fs::remove(downloads / "setup.exe");
    // With the file removed this run has to download again instead of starting a present copy, so
    // Started shows that the refusal lasted only as long as the first download.
    EXPECT_EQ(first.download_software_update(link("setup.exe")), UpdaterOutcome::Started);
}

}  // namespace
}  // namespace tolvane::testing
