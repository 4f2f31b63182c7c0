/*
 * Converts text between UTF-8 and UTF-16, turns system error numbers into std::error_code, closes
 * handles with their owner and builds the security attributes for one user's files. The later
 * pieces build on the earlier ones: PrivateSecurity puts the text from current_user_sid into an
 * access list, current_user_sid keeps its token in a Handle, and both report failures through
 * last_error. What Windows allocates for them is given back with LocalFree.
 */
#include "platform/windows_support.h"

#include <windows.h>

#include <sddl.h>

#include <vector>

namespace tolvane::platform::windows {

std::wstring wide(std::string_view utf8) {
    // The system call rejects a length of zero, so empty text is answered here.
    if (utf8.empty()) {
        return {};
    }
    // The first call only measures, the second fills. The length is passed because a view need not
    // end in a null, so no terminator is counted: the two bytes of "é" give a size of 1.
    const int size = ::MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), nullptr, 0);
    std::wstring text(static_cast<std::size_t>(size), L'\0');
    ::MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), text.data(), size);
    return text;
}

std::string narrow(std::wstring_view utf16) {
    if (utf16.empty()) {
        return {};
    }
    // Measured in bytes this time: the single UTF-16 unit of "€" gives a size of 3.
    const int size =
        ::WideCharToMultiByte(CP_UTF8, 0, utf16.data(), static_cast<int>(utf16.size()), nullptr, 0, nullptr, nullptr);
    std::string text(static_cast<std::size_t>(size), '\0');
    ::WideCharToMultiByte(CP_UTF8, 0, utf16.data(), static_cast<int>(utf16.size()), text.data(), size, nullptr,
                          nullptr);
    return text;
}

std::error_code error_code_of(unsigned long code) {
    switch (code) {
        case ERROR_FILE_NOT_FOUND:
        case ERROR_PATH_NOT_FOUND:
        case ERROR_INVALID_DRIVE:
        case ERROR_BAD_NETPATH:
            return std::make_error_code(std::errc::no_such_file_or_directory);
        case ERROR_ALREADY_EXISTS:
        case ERROR_FILE_EXISTS:
            return std::make_error_code(std::errc::file_exists);
        case ERROR_ACCESS_DENIED:
        // A file held open by another process thus looks the same to callers as one they have no
        // right to.
        case ERROR_SHARING_VIOLATION:
            return std::make_error_code(std::errc::permission_denied);
        case ERROR_DIRECTORY:
            return std::make_error_code(std::errc::not_a_directory);
        case ERROR_DIR_NOT_EMPTY:
            return std::make_error_code(std::errc::directory_not_empty);
        case ERROR_BAD_EXE_FORMAT:
        case ERROR_EXE_MACHINE_TYPE_MISMATCH:
            return std::make_error_code(std::errc::executable_format_error);
        case ERROR_INVALID_PARAMETER:
        case ERROR_INVALID_NAME:
            return std::make_error_code(std::errc::invalid_argument);
        case ERROR_NOT_ENOUGH_MEMORY:
        case ERROR_OUTOFMEMORY:
            return std::make_error_code(std::errc::not_enough_memory);
        case ERROR_DISK_FULL:
        case ERROR_HANDLE_DISK_FULL:
            return std::make_error_code(std::errc::no_space_on_device);
        case ERROR_INVALID_HANDLE:
            return std::make_error_code(std::errc::bad_file_descriptor);
        case ERROR_OPERATION_ABORTED:
        case ERROR_CANCELLED:
            return std::make_error_code(std::errc::operation_canceled);
        default:
            // Zero, the number for success, also ends here and gives a code that tests false.
            return {static_cast<int>(code), std::system_category()};
    }
}

std::error_code last_error() {
    // The number belongs to the calling thread and later system calls may overwrite it, so call
    // this straight after the failure.
    return error_code_of(::GetLastError());
}

bool Handle::valid() const {
    // Both values must be tested: CreateFileW reports failure with INVALID_HANDLE_VALUE,
    // OpenProcessToken leaves the null it was given.
    return m_handle != nullptr && m_handle != INVALID_HANDLE_VALUE;
}

void Handle::reset(void* handle) {
    if (valid()) {
        ::CloseHandle(m_handle);
    }
    m_handle = handle;
}

std::wstring current_user_sid() {
    HANDLE raw_token = nullptr;
    if (!::OpenProcessToken(::GetCurrentProcess(), TOKEN_QUERY, &raw_token)) {
        throw std::system_error(last_error(), "cannot read the user's token");
    }
    // Owned from here on, so the token is closed on the throwing paths below too.
    const Handle token(raw_token);
    // The size varies with the identifier, so a first call without a buffer asks for it; that call
    // is expected to fail and only its size counts.
    DWORD size = 0;
    ::GetTokenInformation(token.get(), TokenUser, nullptr, 0, &size);
    std::vector<unsigned char> buffer(size);
    if (size == 0 || !::GetTokenInformation(token.get(), TokenUser, buffer.data(), size, &size)) {
        throw std::system_error(last_error(), "cannot read the user's token");
    }
    // The Sid pointer leads into the same buffer, which must therefore live until the conversion
    // is done.
    const auto* user = reinterpret_cast<const TOKEN_USER*>(buffer.data());
    wchar_t* text = nullptr;
    if (!::ConvertSidToStringSidW(user->User.Sid, &text)) {
        throw std::system_error(last_error(), "cannot read the user's security identifier");
    }
    // Copied so that the system's own allocation can be freed before returning.
    std::wstring sid(text);
    ::LocalFree(text);
    return sid;
}

struct PrivateSecurity::Attributes {
    SECURITY_ATTRIBUTES attributes{};
};

void PrivateSecurity::AttributesDeleter::operator()(Attributes* attributes) const {
    // Null when the constructor threw before it had a descriptor; then just the structure is
    // deleted.
    if (attributes->attributes.lpSecurityDescriptor != nullptr) {
        ::LocalFree(attributes->attributes.lpSecurityDescriptor);
    }
    delete attributes;
}

PrivateSecurity::PrivateSecurity(PrivateKind kind) : m_attributes(new Attributes) {
    // "P": protected, so no entry of the folder above is inherited; one entry
    // granting the user all file rights ("FA"), which a folder hands on to
    // its files ("OI") and folders ("CI").
    const std::wstring inheritance = kind == PrivateKind::Folder ? L"OICI" : L"";
    // For a folder this gives "D:P(A;OICI;FA;;;S-1-5-21-...)", for a file
    // "D:P(A;;FA;;;S-1-5-21-...)", the flags field left empty.
    const std::wstring descriptor = L"D:P(A;" + inheritance + L";FA;;;" + current_user_sid() + L")";
    PSECURITY_DESCRIPTOR made = nullptr;
    if (!::ConvertStringSecurityDescriptorToSecurityDescriptorW(descriptor.c_str(), SDDL_REVISION_1, &made, nullptr)) {
        throw std::system_error(last_error(), "cannot make an owner-only access list");
    }
    m_attributes->attributes.nLength = sizeof(SECURITY_ATTRIBUTES);
    // Ownership passes to m_attributes, whose deleter frees the descriptor.
    m_attributes->attributes.lpSecurityDescriptor = made;
    m_attributes->attributes.bInheritHandle = FALSE;
}

// The pointer from attributes() and the descriptor behind it end here, so the object must outlive
// the call that creates the file or folder.
PrivateSecurity::~PrivateSecurity() = default;

}  // namespace tolvane::platform::windows
