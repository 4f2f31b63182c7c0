#include "net/curl_sockets.h"

#include <sys/socket.h>

namespace tolvane::net {

namespace {

// https://curl.se/libcurl/c/CURLOPT_OPENSOCKETFUNCTION.html: the socket
// libcurl would have made, with the flag added at creation, so that no spawn
// on another thread can see it without.
curl_socket_t open_socket(void*, curlsocktype, curl_sockaddr* address) {
    return ::socket(address->family, address->socktype | SOCK_CLOEXEC, address->protocol);
}

}  // namespace

void open_sockets_close_on_exec(CURL* curl) {
    curl_easy_setopt(curl, CURLOPT_OPENSOCKETFUNCTION, open_socket);
}

}  // namespace tolvane::net
