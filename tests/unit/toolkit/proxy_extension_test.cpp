#include "toolkit/proxy_extension.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>

#include "core/json.h"
#include "support/temporary_folder.h"
#include "toolkit/error.h"

namespace tolvane::toolkit {
namespace {

std::string read(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Runs `script` under Node as the browser would run the extension's worker,
// with stub chrome objects whose session storage starts as `stored`: one
// proxy challenge at once, then, when `credentials` is an array, the
// program's hand-over setCredentials(user, password), then a second
// challenge and a site's challenge. Returns {"proxy": <the value given to proxy.settings.set>,
// "filter": ..., "options": ..., "answers_before_hand_over": <count>,
// "answers": [<each callback's answer>], "site_answers": [...], "stored": <session storage at the
// end>, "proxy_set_when_handed_over": <bool>}.
core::Json run_under_node(const std::filesystem::path& script, const std::filesystem::path& work,
                          const core::Json& stored, const core::Json& credentials) {
    const auto harness = work / "harness.js";
    std::ofstream(harness) << R"(
const fs = require('fs');
const vm = require('vm');
const stored = JSON.parse(process.argv[3]);
const credentials = JSON.parse(process.argv[4]);
const seen = {answers: []};
let proxySet = false;
let listener = null;
const chrome = {
  proxy: {settings: {set: (details, done) => {
    seen.proxy = details; setTimeout(() => { proxySet = true; done(); }, 20); }}},
  storage: {session: {
    get: (key) => Promise.resolve(key in stored ? {[key]: stored[key]} : {}),
    set: (items) => { Object.assign(stored, items); return Promise.resolve(); }}},
  webRequest: {onAuthRequired: {addListener: (fn, filter, options) => {
    listener = fn; seen.filter = filter; seen.options = options; }}},
};
const context = vm.createContext({chrome});
const settle = () => new Promise((resolve) => setTimeout(resolve, 50));
const challenge = () => listener({isProxy: true}, (answer) => seen.answers.push(answer));
(async () => {
  vm.runInContext(fs.readFileSync(process.argv[2], 'utf8'), context);
  challenge();
  await settle();
  seen.answers_before_hand_over = seen.answers.length;
  if (Array.isArray(credentials)) {
    await context.setCredentials(...credentials);
    seen.proxy_set_when_handed_over = proxySet;
  }
  challenge();
  // A site's own challenge (HTTP authentication of a web page).
  seen.site_answers = [];
  listener({isProxy: false}, (answer) => seen.site_answers.push(answer));
  await settle();
  seen.stored = stored;
  process.stdout.write(JSON.stringify(seen));
})();
)";
    const std::string command = "node '" + harness.string() + "' '" + script.string() + "' '" + stored.dump() + "' '" +
                                credentials.dump() + "'";
    FILE* pipe = ::popen(command.c_str(), "r");
    std::string output;
    char buffer[4096];
    for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0;) {
        output.append(buffer, n);
    }
    EXPECT_EQ(::pclose(pipe), 0) << output;
    return core::Json::parse(output);
}

bool node_missing() {
    return std::system("node --version >/dev/null 2>&1") != 0;
}

TEST(ProxyExtension, ScriptSetsTheFixedProxyWithTheHostAndPortUnchanged) {
    if (node_missing()) {
        GTEST_SKIP() << "node is not installed (scripts/setup installs it)";
    }
    test::TemporaryFolder work;
    // Quotes, a line break, a JavaScript line separator and a placeholder's
    // text: the script must stay valid and read the host back unchanged.
    const std::string host = "proxy\"example\\com\n\u2028{port}";
    ProxyExtension extension(host, "3128", "user", "password");
    const auto seen = run_under_node(extension.directory() / "background.js", work.path(), core::Json::object(),
                                     core::Json::array({"user", "password"}));
    const auto& proxy = seen["proxy"];
    EXPECT_EQ(proxy["scope"], "regular");
    EXPECT_EQ(proxy["value"]["mode"], "fixed_servers");
    EXPECT_EQ(proxy["value"]["rules"]["singleProxy"], (core::Json{{"scheme", "http"}, {"host", host}, {"port", 3128}}));
    EXPECT_TRUE(proxy["value"]["rules"]["singleProxy"]["port"].is_number());
    EXPECT_EQ(proxy["value"]["rules"]["bypassList"], core::Json::array({"localhost"}));
    EXPECT_EQ(seen["filter"], (core::Json{{"urls", {"<all_urls>"}}}));
    EXPECT_EQ(seen["options"], core::Json::array({"asyncBlocking"}));
}

TEST(ProxyExtension, ChallengesAreAnsweredWithTheHandedOverCredentialsOnly) {
    if (node_missing()) {
        GTEST_SKIP() << "node is not installed (scripts/setup installs it)";
    }
    test::TemporaryFolder work;
    ProxyExtension extension("proxy.example.com", "3128", "unused", "unused");
    const std::string password = "pa\"ss\\word\nnext line\u2028{user}";
    const core::Json handed = {{"username", "us\"er"}, {"password", password}};
    const core::Json kept = {{"username", "kept-user"}, {"password", "kept-password"}};
    const core::Json none = core::Json::object();
    struct Case {
        const char* name;
        core::Json stored;       // session storage as the worker starts
        core::Json credentials;  // what the program hands over; null for nothing
        int answers_before_hand_over;
        std::vector<core::Json> answers;
    };
    const Case cases[] = {
        // The first challenge waits for the hand-over, then both get it.
        {"a new worker", none, {handed["username"], handed["password"]}, 0, {handed, handed}},
        // A worker the browser restarted finds them in session storage.
        {"a restarted worker", {{"authCredentials", kept}}, nullptr, 1, {kept, kept}},
        // Without a hand-over no challenge is ever answered.
        {"no hand-over", none, nullptr, 0, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto seen = run_under_node(extension.directory() / "background.js", work.path(), c.stored, c.credentials);
        EXPECT_EQ(seen["answers_before_hand_over"], c.answers_before_hand_over);
        std::vector<core::Json> answers;
        for (const auto& answer : seen["answers"]) {
            answers.push_back(answer["authCredentials"]);
        }
        EXPECT_EQ(answers, c.answers);
        // The proxy's credentials are for the proxy: a site that asks is
        // answered at once with nothing, so the browser handles it itself.
        EXPECT_EQ(seen["site_answers"], core::Json::array({core::Json::object()}));
        if (c.credentials.is_array()) {
            EXPECT_EQ(seen["proxy_set_when_handed_over"], true) << "the hand-over returns before the proxy is set";
            EXPECT_EQ(seen["stored"]["authCredentials"], handed);
        }
    }
}

TEST(ProxyExtension, WritesTheSameManifestForEveryProxyInAPrivateFolderRemovedWithTheObject) {
    std::filesystem::path first_folder;
    {
        ProxyExtension first("10.0.0.1", "8080", "login-a", "secret-a");
        ProxyExtension second("10.0.0.2", "3128", "login-b", "secret-b");
        first_folder = first.directory();
        EXPECT_NE(first.directory(), second.directory());
        EXPECT_TRUE(first.directory().is_absolute());
        EXPECT_EQ(test::mode_of(first.directory()), 0700);
        EXPECT_EQ(read(first.directory() / "manifest.json"), read(second.directory() / "manifest.json"));

        const auto manifest = core::Json::parse(read(first.directory() / "manifest.json"));
        EXPECT_EQ(manifest["manifest_version"], 3);
        EXPECT_EQ(manifest["name"], "Chrome Proxy");
        EXPECT_EQ(manifest["version"], "1.0.0");
        EXPECT_EQ(manifest["background"], (core::Json{{"service_worker", "background.js"}}));
        // Session storage, where the worker keeps the credentials, needs "storage".
        EXPECT_EQ(manifest["permissions"],
                  core::Json::array({"proxy", "storage", "webRequest", "webRequestAuthProvider"}));
        // Asynchronous answers to challenges came with version 120.
        EXPECT_GE(std::stoi(manifest["minimum_chrome_version"].get<std::string>()), 120);
        // The browser caches the extension's files in its profile: they hold
        // no credentials.
        for (const auto* file : {"manifest.json", "background.js"}) {
            EXPECT_EQ(read(first.directory() / file).find("secret"), std::string::npos) << file;
            EXPECT_EQ(read(first.directory() / file).find("login-"), std::string::npos) << file;
        }

        std::vector<std::string> files;
        for (const auto& entry : std::filesystem::directory_iterator(first.directory())) {
            files.push_back(entry.path().filename().string());
        }
        std::sort(files.begin(), files.end());
        EXPECT_EQ(files, (std::vector<std::string>{"background.js", "manifest.json"}));
    }
    EXPECT_FALSE(std::filesystem::exists(first_folder));
}

TEST(ProxyExtension, RefusesAPortThatIsNotAWholeNumberAndLeavesNoFolder) {
    test::TemporaryFolder temporary;
    const char* previous = std::getenv("TMPDIR");
    const std::string saved = previous ? previous : "";
    ::setenv("TMPDIR", temporary.path().c_str(), 1);
    for (const std::string port : {"", "80a", "8.0", "-1", "0", "65536", " 80", "99999999999"}) {
        EXPECT_THROW(ProxyExtension("h", port, "u", "p"), Error) << "port '" << port << "'";
    }
    EXPECT_THROW(ProxyExtension("h", "80", "u", std::string("\xff\xfe")), Error);
    EXPECT_TRUE(std::filesystem::is_empty(temporary.path()));
    if (previous) {
        ::setenv("TMPDIR", saved.c_str(), 1);
    } else {
        ::unsetenv("TMPDIR");
    }
}

}  // namespace
}  // namespace tolvane::toolkit
