#include "platform/program_search.h"

#include <windows.h>

#include <algorithm>
#include <cwctype>
#include <system_error>

#include "platform/windows_support.h"

namespace tolvane::platform {

namespace {

// What CreateProcessW runs by itself, without a shell.
bool has_program_extension(const std::filesystem::path& path) {
    std::wstring extension = path.extension().wstring();
    std::transform(extension.begin(), extension.end(), extension.begin(),
                   [](wchar_t c) { return static_cast<wchar_t>(std::towlower(c)); });
    return extension == L".exe" || extension == L".com";
}

}  // namespace

std::string process_search_path() {
    const DWORD size = ::GetEnvironmentVariableW(L"PATH", nullptr, 0);
    if (size == 0) {
        // Without PATH the system's own folder, where Windows' programs are.
        wchar_t system[MAX_PATH] = {};
        const UINT length = ::GetSystemDirectoryW(system, MAX_PATH);
        return length > 0 && length < MAX_PATH ? windows::narrow(std::wstring_view(system, length)) : std::string();
    }
    std::wstring path(size, L'\0');
    const DWORD length = ::GetEnvironmentVariableW(L"PATH", path.data(), size);
    path.resize(length < size ? length : 0);
    return windows::narrow(path);
}

std::vector<std::filesystem::path> program_candidates(const std::filesystem::path& program,
                                                      std::string_view search_path) {
    if (program.has_parent_path() || program.has_root_name()) {
        return {program};
    }
    // A bare name without an extension is looked for as "<name>.exe", as a
    // Windows shell would find the program: "chromedriver" is chromedriver.exe.
    std::filesystem::path name = program;
    if (!program.has_extension()) {
        name += ".exe";
    }
    std::vector<std::filesystem::path> candidates;
    std::string_view rest = search_path;
    while (!rest.empty()) {
        const auto separator = rest.find(';');
        std::string_view folder = rest.substr(0, separator);
        // An entry may be quoted when it holds a ";".
        if (folder.size() >= 2 && folder.front() == '"' && folder.back() == '"') {
            folder = folder.substr(1, folder.size() - 2);
        }
        if (!folder.empty()) {
            candidates.push_back(std::filesystem::path(folder) / name);
        }
        rest = separator == std::string_view::npos ? std::string_view() : rest.substr(separator + 1);
    }
    return candidates;
}

bool is_executable_file(const std::filesystem::path& path) {
    std::error_code error;
    return std::filesystem::is_regular_file(path, error) && has_program_extension(path);
}

}  // namespace tolvane::platform
