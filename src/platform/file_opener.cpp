#include "platform/file_opener.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>
#include <thread>
#include <utility>

extern char** environ;

namespace tolvane::platform {

namespace {

// Owns the spawn attributes and file actions so every exit path frees them.
struct SpawnSetup {
    posix_spawn_file_actions_t actions;
    posix_spawnattr_t attributes;

    SpawnSetup() {
        posix_spawn_file_actions_init(&actions);
        posix_spawnattr_init(&attributes);
    }
    ~SpawnSetup() {
        posix_spawnattr_destroy(&attributes);
        posix_spawn_file_actions_destroy(&actions);
    }
    SpawnSetup(const SpawnSetup&) = delete;
    SpawnSetup& operator=(const SpawnSetup&) = delete;
};

void check(int code, const char* what) {
    if (code != 0) {
        throw std::system_error(code, std::generic_category(), what);
    }
}

}  // namespace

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

    SpawnSetup setup;
    // The opened program may outlive us; it must not inherit the bridge's
    // listening socket or other descriptors, which would keep them alive.
    // Its input is /dev/null, so it never competes for a terminal.
    check(posix_spawn_file_actions_addopen(&setup.actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0),
          "preparing the file opener");
    check(posix_spawn_file_actions_addclosefrom_np(&setup.actions, STDERR_FILENO + 1), "preparing the file opener");
    // Signal handling set up by this process (a blocked signal, an ignored
    // SIGPIPE) is not the opened program's business.
    sigset_t no_signals;
    sigemptyset(&no_signals);
    sigset_t default_signals;
    sigemptyset(&default_signals);
    sigaddset(&default_signals, SIGPIPE);
    sigaddset(&default_signals, SIGINT);
    sigaddset(&default_signals, SIGTERM);
    check(posix_spawnattr_setsigmask(&setup.attributes, &no_signals), "preparing the file opener");
    check(posix_spawnattr_setsigdefault(&setup.attributes, &default_signals), "preparing the file opener");
    check(posix_spawnattr_setflags(&setup.attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF),
          "preparing the file opener");

    // The argument vector goes to execve as it is; no shell ever reads it, so
    // spaces, quotes and ";" in the path are only characters.
    char* argv[] = {m_program.data(), argument.data(), nullptr};
    pid_t child = 0;
    int code = posix_spawnp(&child, m_program.c_str(), &setup.actions, &setup.attributes, argv, environ);
    if (code != 0) {
        throw std::system_error(code, std::generic_category(), "cannot start " + m_program);
    }
    // Nobody waits for the opener, yet its exit status must be collected or it
    // stays behind as a zombie for the rest of the program's life.
    std::thread([child] {
        int status = 0;
        while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
        }
    }).detach();
}

}  // namespace tolvane::platform
