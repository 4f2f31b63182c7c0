#include "platform/process_spawn.h"

#include <windows.h>
// windows.h names a function SearchPath, which would hide SpawnOptions' enumeration.
#undef SearchPath

#include <algorithm>
#include <chrono>
#include <cwctype>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>

#include "platform/program_search.h"
#include "platform/windows_support.h"

namespace tolvane::platform {

namespace {

std::mutex& spawning_mutex() {
    static std::mutex mutex;
    return mutex;
}

// Guarded by spawning_mutex().
bool& spawning_stopped() {
    static bool stopped = false;
    return stopped;
}

// The jobs of children whose ChildProcess went before their group was
// ended. Their handles stay open for the rest of the program's life, so that
// the program's end, however it comes, still ends each group: the system
// closes them then, and a job made to kill on close ends what it holds.
std::mutex& kept_jobs_mutex() {
    static std::mutex mutex;
    return mutex;
}
std::vector<windows::Handle>& kept_jobs() {
    static std::vector<windows::Handle> jobs;
    return jobs;
}

// One argument as the C runtime's parser (CommandLineToArgvW's rules) reads
// it back: quoted when it is empty or holds white space or a quote; inside
// quotes, a run of backslashes is doubled before a quote, which is escaped,
// and before the closing quote.
void append_quoted(std::wstring& line, const std::wstring& argument) {
    if (!argument.empty() && argument.find_first_of(L" \t\n\v\"") == std::wstring::npos) {
        line += argument;
        return;
    }
    line += L'"';
    std::size_t backslashes = 0;
    for (const wchar_t c : argument) {
        if (c == L'\\') {
            ++backslashes;
            continue;
        }
        if (c == L'"') {
            line.append(backslashes * 2 + 1, L'\\');
        } else {
            line.append(backslashes, L'\\');
        }
        backslashes = 0;
        line += c;
    }
    line.append(backslashes * 2, L'\\');
    line += L'"';
}

std::wstring lower(std::wstring text) {
    std::transform(text.begin(), text.end(), text.begin(),
                   [](wchar_t c) { return static_cast<wchar_t>(std::towlower(c)); });
    return text;
}

// An inheritable handle for one of the child's standard streams.
windows::Handle inheritable_copy(HANDLE handle) {
    HANDLE copy = nullptr;
    if (handle == nullptr || handle == INVALID_HANDLE_VALUE ||
        !::DuplicateHandle(::GetCurrentProcess(), handle, ::GetCurrentProcess(), &copy, 0, TRUE,
                           DUPLICATE_SAME_ACCESS)) {
        return {};
    }
    return windows::Handle(copy);
}

windows::Handle open_null(DWORD access) {
    SECURITY_ATTRIBUTES inherited{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
    windows::Handle null(
        ::CreateFileW(L"NUL", access, FILE_SHARE_READ | FILE_SHARE_WRITE, &inherited, OPEN_EXISTING, 0, nullptr));
    if (!null.valid()) {
        throw std::system_error(windows::last_error(), "cannot open NUL for a child process");
    }
    return null;
}

// The child's three standard streams, each an inheritable handle of ours.
struct Streams {
    windows::Handle input;
    windows::Handle output;
    windows::Handle error;
};

Streams child_streams(const SpawnOptions& options, HANDLE output) {
    Streams streams;
    if (options.streams == StandardStreams::Inherited) {
        streams.input = inheritable_copy(::GetStdHandle(STD_INPUT_HANDLE));
    } else {
        streams.input = open_null(GENERIC_READ);
    }
    switch (options.streams) {
        case StandardStreams::Inherited:
        case StandardStreams::NullInput:
            streams.output = inheritable_copy(::GetStdHandle(STD_OUTPUT_HANDLE));
            streams.error = inheritable_copy(::GetStdHandle(STD_ERROR_HANDLE));
            break;
        case StandardStreams::Null:
            streams.output = open_null(GENERIC_WRITE);
            streams.error = open_null(GENERIC_WRITE);
            break;
        case StandardStreams::LogFile: {
            windows::PrivateSecurity security(windows::PrivateKind::File);
            auto* attributes = static_cast<SECURITY_ATTRIBUTES*>(security.attributes());
            attributes->bInheritHandle = TRUE;
            // Emptied first, as the Linux form's O_TRUNC does.
            windows::Handle log(::CreateFileW(options.log_file.c_str(), FILE_APPEND_DATA | SYNCHRONIZE,
                                              FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, attributes,
                                              CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr));
            if (!log.valid()) {
                throw std::system_error(windows::last_error(), "cannot open the log file " + options.log_file.string());
            }
            streams.error = inheritable_copy(log.get());
            streams.output = std::move(log);
            break;
        }
    }
    if (output != nullptr) {
        streams.output = inheritable_copy(output);
    }
    return streams;
}

struct Started {
    windows::Handle process;
    windows::Handle job;
    DWORD id = 0;
};

// spawn_process, with the child's standard output on `output` when that is
// a handle.
Started spawn(const std::filesystem::path& program, const std::vector<std::string>& arguments,
              const SpawnOptions& options, HANDLE output) {
    std::filesystem::path executable = program;
    if (options.search_path == SearchPath::Yes && !program.has_parent_path()) {
        const auto found = find_program(program);
        if (!found) {
            throw std::system_error(std::make_error_code(std::errc::no_such_file_or_directory),
                                    "cannot start " + program.string());
        }
        executable = std::filesystem::absolute(*found);
    } else if (executable.is_relative() && !options.working_folder.empty()) {
        // Relative to the child's working folder, as on Linux; CreateProcessW
        // would take it relative to ours.
        executable = options.working_folder / executable;
    }
    // A batch file runs through cmd.exe, which reads the whole command line
    // again by rules of its own ("&", "|", "%"): no argument would be only
    // characters any more, so none is started.
    const std::wstring extension = lower(executable.extension().wstring());
    if (extension == L".bat" || extension == L".cmd") {
        throw std::system_error(std::make_error_code(std::errc::executable_format_error),
                                "cannot start " + program.string() + ": a batch file is not started");
    }

    std::wstring line;
    append_quoted(line, program.wstring());
    for (const auto& argument : arguments) {
        line += L' ';
        append_quoted(line, windows::wide(argument));
    }

    Streams streams = child_streams(options, output);
    // The child inherits these three handles and nothing else, whatever
    // else of ours is inheritable: a child holding a copy of one of our
    // sockets would keep its connection open after we are gone.
    std::vector<HANDLE> inherited;
    for (HANDLE handle : {streams.input.get(), streams.output.get(), streams.error.get()}) {
        if (handle != nullptr && std::find(inherited.begin(), inherited.end(), handle) == inherited.end()) {
            inherited.push_back(handle);
        }
    }
    SIZE_T size = 0;
    ::InitializeProcThreadAttributeList(nullptr, 1, 0, &size);
    std::vector<unsigned char> list_storage(size);
    auto* list = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(list_storage.data());
    if (!::InitializeProcThreadAttributeList(list, 1, 0, &size)) {
        throw std::system_error(windows::last_error(), "preparing a child process");
    }
    struct ListDeleter {
        LPPROC_THREAD_ATTRIBUTE_LIST list;
        ~ListDeleter() { ::DeleteProcThreadAttributeList(list); }
    } list_deleter{list};
    if (!inherited.empty() && !::UpdateProcThreadAttribute(list, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, inherited.data(),
                                                           inherited.size() * sizeof(HANDLE), nullptr, nullptr)) {
        throw std::system_error(windows::last_error(), "preparing a child process");
    }

    STARTUPINFOEXW startup{};
    startup.StartupInfo.cb = sizeof startup;
    startup.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
    startup.StartupInfo.hStdInput = streams.input.get();
    startup.StartupInfo.hStdOutput = streams.output.get();
    startup.StartupInfo.hStdError = streams.error.get();
    startup.lpAttributeList = list;

    Started started;
    if (options.group == ProcessGroup::New) {
        // The group is a job that ends everything in it when its last handle
        // closes: the program's end, a crash included, leaves none of the
        // group running. What the child starts joins the job by itself.
        started.job.reset(::CreateJobObjectW(nullptr, nullptr));
        if (!started.job.valid()) {
            throw std::system_error(windows::last_error(), "cannot make a job for " + program.string());
        }
        JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits{};
        limits.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE;
        if (!::SetInformationJobObject(started.job.get(), JobObjectExtendedLimitInformation, &limits, sizeof limits)) {
            throw std::system_error(windows::last_error(), "cannot make a job for " + program.string());
        }
    }

    const std::wstring folder = options.working_folder.empty() ? std::wstring() : options.working_folder.wstring();
    // Suspended until it is in its job, so that nothing it starts escapes.
    const DWORD flags = EXTENDED_STARTUPINFO_PRESENT | CREATE_UNICODE_ENVIRONMENT | CREATE_NO_WINDOW |
                        (started.job.valid() ? CREATE_SUSPENDED : 0);
    PROCESS_INFORMATION info{};
    std::lock_guard lock(spawning_mutex());
    if (spawning_stopped()) {
        throw std::system_error(std::make_error_code(std::errc::operation_canceled),
                                "cannot start " + program.string() + ": the program is ending");
    }
    if (!::CreateProcessW(executable.c_str(), line.data(), nullptr, nullptr, inherited.empty() ? FALSE : TRUE, flags,
                          nullptr, folder.empty() ? nullptr : folder.c_str(), &startup.StartupInfo, &info)) {
        throw std::system_error(windows::last_error(), "cannot start " + program.string());
    }
    started.process.reset(info.hProcess);
    const windows::Handle thread(info.hThread);
    started.id = info.dwProcessId;
    if (started.job.valid()) {
        if (!::AssignProcessToJobObject(started.job.get(), info.hProcess)) {
            const auto error = windows::last_error();
            ::TerminateProcess(info.hProcess, 1);
            throw std::system_error(error, "cannot put " + program.string() + " in its job");
        }
        ::ResumeThread(info.hThread);
    }
    return started;
}

// The top-level windows of the processes `ids`.
std::vector<HWND> windows_of(const std::vector<DWORD>& ids) {
    struct Search {
        const std::vector<DWORD>* ids;
        std::vector<HWND> found;
    } search{&ids, {}};
    ::EnumWindows(
        [](HWND window, LPARAM parameter) -> BOOL {
            auto* s = reinterpret_cast<Search*>(parameter);
            DWORD owner = 0;
            ::GetWindowThreadProcessId(window, &owner);
            if (std::find(s->ids->begin(), s->ids->end(), owner) != s->ids->end()) {
                s->found.push_back(window);
            }
            return TRUE;
        },
        reinterpret_cast<LPARAM>(&search));
    return search.found;
}

// The processes in `job` now.
std::vector<DWORD> job_processes(HANDLE job) {
    std::vector<unsigned char> buffer(sizeof(JOBOBJECT_BASIC_PROCESS_ID_LIST) + 1024 * sizeof(ULONG_PTR));
    auto* list = reinterpret_cast<JOBOBJECT_BASIC_PROCESS_ID_LIST*>(buffer.data());
    std::vector<DWORD> ids;
    if (::QueryInformationJobObject(job, JobObjectBasicProcessIdList, list, static_cast<DWORD>(buffer.size()),
                                    nullptr)) {
        for (DWORD i = 0; i < list->NumberOfProcessIdsInList; ++i) {
            ids.push_back(static_cast<DWORD>(list->ProcessIdList[i]));
        }
    }
    return ids;
}

bool job_runs(HANDLE job) {
    JOBOBJECT_BASIC_ACCOUNTING_INFORMATION accounting{};
    if (!::QueryInformationJobObject(job, JobObjectBasicAccountingInformation, &accounting, sizeof accounting,
                                     nullptr)) {
        return true;  // counts as running, which only brings the end at the grace's end
    }
    return accounting.ActiveProcesses > 0;
}

constexpr auto k_end_poll_interval = std::chrono::milliseconds(20);

}  // namespace

void stop_spawning() {
    std::lock_guard lock(spawning_mutex());
    spawning_stopped() = true;
}

struct ChildProcess::Handle {
    windows::Handle process;
    windows::Handle job;  // the group it leads; empty without one, or once ended
    DWORD id = 0;
    bool collected = false;

    ~Handle() {
        if (job.valid()) {
            std::lock_guard lock(kept_jobs_mutex());
            kept_jobs().push_back(std::move(job));
        }
    }
};

ChildProcess spawn_process(const std::filesystem::path& program, const std::vector<std::string>& arguments,
                           const SpawnOptions& options) {
    Started started = spawn(program, arguments, options, nullptr);
    auto handle = std::make_unique<ChildProcess::Handle>();
    handle->process = std::move(started.process);
    handle->job = std::move(started.job);
    handle->id = started.id;
    return ChildProcess(std::move(handle));
}

ChildProcess::ChildProcess(std::unique_ptr<Handle> handle) : m_handle(std::move(handle)) {}
ChildProcess::~ChildProcess() = default;
ChildProcess::ChildProcess(ChildProcess&& other) noexcept = default;
ChildProcess& ChildProcess::operator=(ChildProcess&& other) noexcept = default;

ProcessId ChildProcess::id() const {
    return m_handle->id;
}

// Collecting an ended child closes its handle, which is what keeps its
// process object, and so its id, in the system: as on Linux, an ended child
// stays in the process list until it is collected, and no longer.
std::optional<int> ChildProcess::poll_exit() {
    if (m_handle->collected || ::WaitForSingleObject(m_handle->process.get(), 0) != WAIT_OBJECT_0) {
        return std::nullopt;
    }
    DWORD code = 0;
    ::GetExitCodeProcess(m_handle->process.get(), &code);
    m_handle->collected = true;
    m_handle->process.reset();
    return static_cast<int>(code);
}

void ChildProcess::wait() {
    if (!m_handle->collected) {
        ::WaitForSingleObject(m_handle->process.get(), INFINITE);
        m_handle->collected = true;
        m_handle->process.reset();
    }
}

void ChildProcess::end_group(std::chrono::milliseconds grace) {
    // Windows has no request to end that every program takes; a window's
    // close is the one a browser answers by closing its profile properly,
    // so each window of the group is asked to close first. What is left at
    // the end of the grace period is ended at once: the whole job, or the
    // child alone when it leads none.
    HANDLE job = m_handle->job.get();
    const std::vector<DWORD> members = m_handle->job.valid() ? job_processes(job) : std::vector<DWORD>{m_handle->id};
    if (!m_handle->collected) {
        for (HWND window : windows_of(members)) {
            ::PostMessageW(window, WM_CLOSE, 0, 0);
        }
    }
    const auto deadline = std::chrono::steady_clock::now() + grace;
    while (true) {
        const bool child_ended =
            m_handle->collected || ::WaitForSingleObject(m_handle->process.get(), 0) == WAIT_OBJECT_0;
        if (child_ended && (!m_handle->job.valid() || !job_runs(job))) {
            break;
        }
        if (std::chrono::steady_clock::now() >= deadline) {
            if (m_handle->job.valid()) {
                ::TerminateJobObject(job, 1);
            } else if (!child_ended) {
                ::TerminateProcess(m_handle->process.get(), 1);
            }
            break;
        }
        std::this_thread::sleep_for(k_end_poll_interval);
    }
    m_handle->job.reset();
    wait();
}

std::optional<std::string> program_output(const std::filesystem::path& program,
                                          const std::vector<std::string>& arguments, double timeout_seconds) {
    constexpr std::size_t kept_bytes = 64 * 1024;
    HANDLE read_end = nullptr;
    HANDLE write_end = nullptr;
    if (!::CreatePipe(&read_end, &write_end, nullptr, 0)) {
        return std::nullopt;
    }
    windows::Handle reader(read_end);
    windows::Handle writer(write_end);
    Started child;
    try {
        // A job of its own, so that a program that hands its work on to a
        // child of its own is ended whole at the time-out.
        child = spawn(program, arguments,
                      {.search_path = SearchPath::Yes, .streams = StandardStreams::Null, .group = ProcessGroup::New},
                      writer.get());
    } catch (const std::system_error&) {
        return std::nullopt;
    }
    // Ours closed, the pipe ends when every process of the child's has
    // closed its copy.
    writer.reset();

    std::string output;
    bool ended = false;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(timeout_seconds);
    while (std::chrono::steady_clock::now() < deadline) {
        DWORD available = 0;
        if (!::PeekNamedPipe(reader.get(), nullptr, 0, nullptr, &available, nullptr)) {
            ended = true;  // ERROR_BROKEN_PIPE: every writer has closed its end
            break;
        }
        if (available == 0) {
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
            continue;
        }
        char buffer[4096];
        DWORD n = 0;
        if (!::ReadFile(reader.get(), buffer, std::min<DWORD>(available, sizeof buffer), &n, nullptr) || n == 0) {
            ended = true;
            break;
        }
        if (output.size() < kept_bytes) {
            output.append(buffer, std::min(static_cast<std::size_t>(n), kept_bytes - output.size()));
        }
    }
    if (!ended) {
        ::TerminateJobObject(child.job.get(), 1);
    }
    ::WaitForSingleObject(child.process.get(), INFINITE);
    if (!ended) {
        return std::nullopt;
    }
    return output;
}

}  // namespace tolvane::platform
