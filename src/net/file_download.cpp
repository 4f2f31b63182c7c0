#include "net/file_download.h"

#include <curl/curl.h>

#include <cstdint>
#include <exception>
#include <system_error>

#include "core/settings.h"
#include "net/curl_handle.h"
#include "platform/private_files.h"

namespace tolvane::net {

namespace {

std::string os_error(const std::string& what, int code) {
    return what + ": " + std::generic_category().message(code);
}

template <typename Value>
void set(CURL* curl, CURLoption option, Value value) {
    if (curl_easy_setopt(curl, option, value) != CURLE_OK) {
        throw Error("download option " + std::to_string(static_cast<int>(option)) + " is out of range");
    }
}

// The partial download, beside the target so the final rename stays on one
// file system, named "<target name>.<random>.tmp" so that a clean-up of the
// target's folder recognises one that a killed download left.
platform::ReplacementFile partial_file(const std::filesystem::path& target) {
    try {
        return platform::ReplacementFile(target, platform::TemporaryName::DotTmp);
    } catch (const std::filesystem::filesystem_error& error) {
        throw Error(os_error("cannot make a temporary file beside " + target.string(), error.code().value()));
    }
}

// Puts the data on disk before the rename, so that after a crash the target
// holds either the old file or the whole new one.
void put_in_place(platform::ReplacementFile& file, const std::filesystem::path& target) {
    try {
        file.flush();
    } catch (const std::filesystem::filesystem_error& error) {
        throw Error(os_error("cannot write " + file.path().string(), error.code().value()));
    }
    try {
        file.replace_target();
    } catch (const std::filesystem::filesystem_error& error) {
        throw Error(os_error("cannot put the download in place at " + target.string(), error.code().value()));
    }
}

struct Transfer {
    CURL* curl = nullptr;
    platform::ReplacementFile* file = nullptr;
    const DownloadProgress* progress = nullptr;
    std::uint64_t max_bytes = 0;
    std::uint64_t received = 0;

    // Why the write callback stopped the transfer, when it did.
    enum class Stop { None, Status, TooLarge, WriteFailed, Callback };
    Stop stop = Stop::None;
    long status = 0;
    int write_error = 0;
    std::exception_ptr callback_error;
};

bool is_success(long status) {
    return status >= 200 && status <= 299;
}

bool is_redirect(long status) {
    return status >= 300 && status <= 399;
}

size_t on_data(char* data, size_t size, size_t count, void* user) {
    auto& transfer = *static_cast<Transfer*>(user);
    const size_t bytes = size * count;
    long status = 0;
    curl_easy_getinfo(transfer.curl, CURLINFO_RESPONSE_CODE, &status);
    if (is_redirect(status)) {
        return bytes;  // the body of a redirect that is being followed, not the file
    }
    if (!is_success(status)) {
        transfer.stop = Transfer::Stop::Status;
        transfer.status = status;
        return 0;  // makes libcurl abort the transfer
    }
    if (transfer.received + bytes > transfer.max_bytes) {
        transfer.stop = Transfer::Stop::TooLarge;
        return 0;
    }
    if (const auto error = transfer.file->append({reinterpret_cast<const std::uint8_t*>(data), bytes})) {
        transfer.stop = Transfer::Stop::WriteFailed;
        transfer.write_error = error.value();
        return 0;
    }
    transfer.received += bytes;
    if (*transfer.progress) {
        curl_off_t announced = -1;
        curl_easy_getinfo(transfer.curl, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &announced);
        const std::uint64_t total = announced > 0 ? static_cast<std::uint64_t>(announced) : 0;
        // The callback is the caller's code; an exception must not unwind
        // through libcurl's C frames, so it is carried past them.
        try {
            (*transfer.progress)(transfer.received, total);
        } catch (...) {
            transfer.stop = Transfer::Stop::Callback;
            transfer.callback_error = std::current_exception();
            return 0;
        }
    }
    return bytes;
}

}  // namespace

DownloadOptions DownloadOptions::from(const core::Settings& settings) {
    DownloadOptions options;
    options.client = ClientOptions::from(settings);
    return options;
}

void download_file(const std::string& url, const std::filesystem::path& target, const DownloadProgress& progress,
                   const DownloadOptions& options) {
    if (target.empty() || !target.has_filename()) {
        throw Error("the download of " + url + " has no target file name: \"" + target.string() + "\"");
    }
    if (options.max_redirects < 0 || options.stall_seconds < 0 || options.stall_bytes_per_second < 0) {
        throw Error("download limits must not be negative");
    }
    CurlHandle handle;
    CURL* const curl = handle.get();

    CurlList headers;
    for (const auto& [name, value] : HttpClient::default_headers()) {
        headers.append(name + ": " + value);
    }
    CurlList connect_to;
    for (const auto& entry : options.client.host_map) {
        connect_to.append(entry);
    }

    set(curl, CURLOPT_URL, url.c_str());
    set(curl, CURLOPT_NOSIGNAL, 1L);
    // A redirect may lead to any http or https address, never to a local file
    // or another protocol.
    set(curl, CURLOPT_PROTOCOLS_STR, "http,https");
    set(curl, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    set(curl, CURLOPT_FOLLOWLOCATION, 1L);
    set(curl, CURLOPT_MAXREDIRS, options.max_redirects);
    set(curl, CURLOPT_HTTPHEADER, headers.get());
    set(curl, CURLOPT_CONNECT_TO, connect_to.get());
    set(curl, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(options.client.connect_timeout_seconds * 1000));
    set(curl, CURLOPT_LOW_SPEED_LIMIT, options.stall_bytes_per_second);
    set(curl, CURLOPT_LOW_SPEED_TIME, options.stall_seconds);
    set(curl, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(options.max_bytes));
    // An empty proxy text stops libcurl from taking a proxy from the environment.
    set(curl, CURLOPT_PROXY, "");

    // Made only now, so that a request refused above leaves no file behind.
    auto file = partial_file(target);
    Transfer transfer;
    transfer.curl = curl;
    transfer.file = &file;
    transfer.progress = &progress;
    transfer.max_bytes = options.max_bytes;
    set(curl, CURLOPT_WRITEFUNCTION, on_data);
    set(curl, CURLOPT_WRITEDATA, &transfer);

    const CURLcode code = curl_easy_perform(curl);
    long status = 0;
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);

    switch (transfer.stop) {
        case Transfer::Stop::Callback:
            std::rethrow_exception(transfer.callback_error);
        case Transfer::Stop::Status:
            throw Error("download of " + url + " failed: status " + std::to_string(transfer.status));
        case Transfer::Stop::TooLarge:
            throw Error("download of " + url + " is larger than " + std::to_string(options.max_bytes) + " bytes");
        case Transfer::Stop::WriteFailed:
            throw Error(os_error("download of " + url + " cannot be written", transfer.write_error));
        case Transfer::Stop::None:
            break;
    }
    if (code == CURLE_FILESIZE_EXCEEDED) {
        throw Error("download of " + url + " is larger than " + std::to_string(options.max_bytes) + " bytes");
    }
    if (code != CURLE_OK) {
        throw Error("download of " + url + " failed: " + curl_easy_strerror(code));
    }
    // A reply without a body never reaches the write callback, so its status
    // is checked here as well.
    if (!is_success(status)) {
        throw Error("download of " + url + " failed: status " + std::to_string(status));
    }
    put_in_place(file, target);
}

}  // namespace tolvane::net
