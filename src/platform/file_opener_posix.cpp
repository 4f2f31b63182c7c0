#include "platform/file_opener.h"

#include <cerrno>
#include <system_error>
#include <thread>
#include <utility>

#include "platform/process_spawn.h"

namespace tolvane::platform {

XdgFileOpener::XdgFileOpener(std::string program) : m_program(std::move(program)) {}

void XdgFileOpener::open(const std::filesystem::path& path) {
    std::string argument = path.native();
    if (argument.empty()) {
        throw std::system_error(EINVAL, std::generic_category(), "cannot open an empty path");
    }
    if (argument.find('\0') != std::string::npos) {
        throw std::system_error(EINVAL, std::generic_category(), "cannot open a path holding a NUL byte");
    }
    if (argument.front() == '-') {
        argument.insert(0, "./");
    }

    // The opened program may outlive us and is no part of the program, so it
    // gets none of our descriptors. Its input is /dev/null, so it never
    // competes for a terminal; its messages go where ours go.
    ChildProcess child =
        spawn_process(m_program, {argument}, {.search_path = SearchPath::Yes, .streams = StandardStreams::NullInput});
    // Nobody waits for the opener, yet its exit status must be collected or it
    // stays behind as a zombie for the rest of the program's life.
    std::thread([child = std::move(child)]() mutable { child.wait(); }).detach();
}

std::shared_ptr<FileOpener> system_file_opener() {
    return std::make_shared<XdgFileOpener>();
}

}  // namespace tolvane::platform
