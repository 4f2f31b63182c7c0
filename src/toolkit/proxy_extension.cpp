/*
 * Builds an unpacked browser extension in a private folder and later passes the proxy's
 * credentials to its running worker. The constructor checks the values and writes both files, the
 * browser is then started on directory(), and hand_over_credentials comes last, since it needs the
 * worker running. The destructor deletes the folder, so the object has to outlive the browser's
 * loading of it.
 */
#include "toolkit/proxy_extension.h"

#include <charconv>
#include <utility>

#include "core/json.h"
#include "platform/private_files.h"
#include "toolkit/error.h"
#include "webdriver/driver_handle.h"

namespace tolvane::toolkit {

// Under Manifest V3 "webRequestAuthProvider" is what lets the script answer onAuthRequired
// asynchronously, and the host permission for all URLs lets it see challenges whatever site is
// being loaded.
const std::string_view ProxyExtension::manifest_json = R"({
    "version": "1.0.0",
    "manifest_version": 3,
    "name": "Chrome Proxy",
    "permissions": [
        "proxy",
        "storage",
        "webRequest",
        "webRequestAuthProvider"
    ],
    "host_permissions": [
        "<all_urls>"
    ],
    "background": {
        "service_worker": "background.js"
    },
    "minimum_chrome_version": "120.0.0"
}
)";

// The placeholders stand without quotes because the host arrives as a complete string literal, and
// {host} has to stay ahead of {port}, the order in which render_background_js looks for them. The
// listener is registered at the top level, so that a worker started again for a challenge has it
// in place at once. setCredentials returns a promise that settles only when the proxy is set and
// the credentials are stored.
const std::string_view ProxyExtension::background_js = R"(var config = {
    mode: "fixed_servers",
    rules: {
        singleProxy: {
            scheme: "http",
            host: {host},
            port: {port}
        },
        bypassList: ["localhost"]
    }
};

var proxySet = new Promise(function (resolve) {
    chrome.proxy.settings.set({value: config, scope: "regular"}, resolve);
});

// The credentials are no part of this file: the program hands them to
// setCredentials once this worker runs. Session storage lives in memory
// only and outlasts the worker, which the browser stops when idle and starts
// again for the next challenge.
var credentialsGiven;
var credentials = new Promise(function (resolve) {
    credentialsGiven = resolve;
});
chrome.storage.session.get("authCredentials").then(function (stored) {
    if (stored.authCredentials) {
        credentialsGiven(stored.authCredentials);
    }
});

function setCredentials(username, password) {
    var authCredentials = {username: username, password: password};
    credentialsGiven(authCredentials);
    return Promise.all([proxySet, chrome.storage.session.set({authCredentials: authCredentials})]);
}

// A challenge that comes before the credentials waits for them. Only the
// proxy's challenges get them: a site that asks is no business of this
// extension's, and is left to the browser.
function callbackFn(details, callback) {
    if (!details.isProxy) {
        callback({});
        return;
    }
    credentials.then(function (authCredentials) {
        callback({authCredentials: authCredentials});
    });
}

chrome.webRequest.onAuthRequired.addListener(
    callbackFn,
    {urls: ["<all_urls>"]},
    ["asyncBlocking"]
);
)";

namespace {

// The script's function that takes the user name and the password.
constexpr const char* credentials_function = "setCredentials";

// A JSON string literal, which JavaScript reads back as the same text. ASCII
// only, so U+2028 and U+2029, which end a line in older JavaScript, are escaped too.
std::string string_literal(const std::string& value) {
    // Dumping brings the quotes and escapes along, so a quote or backslash in the host cannot end
    // the literal early. Invalid UTF-8 makes the dump throw; the error raised in its place leaves
    // out the value, which may be the password.
    try {
        return core::Json(value).dump(-1, ' ', true);
    } catch (const core::Json::exception&) {
        throw Error("proxy values must be valid UTF-8");
    }
}

}  // namespace

int ProxyExtension::parse_port(const std::string& port) {
    int value = 0;
    const char* end = port.data() + port.size();
    const auto [stop, error] = std::from_chars(port.data(), end, value);
    // from_chars skips no blanks and takes no plus sign, and it must consume the whole text:
    // "8080" gives 8080, while " 80", "80a" and "" are refused. "65536" fits an int and falls to
    // the range check; a number too large for an int falls to the error code.
    if (port.empty() || error != std::errc() || stop != end || value < 1 || value > 65535) {
        throw Error("invalid proxy port: '" + port + "'");
    }
    return value;
}

std::string ProxyExtension::render_background_js(const std::string& host, int port) {
    // Each value goes in once, in script order, so a value that itself holds
    // a placeholder's text is never filled again.
    std::string script(background_js);
    const std::pair<std::string_view, std::string> values[] = {
        {"{host}", string_literal(host)},
        {"{port}", std::to_string(port)},
    };
    // The search resumes behind each inserted value. A host of "{port}" goes in as an 8-character
    // literal with its quotes, and the next search starts after it, at the real {port}. Both
    // placeholders must be present in the script, as replace throws std::out_of_range when find
    // returns npos.
    std::size_t from = 0;
    for (const auto& [placeholder, value] : values) {
        const auto at = script.find(placeholder, from);
        script.replace(at, placeholder.size(), value);
        from = at + value.size();
    }
    return script;
}

ProxyExtension::ProxyExtension(const std::string& host, const std::string& port, const std::string& user,
                               const std::string& password)
    : m_user(user), m_password(password) {
    // Refused now rather than at the hand-over, after the browser started.
    string_literal(user);
    string_literal(password);
    // A fresh folder, 0700, with a unique name.
    try {
        m_directory = std::filesystem::canonical(
            platform::make_unique_private_folder(std::filesystem::temp_directory_path(), "proxy-extension-"));
    } catch (const std::filesystem::filesystem_error& e) {
        throw std::filesystem::filesystem_error("cannot make the proxy extension folder", e.path1(), e.code());
    }
    // A constructor that throws gets no destructor call, so the folder has to be removed here. A
    // bad port ends up here too, as it is parsed after the manifest is written. The removal
    // reports into an error code, which lets the first exception travel on unchanged.
    try {
        // The manifest, then the script with the proxy.
        platform::write_private_file(m_directory / "manifest.json", manifest_json);
        const std::string script = render_background_js(host, parse_port(port));
        platform::write_private_file(m_directory / "background.js", script);
    } catch (...) {
        std::error_code ignored;
        std::filesystem::remove_all(m_directory, ignored);
        throw;
    }
}

// The array's order matches setCredentials(username, password). An empty result from the driver
// becomes false, and exceptions pass through to the caller.
bool ProxyExtension::hand_over_credentials(webdriver::DriverHandle& driver, double timeout_seconds) const {
    return driver.call_extension_worker(credentials_function, core::Json::array({m_user, m_password}), timeout_seconds)
        .has_value();
}

ProxyExtension::~ProxyExtension() {
    // The error code overload keeps a failed removal from throwing out of the destructor, which
    // would end the program.
    std::error_code ignored;
    std::filesystem::remove_all(m_directory, ignored);
}

}  // namespace tolvane::toolkit
