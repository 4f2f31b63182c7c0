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

// Runs `script` under Node with stub chrome objects and returns what it set:
// {"proxy": <the value given to proxy.settings.set>, "answer": <callbackFn's
// answer>, "filter": ..., "options": ...}.
core::Json run_under_node(const std::filesystem::path& script, const std::filesystem::path& work) {
    const auto harness = work / "harness.js";
    std::ofstream(harness) << R"(
const fs = require('fs');
const vm = require('vm');
const seen = {};
const chrome = {
  proxy: {settings: {set: (details, done) => { seen.proxy = details; done(); }}},
  webRequest: {onAuthRequired: {addListener: (fn, filter, options) => {
    seen.answer = fn({}); seen.filter = filter; seen.options = options; }}},
};
vm.runInNewContext(fs.readFileSync(process.argv[2], 'utf8'), {chrome});
process.stdout.write(JSON.stringify(seen));
)";
    const std::string command = "node '" + harness.string() + "' '" + script.string() + "'";
    FILE* pipe = ::popen(command.c_str(), "r");
    std::string output;
    char buffer[4096];
    for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0;) {
        output.append(buffer, n);
    }
    EXPECT_EQ(::pclose(pipe), 0) << output;
    return core::Json::parse(output);
}

TEST(ProxyExtension, ScriptCarriesEveryCharacterOfTheValuesToTheAuthenticationAnswer) {
    if (std::system("node --version >/dev/null 2>&1") != 0) {
        GTEST_SKIP() << "node is not installed (scripts/setup installs it)";
    }
    test::TemporaryFolder work;
    const std::string password = "pa\"ss\\word\nnext line\u2028{user}";
    const std::string user = "us\"er";
    ProxyExtension extension("proxy.example.com", "3128", user, password);
    const auto seen = run_under_node(extension.directory() / "background.js", work.path());

    EXPECT_EQ(seen["answer"]["authCredentials"]["password"], password);
    EXPECT_EQ(seen["answer"]["authCredentials"]["username"], user);
    const auto& proxy = seen["proxy"];
    EXPECT_EQ(proxy["scope"], "regular");
    EXPECT_EQ(proxy["value"]["mode"], "fixed_servers");
    EXPECT_EQ(proxy["value"]["rules"]["singleProxy"],
              (core::Json{{"scheme", "http"}, {"host", "proxy.example.com"}, {"port", 3128}}));
    EXPECT_TRUE(proxy["value"]["rules"]["singleProxy"]["port"].is_number());
    EXPECT_EQ(proxy["value"]["rules"]["bypassList"], core::Json::array({"localhost"}));
    EXPECT_EQ(seen["filter"], (core::Json{{"urls", {"<all_urls>"}}}));
    EXPECT_EQ(seen["options"], core::Json::array({"blocking"}));
}

TEST(ProxyExtension, WritesTheSameManifestForEveryProxyInAPrivateFolderRemovedWithTheObject) {
    std::filesystem::path first_folder;
    {
        ProxyExtension first("10.0.0.1", "8080", "a", "secret-a");
        ProxyExtension second("10.0.0.2", "3128", "b", "secret-b");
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
        EXPECT_GE(std::stoi(manifest["minimum_chrome_version"].get<std::string>()), 108);
        EXPECT_EQ(read(first.directory() / "manifest.json").find("secret"), std::string::npos);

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
