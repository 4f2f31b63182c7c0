#include "net/curl_handle.h"

#include <system_error>

#include "net/error.h"
#include "platform/sockets.h"

namespace tolvane::net {

namespace {

// https://curl.se/libcurl/c/CURLOPT_OPENSOCKETFUNCTION.html: the socket
// libcurl would have made, kept from children from its creation (not
// inheritable on Windows), so that no spawn on another thread can see it
// without.
curl_socket_t open_socket(void*, curlsocktype, curl_sockaddr* address) {
    try {
        return static_cast<curl_socket_t>(platform::open_socket(address->family, address->socktype, address->protocol));
    } catch (const std::system_error&) {
        return CURL_SOCKET_BAD;  // libcurl reports the failed connect
    }
}

void ensure_curl_global() {
    // Once for the process, and never undone: the program's exit is immediate.
    // curl_global_init is thread-safe since libcurl 7.84.
    static const bool initialised = curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK;
    if (!initialised) {
        throw Error("libcurl cannot be initialised");
    }
}

}  // namespace

CurlHandle::CurlHandle() {
    ensure_curl_global();
    m_curl = curl_easy_init();
    if (m_curl == nullptr) {
        throw Error("cannot create an HTTP session");
    }
    curl_easy_setopt(m_curl, CURLOPT_OPENSOCKETFUNCTION, open_socket);
}

CurlHandle::~CurlHandle() {
    curl_easy_cleanup(m_curl);
}

CurlList::~CurlList() {
    curl_slist_free_all(m_list);
}

void CurlList::append(const std::string& line) {
    auto* grown = curl_slist_append(m_list, line.c_str());
    if (grown == nullptr) {
        throw Error("out of memory building a request");
    }
    m_list = grown;
}

}  // namespace tolvane::net
