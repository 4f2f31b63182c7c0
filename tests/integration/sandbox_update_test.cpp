// The sandbox's update service over real HTTP: its replies on its own host,
// the files it serves from memory and from a folder with the signatures it
// makes for them, the control endpoints that change it while it runs, and the
// scenario shapes it refuses.
#include <curl/curl.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "platform/code_signature.h"
#include "sandbox/sandbox.h"
#include "support/temporary_folder.h"

namespace tolvane::sandbox {
namespace {

// A transfer that fails keeps status at 0, which no HTTP reply uses, so a test can tell a closed
// connection from a refusal such as 404.
struct Answer {
    long status = 0;
    std::string body;
    int writes = 0;  // how many pieces the body came in
};

// libcurl calls this once for each piece of the body and ends the transfer with an error unless it
// returns the full byte count. The explicit length lets zero bytes through.
size_t collect(char* data, size_t size, size_t count, void* out) {
    auto* answer = static_cast<Answer*>(out);
    answer->body.append(data, size * count);
    ++answer->writes;
    return size * count;
}

class SandboxUpdateTest : public ::testing::Test {
protected:
    // Must run before any request, since the port is known only once the sandbox has started. A
    // scenario of the wrong shape throws from the constructor, before that.
    void start(Json scenario = Json::object()) {
        sandbox = std::make_unique<Sandbox>(std::move(scenario));
        port = sandbox->start();
    }

    // A request to `target` with `host` as its Host header; a body makes it a POST.
    Answer request(const std::string& host, const std::string& target, const std::string* body = nullptr) {
        CURL* curl = curl_easy_init();
        Answer answer;
        // Requests go to the loopback address whatever the host; only the Host header set below
        // tells the sandbox which of its services is meant.
        const std::string url = "http://127.0.0.1:" + std::to_string(port) + target;
        curl_slist* headers = curl_slist_append(nullptr, ("Host: " + host).c_str());
        curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
        curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
        curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, collect);
        curl_easy_setopt(curl, CURLOPT_WRITEDATA, &answer);
        curl_easy_setopt(curl, CURLOPT_TIMEOUT, 10L);
        if (body != nullptr) {
            // libcurl keeps this pointer without copying, so the body must live until the transfer
            // ends. The size set next is needed because libcurl would otherwise measure the body
            // with strlen and cut it at its first zero byte.
            curl_easy_setopt(curl, CURLOPT_POSTFIELDS, body->data());
            curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE, static_cast<long>(body->size()));
        }
        // Body pieces that arrived before a failure stay in the answer; only the status is
        // withheld.
        if (curl_easy_perform(curl) == CURLE_OK) {
            curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &answer.status);
        }
        // The header list is also used by reference, so it can be freed only after the transfer.
        curl_slist_free_all(headers);
        curl_easy_cleanup(curl);
        return answer;
    }

    Answer update(const std::string& target) { return request("updates.sandbox-market.com", target); }
    Answer control(const std::string& target, const std::string& body) { return request("127.0.0.1", target, &body); }

    // Made by start(), because each test picks its own scenario, and destroyed with the fixture
    // after the test body and its locals.
    std::unique_ptr<Sandbox> sandbox;
    std::uint16_t port = 0;
};

TEST_F(SandboxUpdateTest, TheRepliesFollowTheScenarioOnTheUpdateHostOnly) {
    start({{"update", {{"version", "2.2"}, {"updater_link", nullptr}, {"binary_down_link", "http://x/e.7z"}}}});

    // Comparing parsed values keeps key order and spacing out of the test, while the null link
    // must still be present as null.
    EXPECT_EQ(Json::parse(update("/software/check_update?software=tolvane").body),
              (Json{{"software", "tolvane"}, {"version", "2.2"}, {"updater_link", nullptr}}));
    EXPECT_EQ(Json::parse(update("/software/binary?binary_name=electron").body),
              (Json{{"binary_name", "electron"}, {"binary_down_link", "http://x/e.7z"}}));
    EXPECT_EQ(update("/software/check_update?software=other").status, 404);
    EXPECT_EQ(update("/software/binary?binary_name=chromium").status, 404);
    // The same target that succeeded above fails here, so the host alone makes the difference.
    EXPECT_EQ(request("writers.sandbox-market.com", "/software/check_update?software=tolvane").status, 404);
}

TEST_F(SandboxUpdateTest, ControlEndpointsReplaceTheServiceAndAddFilesWhileItRuns) {
    start();
    EXPECT_EQ(Json::parse(update("/software/check_update?software=tolvane").body),
              (Json{{"software", "tolvane"}, {"version", 2.14}}));

    // The control request itself succeeds; not_json spoils the later replies, which keep status
    // 200 so that only parsing them can reveal the fault.
    EXPECT_EQ(control("/_control/update", R"({"version": 3, "not_json": true})").status, 200);
    const Answer broken = update("/software/check_update?software=tolvane");
    EXPECT_EQ(broken.status, 200);
    EXPECT_FALSE(Json::accept(broken.body));

    EXPECT_EQ(control("/_control/update", R"({"updater_link": 5})").status, 400);
    EXPECT_EQ(update("/software/check_update?software=tolvane").body, broken.body) << "a refused body changes nothing";

    // The length is given because the zero byte at index 6 would end a string built from the bare
    // literal.
    const std::string bytes("\x37\x7a\xbc\xaf\x27\x1c\0\x04 binary", 14);
    // The name is percent-encoded so that its question mark and equals sign belong to the value:
    // it decodes to e.7z?v=2. The file is then found only with that query, and the plain e.7z
    // stays unknown.
    EXPECT_EQ(control("/_control/update/file?name=e.7z%3Fv%3D2", bytes).status, 200);
    EXPECT_EQ(update("/files/e.7z?v=2").body, bytes);
    EXPECT_EQ(update("/files/e.7z").status, 404);
    EXPECT_EQ(control("/_control/update/file", bytes).status, 400);
}

TEST_F(SandboxUpdateTest, AFilesFolderServesItsOwnFilesAndNothingAboveIt) {
    test::TemporaryFolder root;
    std::filesystem::create_directories(root / "files");
    std::ofstream(root / "files" / "setup.exe") << "updater";
    // The file really exists one level up, so the 404 below means the path was refused and not
    // merely absent.
    std::ofstream(root / "secret") << "not served";
    start({{"update", {{"files_folder", (root / "files").string()}}}});

    EXPECT_EQ(update("/files/setup.exe").body, "updater");
    // The slash is encoded because libcurl resolves a plain "../" itself before sending, and the
    // server would never see the climb.
    EXPECT_EQ(update("/files/..%2Fsecret").status, 404);
    EXPECT_EQ(update("/files/missing.exe").status, 404);

    sandbox->set_update({{"drop_downloads", true}});
    EXPECT_EQ(update("/files/setup.exe").status, 0) << "the connection closes without a reply";
}

TEST_F(SandboxUpdateTest, ASpreadDownloadArrivesWholeInPieces) {
    // 10 KB fits in libcurl's default 16 KB write buffer, so an unspread body could reach collect
    // in one call.
    const std::string bytes(10 * 1024, 'u');  // small enough for one write when not spread
    start({{"update", {{"download_seconds", 0.5}}}});
    sandbox->set_update_file("setup.exe", bytes);

    const Answer received = update("/files/setup.exe");
    EXPECT_EQ(received.body, bytes);
    // A lower bound only, as the network may split a piece further. The half second stays far
    // below the request's timeout of 10 seconds.
    EXPECT_GE(received.writes, 10) << "the body arrives in its pieces, not at once";
}

TEST_F(SandboxUpdateTest, ASigningKeySignsEveryFileTheServiceHas) {
    test::TemporaryFolder root;
    std::filesystem::create_directories(root / "files");
    std::ofstream(root / "files" / "electron.7z") << "runtime archive";
    const auto keys = platform::generate_signing_keys();
    start({{"update", {{"files_folder", (root / "files").string()}, {"signing_key", keys.secret_key_hex}}}});
    // The query is part of the file's name, so its signature is asked for with .sig after the
    // query: setup.exe?v=2.sig.
    sandbox->set_update_file("setup.exe?v=2", "updater");
    sandbox->set_update_file("forged.exe", "forged");
    // A signature file given explicitly wins over the one the service would make, which lets tests
    // serve forged signatures while a signing key is set.
    sandbox->set_update_file("forged.exe.sig", "the test's own");

    EXPECT_EQ(update("/files/electron.7z.sig").body, platform::signature_over("runtime archive", keys.secret_key_hex));
    EXPECT_EQ(update("/files/setup.exe?v=2.sig").body, platform::signature_over("updater", keys.secret_key_hex));
    EXPECT_EQ(update("/files/forged.exe.sig").body, "the test's own");
    EXPECT_EQ(update("/files/missing.exe.sig").status, 404);

    // Without the key a file has no signature unless one is given.
    sandbox->set_update({{"files_folder", (root / "files").string()}});
    // The update above replaces the earlier one, key included. It names the folder again so that
    // the archive is still there and only its signature is missing.
    EXPECT_EQ(update("/files/electron.7z.sig").status, 404);
}

TEST_F(SandboxUpdateTest, AnUpdateScenarioOfTheWrongShapeIsRefused) {
    // Each entry breaks one rule: the update must be an object, values need the right type and
    // range, a folder must be absolute, and unknown keys are refused. A null is accepted for
    // updater_link, as the first test shows, but not for binary_down_link. A public key is
    // well-formed text and is still refused as a signing key.
    for (const Json& update :
         {Json(5), Json{{"updater_link", 5}}, Json{{"binary_down_link", nullptr}}, Json{{"not_json", "yes"}},
          Json{{"files_folder", "relative/files"}}, Json{{"download_seconds", -1}}, Json{{"versoin", 2.2}},
          Json{{"signing_key", platform::generate_signing_keys().public_key_hex}}, Json{{"signing_key", 5}}}) {
        SCOPED_TRACE(update.dump());
        const Json scenario = {{"update", update}};
        // The braces matter: with parentheses the statement would declare a new variable named
        // scenario instead of building a Sandbox from it.
        EXPECT_THROW(Sandbox{scenario}, std::invalid_argument);
    }
}

}  // namespace
}  // namespace tolvane::sandbox
