// What the Windows forms of the platform's services share: text in the
// system's UTF-16 and back, the system's error numbers as error codes that
// compare with std::errc where one fits, handles closed with their owner, and
// the security of a file or folder that only the user who makes it may reach.
// Written without the system's headers (a HANDLE is a void*), so that it
// stays a neutral header; for the *_win32.cpp files alone.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>

namespace tolvane::platform::windows {

// UTF-8 to UTF-16 and back; a byte sequence that is no UTF-8 becomes U+FFFD.
std::wstring wide(std::string_view utf8);
std::string narrow(std::wstring_view utf16);

// The error code of a system error number (GetLastError's): in the generic
// category where a std::errc means the same (ERROR_FILE_NOT_FOUND is
// no_such_file_or_directory, ERROR_ALREADY_EXISTS file_exists, ...), so that
// callers written against errno numbers compare as before; else in the
// system category, whose message is the system's own text.
std::error_code error_code_of(unsigned long code);
std::error_code last_error();

// A kernel object handle, closed with its owner. Empty holds none (null or
// INVALID_HANDLE_VALUE).
class Handle {
public:
    Handle() = default;
    explicit Handle(void* handle) : m_handle(handle) {}
    ~Handle() { reset(); }
    Handle(Handle&& other) noexcept : m_handle(std::exchange(other.m_handle, nullptr)) {}
    Handle& operator=(Handle&& other) noexcept {
        if (this != &other) {
            reset();
            m_handle = std::exchange(other.m_handle, nullptr);
        }
        return *this;
    }
    Handle(const Handle&) = delete;
    Handle& operator=(const Handle&) = delete;

    void* get() const { return m_handle; }
    bool valid() const;
    void* release() { return std::exchange(m_handle, nullptr); }
    void reset(void* handle = nullptr);

private:
    void* m_handle = nullptr;
};

enum class PrivateKind { File, Folder };

// The security attributes of a new file or folder that only the current user
// may reach: a protected access list (nothing inherited from the folder
// above) that grants the user full control and nobody else anything; a
// folder passes that entry on to what is made in it. The handle made with
// them is not inherited by children. Throws std::system_error.
class PrivateSecurity {
public:
    explicit PrivateSecurity(PrivateKind kind);
    ~PrivateSecurity();
    PrivateSecurity(const PrivateSecurity&) = delete;
    PrivateSecurity& operator=(const PrivateSecurity&) = delete;

    // A SECURITY_ATTRIBUTES*, for CreateFileW and CreateDirectoryW.
    void* attributes() { return m_attributes.get(); }

private:
    struct Attributes;
    struct AttributesDeleter {
        void operator()(Attributes* attributes) const;
    };
    std::unique_ptr<Attributes, AttributesDeleter> m_attributes;
};

// The current user's security identifier in its text form ("S-1-5-21-...").
// Throws std::system_error.
std::wstring current_user_sid();

}  // namespace tolvane::platform::windows
