// A libcurl easy handle as every transfer of ours makes it, and a libcurl
// string list, each freed with its owner. The handle comes with libcurl
// initialised for the process and with its sockets opened close-on-exec:
// libcurl opens them without the flag, so a program started while a
// connection is open would inherit it and hold it open after we have ended.
#pragma once

#include <curl/curl.h>

#include <string>

namespace tolvane::net {

class CurlHandle {
public:
    // Throws Error when libcurl cannot be initialised or gives no handle.
    CurlHandle();
    ~CurlHandle();

    CurlHandle(const CurlHandle&) = delete;
    CurlHandle& operator=(const CurlHandle&) = delete;

    CURL* get() const { return m_curl; }

private:
    CURL* m_curl = nullptr;
};

// Header lines, connect-to entries and other libcurl lists.
class CurlList {
public:
    CurlList() = default;
    ~CurlList();

    CurlList(const CurlList&) = delete;
    CurlList& operator=(const CurlList&) = delete;

    // Throws Error when libcurl has no memory for it.
    void append(const std::string& line);
    // Null while the list is empty, which libcurl reads as no list.
    curl_slist* get() const { return m_list; }

private:
    curl_slist* m_list = nullptr;
};

}  // namespace tolvane::net
