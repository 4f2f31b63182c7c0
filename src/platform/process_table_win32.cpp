#include "platform/process_table.h"

#include <windows.h>

#include <shellapi.h>
#include <tlhelp32.h>
#include <winternl.h>

#include <system_error>

#include "platform/process_spawn.h"
#include "platform/windows_support.h"

namespace tolvane::platform {

namespace {

// The start of RTL_USER_PROCESS_PARAMETERS up to the fields read here, as
// Windows lays it out for a 64-bit process (winternl.h leaves them opaque).
// A process's working folder and command line are kept there, in its own
// memory, and nowhere else.
struct ProcessParameters {
    BYTE reserved[16];
    PVOID console_and_standard_handles[5];  // the console handle, its flags, the three streams
    UNICODE_STRING current_directory;       // CURDIR.DosPath
    HANDLE current_directory_handle;
    UNICODE_STRING dll_path;
    UNICODE_STRING image_path;
    UNICODE_STRING command_line;
};

using QueryInformationProcess = NTSTATUS(NTAPI*)(HANDLE, PROCESSINFOCLASS, PVOID, ULONG, PULONG);

QueryInformationProcess query_information_process() {
    static const auto function = reinterpret_cast<QueryInformationProcess>(
        reinterpret_cast<void*>(::GetProcAddress(::GetModuleHandleW(L"ntdll.dll"), "NtQueryInformationProcess")));
    return function;
}

std::wstring read_remote_string(HANDLE process, const UNICODE_STRING& text) {
    if (text.Buffer == nullptr || text.Length == 0) {
        return {};
    }
    std::wstring value(text.Length / sizeof(wchar_t), L'\0');
    SIZE_T read = 0;
    if (!::ReadProcessMemory(process, text.Buffer, value.data(), text.Length, &read) || read != text.Length) {
        return {};
    }
    return value;
}

// The process's parameters block, read from its memory; false when the
// process cannot be read (another user's, a protected one, one of another
// word size, one that is ending).
bool read_parameters(HANDLE process, ProcessParameters& parameters) {
    const auto query = query_information_process();
    PROCESS_BASIC_INFORMATION basic{};
    if (query == nullptr || query(process, ProcessBasicInformation, &basic, sizeof basic, nullptr) < 0 ||
        basic.PebBaseAddress == nullptr) {
        return false;
    }
    PEB peb{};
    SIZE_T read = 0;
    if (!::ReadProcessMemory(process, basic.PebBaseAddress, &peb, sizeof peb, &read) || read != sizeof peb ||
        peb.ProcessParameters == nullptr) {
        return false;
    }
    return ::ReadProcessMemory(process, peb.ProcessParameters, &parameters, sizeof parameters, &read) &&
           read == sizeof parameters;
}

void read_details(ProcessInfo& info) {
    const windows::Handle process(
        ::OpenProcess(PROCESS_QUERY_INFORMATION | PROCESS_VM_READ, FALSE, static_cast<DWORD>(info.pid)));
    if (!process.valid()) {
        // Enough rights for the image's path alone, which a process of
        // another user's may still grant.
        const windows::Handle limited(
            ::OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, static_cast<DWORD>(info.pid)));
        if (limited.valid()) {
            wchar_t path[32768];
            DWORD size = static_cast<DWORD>(std::size(path));
            if (::QueryFullProcessImageNameW(limited.get(), 0, path, &size)) {
                info.executable = std::filesystem::path(std::wstring(path, size));
            }
        }
        return;
    }
    wchar_t path[32768];
    DWORD size = static_cast<DWORD>(std::size(path));
    if (::QueryFullProcessImageNameW(process.get(), 0, path, &size)) {
        info.executable = std::filesystem::path(std::wstring(path, size));
    }
    DWORD code = 0;
    info.exited = ::GetExitCodeProcess(process.get(), &code) && code != STILL_ACTIVE;
    ProcessParameters parameters{};
    if (!info.exited && read_parameters(process.get(), parameters)) {
        std::wstring folder = read_remote_string(process.get(), parameters.current_directory);
        // Kept with its trailing backslash ("C:\work\"), which a path compares unequal with.
        if (folder.size() > 3 && folder.back() == L'\\') {
            folder.pop_back();
        }
        info.working_directory = std::filesystem::path(folder);
    }
}

}  // namespace

std::vector<ProcessInfo> SystemProcessTable::list() const {
    const windows::Handle snapshot(::CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0));
    if (!snapshot.valid()) {
        throw std::system_error(windows::last_error(), "cannot read the process list");
    }
    std::vector<ProcessInfo> processes;
    PROCESSENTRY32W entry{};
    entry.dwSize = sizeof entry;
    for (BOOL more = ::Process32FirstW(snapshot.get(), &entry); more; more = ::Process32NextW(snapshot.get(), &entry)) {
        // Id 0 is the system's idle process, no process at all.
        if (entry.th32ProcessID == 0) {
            continue;
        }
        ProcessInfo info;
        info.pid = entry.th32ProcessID;
        info.parent = entry.th32ParentProcessID;
        info.name = windows::narrow(entry.szExeFile);
        read_details(info);
        if (!info.executable.empty()) {
            info.name = info.executable.filename().string();
        }
        processes.push_back(std::move(info));
    }
    return processes;
}

void SystemProcessTable::kill(ProcessId pid) {
    if (pid <= 0) {
        throw std::system_error(std::make_error_code(std::errc::invalid_argument),
                                "refusing to kill process id " + std::to_string(pid));
    }
    const windows::Handle process(::OpenProcess(PROCESS_TERMINATE, FALSE, static_cast<DWORD>(pid)));
    if (!process.valid()) {
        const DWORD error = ::GetLastError();
        // OpenProcess tells a missing process by an invalid parameter.
        throw std::system_error(error == ERROR_INVALID_PARAMETER ? std::make_error_code(std::errc::no_such_process)
                                                                 : windows::error_code_of(error),
                                "cannot kill process " + std::to_string(pid));
    }
    if (!::TerminateProcess(process.get(), 1)) {
        throw std::system_error(windows::last_error(), "cannot kill process " + std::to_string(pid));
    }
}

ProcessId SystemProcessTable::own_pid() const {
    return ::GetCurrentProcessId();
}

void SystemProcessTable::stop_new_children() {
    stop_spawning();
}

std::vector<std::string> SystemProcessTable::command_line(ProcessId pid) const {
    const windows::Handle process(
        ::OpenProcess(PROCESS_QUERY_INFORMATION | PROCESS_VM_READ, FALSE, static_cast<DWORD>(pid)));
    ProcessParameters parameters{};
    if (!process.valid() || !read_parameters(process.get(), parameters)) {
        return {};
    }
    const std::wstring line = read_remote_string(process.get(), parameters.command_line);
    if (line.empty()) {
        return {};
    }
    // Split by the rules the C runtime reads its arguments with.
    int count = 0;
    wchar_t** split = ::CommandLineToArgvW(line.c_str(), &count);
    if (split == nullptr) {
        return {};
    }
    std::vector<std::string> arguments;
    for (int i = 0; i < count; ++i) {
        arguments.push_back(windows::narrow(split[i]));
    }
    ::LocalFree(split);
    return arguments;
}

bool process_exists(ProcessId pid) {
    if (pid <= 0) {
        return false;
    }
    const windows::Handle process(::OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, static_cast<DWORD>(pid)));
    // Another user's process refuses the handle, and exists all the same.
    return process.valid() || ::GetLastError() == ERROR_ACCESS_DENIED;
}

void exit_immediately(int status) {
    // TerminateProcess rather than ExitProcess, which would run the DLLs'
    // detach routines first.
    ::TerminateProcess(::GetCurrentProcess(), static_cast<UINT>(status));
    // Not reached: the call above does not return for the own process.
    ::ExitProcess(static_cast<UINT>(status));
}

}  // namespace tolvane::platform
