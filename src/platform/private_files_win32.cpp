#include "platform/private_files.h"

#include <windows.h>

#include <aclapi.h>
#include <sddl.h>

#include <optional>
#include <random>
#include <string>
#include <system_error>

#include "platform/windows_support.h"

namespace tolvane::platform {

namespace fs = std::filesystem;

namespace {

// How old an unheld temporary file must be to count as abandoned, in the
// file times' 100 ns units.
constexpr ULONGLONG k_abandoned_after = 10ULL * 10'000'000ULL;

[[noreturn]] void fail(const char* what, const fs::path& path, std::error_code error) {
    throw fs::filesystem_error(what, path, error);
}

// Six characters for a name that nothing else in the folder has.
std::string random_suffix() {
    static constexpr char letters[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
    thread_local std::mt19937 generator{std::random_device{}()};
    std::uniform_int_distribution<std::size_t> pick(0, sizeof letters - 2);
    std::string suffix(6, ' ');
    for (char& c : suffix) {
        c = letters[pick(generator)];
    }
    return suffix;
}

ULONGLONG now_as_file_time() {
    FILETIME now{};
    ::GetSystemTimeAsFileTime(&now);
    return (ULONGLONG{now.dwHighDateTime} << 32) | now.dwLowDateTime;
}

// Renames the open file `file` to `target`, replacing what is there only
// when `replace` says so. By the handle, so that the file keeps its lock and
// nobody can take it between a close and the rename.
bool rename_open_file(HANDLE file, const fs::path& target, bool replace, std::error_code& error) {
    const std::wstring name = fs::absolute(target).wstring();
    const std::size_t size = sizeof(FILE_RENAME_INFO) + name.size() * sizeof(wchar_t);
    std::vector<unsigned char> buffer(size, 0);
    auto* info = reinterpret_cast<FILE_RENAME_INFO*>(buffer.data());
    info->ReplaceIfExists = replace ? TRUE : FALSE;
    info->RootDirectory = nullptr;
    info->FileNameLength = static_cast<DWORD>(name.size() * sizeof(wchar_t));
    std::copy(name.begin(), name.end(), info->FileName);
    if (!::SetFileInformationByHandle(file, FileRenameInfo, info, static_cast<DWORD>(size))) {
        error = windows::last_error();
        return false;
    }
    return true;
}

}  // namespace

struct ReplacementFile::Handle {
    windows::Handle file;
};

ReplacementFile::ReplacementFile(const fs::path& target, TemporaryName name)
    : m_target(target), m_handle(std::make_unique<Handle>()) {
    fs::path folder = target.parent_path();
    if (folder.empty()) {
        folder = ".";
    }
    const std::string file = target.filename().string();
    windows::PrivateSecurity security(windows::PrivateKind::File);
    for (int attempt = 0; attempt < 100; ++attempt) {
        const fs::path candidate = name == TemporaryName::Hidden ? folder / ("." + file + "." + random_suffix())
                                                                 : folder / (file + "." + random_suffix() + ".tmp");
        // Others may read it and rename or remove it only by its name's
        // owner's leave: the share mode lets nobody else write it, and a
        // clean-up that asks for it alone finds it held.
        HANDLE made = ::CreateFileW(
            candidate.c_str(), GENERIC_READ | GENERIC_WRITE | DELETE, FILE_SHARE_READ | FILE_SHARE_DELETE,
            static_cast<SECURITY_ATTRIBUTES*>(security.attributes()), CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
        if (made != INVALID_HANDLE_VALUE) {
            m_handle->file.reset(made);
            m_path = candidate;
            return;
        }
        const auto error = windows::last_error();
        if (error != std::errc::file_exists) {
            fail("cannot create a temporary file", target, error);
        }
    }
    fail("cannot create a temporary file", target, std::make_error_code(std::errc::file_exists));
}

ReplacementFile::~ReplacementFile() {
    m_handle->file.reset();
    if (!m_placed) {
        ::DeleteFileW(m_path.c_str());
    }
}

std::error_code ReplacementFile::append(std::span<const std::uint8_t> bytes) {
    std::size_t written = 0;
    while (written < bytes.size()) {
        const DWORD piece = static_cast<DWORD>(std::min<std::size_t>(bytes.size() - written, 1u << 30));
        DWORD n = 0;
        if (!::WriteFile(m_handle->file.get(), bytes.data() + written, piece, &n, nullptr)) {
            return windows::last_error();
        }
        written += n;
    }
    return {};
}

void ReplacementFile::flush() {
    if (!::FlushFileBuffers(m_handle->file.get())) {
        fail("cannot flush file", m_path, windows::last_error());
    }
}

void ReplacementFile::replace_target() {
    flush();
    std::error_code error;
    if (!rename_open_file(m_handle->file.get(), m_target, true, error)) {
        fail("cannot replace file", m_target, error);
    }
    m_placed = true;
}

bool ReplacementFile::create_target() {
    flush();
    // A rename that may not replace: of two processes making the same file,
    // exactly one wins. The temporary goes either way.
    std::error_code error;
    if (!rename_open_file(m_handle->file.get(), m_target, false, error)) {
        if (error == std::errc::file_exists) {
            return false;
        }
        fail("cannot create file", m_target, error);
    }
    m_placed = true;
    return true;
}

bool make_private_folder(const fs::path& path, std::error_code& error) {
    error.clear();
    try {
        windows::PrivateSecurity security(windows::PrivateKind::Folder);
        if (!::CreateDirectoryW(path.c_str(), static_cast<SECURITY_ATTRIBUTES*>(security.attributes()))) {
            error = windows::last_error();
            return false;
        }
    } catch (const std::system_error& failure) {
        error = failure.code();
        return false;
    }
    return true;
}

void remove_abandoned_temporaries(const fs::path& path) {
    const fs::path folder = path.parent_path().empty() ? fs::path(".") : path.parent_path();
    const std::string prefix = "." + path.filename().string() + ".";
    std::error_code error;
    for (fs::directory_iterator entry(folder, error), end; !error && entry != end; entry.increment(error)) {
        const std::string name = entry->path().filename().string();
        // The names of TemporaryName::Hidden: the prefix and six characters.
        if (name.size() != prefix.size() + 6 || name.compare(0, prefix.size(), prefix) != 0) {
            continue;
        }
        // Asking for the file alone (no sharing) fails while its writer holds
        // it open. A reparse point is opened as itself, never followed.
        windows::Handle file(::CreateFileW(entry->path().c_str(), GENERIC_READ | DELETE, 0, nullptr, OPEN_EXISTING,
                                           FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
        if (!file.valid()) {
            continue;
        }
        BY_HANDLE_FILE_INFORMATION info{};
        if (!::GetFileInformationByHandle(file.get(), &info) ||
            (info.dwFileAttributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT)) != 0) {
            continue;
        }
        const ULONGLONG written =
            (ULONGLONG{info.ftLastWriteTime.dwHighDateTime} << 32) | info.ftLastWriteTime.dwLowDateTime;
        if (now_as_file_time() - written < k_abandoned_after) {
            continue;
        }
        FILE_DISPOSITION_INFO dispose{TRUE};
        ::SetFileInformationByHandle(file.get(), FileDispositionInfo, &dispose, sizeof dispose);
    }
}

bool read_file_in_pieces(const fs::path& path, const std::function<void(std::span<const std::uint8_t>)>& consume) {
    // A folder cannot be opened without FILE_FLAG_BACKUP_SEMANTICS, so it
    // fails here as it does on Linux.
    windows::Handle file(::CreateFileW(path.c_str(), GENERIC_READ,
                                       FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                                       FILE_FLAG_SEQUENTIAL_SCAN, nullptr));
    if (!file.valid()) {
        return false;
    }
    std::vector<std::uint8_t> buffer(256 * 1024);
    for (;;) {
        DWORD n = 0;
        if (!::ReadFile(file.get(), buffer.data(), static_cast<DWORD>(buffer.size()), &n, nullptr)) {
            return false;
        }
        if (n == 0) {
            return true;
        }
        consume(std::span<const std::uint8_t>(buffer.data(), n));
    }
}

fs::path make_unique_private_folder(const fs::path& parent, std::string_view prefix) {
    for (int attempt = 0; attempt < 100; ++attempt) {
        const fs::path candidate = parent / (std::string(prefix) + random_suffix());
        std::error_code error;
        if (make_private_folder(candidate, error)) {
            return candidate;
        }
        if (error != std::errc::file_exists) {
            fail("cannot make a folder", candidate, error);
        }
    }
    fail("cannot make a folder", parent, std::make_error_code(std::errc::file_exists));
}

bool is_own_folder(const fs::path& path) {
    const DWORD attributes = ::GetFileAttributesW(path.c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES || (attributes & FILE_ATTRIBUTE_DIRECTORY) == 0 ||
        (attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0) {
        return false;
    }
    PSID owner = nullptr;
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    if (::GetNamedSecurityInfoW(path.c_str(), SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION, &owner, nullptr, nullptr,
                                nullptr, &descriptor) != ERROR_SUCCESS) {
        return false;
    }
    bool own = false;
    wchar_t* text = nullptr;
    if (owner != nullptr && ::ConvertSidToStringSidW(owner, &text)) {
        try {
            own = text == windows::current_user_sid();
        } catch (const std::system_error&) {
            own = false;
        }
        ::LocalFree(text);
    }
    ::LocalFree(descriptor);
    return own;
}

void make_empty_private_file(const fs::path& path) {
    try {
        windows::PrivateSecurity security(windows::PrivateKind::File);
        windows::Handle file(::CreateFileW(path.c_str(), GENERIC_WRITE, 0,
                                           static_cast<SECURITY_ATTRIBUTES*>(security.attributes()), CREATE_NEW,
                                           FILE_ATTRIBUTE_NORMAL, nullptr));
    } catch (const std::system_error&) {
        // Best effort, as the header says: the library makes the file then.
    }
}

void restrict_tree_to_owner(const fs::path& folder) {
    // Each entry gets the protected owner-only access list that a private
    // file or folder is made with; a reparse point (a link) is left alone,
    // since changing it would change its target, and never followed. Best
    // effort: what cannot be read or changed stays as it is.
    std::optional<windows::PrivateSecurity> for_files;
    std::optional<windows::PrivateSecurity> for_folders;
    try {
        for_files.emplace(windows::PrivateKind::File);
        for_folders.emplace(windows::PrivateKind::Folder);
    } catch (const std::system_error&) {
        return;
    }
    // False for a link or an entry that cannot be read, which are not followed.
    const auto restrict = [&](const fs::path& path) {
        const DWORD attributes = ::GetFileAttributesW(path.c_str());
        if (attributes == INVALID_FILE_ATTRIBUTES || (attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0) {
            return false;
        }
        auto& security = (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0 ? *for_folders : *for_files;
        ::SetFileSecurityW(path.c_str(), DACL_SECURITY_INFORMATION | PROTECTED_DACL_SECURITY_INFORMATION,
                           static_cast<SECURITY_ATTRIBUTES*>(security.attributes())->lpSecurityDescriptor);
        return true;
    };
    if (!restrict(folder)) {
        return;
    }
    std::error_code error;
    for (fs::recursive_directory_iterator entry(folder, fs::directory_options::skip_permission_denied, error), end;
         !error && entry != end; entry.increment(error)) {
        if (!restrict(entry->path())) {
            entry.disable_recursion_pending();
        }
    }
}

std::error_code clear_read_only(const fs::path& path) {
    const DWORD attributes = ::GetFileAttributesW(path.c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES) {
        return windows::last_error();
    }
    // A link or junction is left alone, as on Linux.
    if ((attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0 || (attributes & FILE_ATTRIBUTE_READONLY) == 0) {
        return {};
    }
    if (!::SetFileAttributesW(path.c_str(), attributes & ~DWORD{FILE_ATTRIBUTE_READONLY})) {
        return windows::last_error();
    }
    return {};
}

}  // namespace tolvane::platform
