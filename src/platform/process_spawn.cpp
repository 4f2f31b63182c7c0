#include "platform/process_spawn.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <unistd.h>

#include <mutex>
#include <system_error>

extern char** environ;

namespace tolvane::platform {

namespace {

// Owns the spawn attributes and file actions so every exit path frees them.
class SpawnSetup {
public:
    SpawnSetup() {
        check(posix_spawn_file_actions_init(&m_actions));
        if (const int code = posix_spawnattr_init(&m_attributes); code != 0) {
            posix_spawn_file_actions_destroy(&m_actions);
            throw std::system_error(code, std::generic_category(), "preparing a child process");
        }
    }
    ~SpawnSetup() {
        posix_spawnattr_destroy(&m_attributes);
        posix_spawn_file_actions_destroy(&m_actions);
    }
    SpawnSetup(const SpawnSetup&) = delete;
    SpawnSetup& operator=(const SpawnSetup&) = delete;

    posix_spawn_file_actions_t* actions() { return &m_actions; }
    posix_spawnattr_t* attributes() { return &m_attributes; }

    static void check(int code) {
        if (code != 0) {
            throw std::system_error(code, std::generic_category(), "preparing a child process");
        }
    }

private:
    posix_spawn_file_actions_t m_actions;
    posix_spawnattr_t m_attributes;
};

std::mutex& spawning_mutex() {
    static std::mutex mutex;
    return mutex;
}

// Guarded by spawning_mutex().
bool& spawning_stopped() {
    static bool stopped = false;
    return stopped;
}

}  // namespace

void stop_spawning() {
    std::lock_guard lock(spawning_mutex());
    spawning_stopped() = true;
}

pid_t spawn_process(const std::filesystem::path& program, const std::vector<std::string>& arguments,
                    const SpawnOptions& options) {
    SpawnSetup setup;

    // The file actions run in the child in this order, before the exec.
    if (options.streams != StandardStreams::Inherited) {
        SpawnSetup::check(posix_spawn_file_actions_addopen(setup.actions(), STDIN_FILENO, "/dev/null", O_RDONLY, 0));
    }
    if (options.streams == StandardStreams::Null) {
        SpawnSetup::check(posix_spawn_file_actions_addopen(setup.actions(), STDOUT_FILENO, "/dev/null", O_WRONLY, 0));
        SpawnSetup::check(posix_spawn_file_actions_addopen(setup.actions(), STDERR_FILENO, "/dev/null", O_WRONLY, 0));
    }
    // A child holding a copy of one of our sockets keeps that connection open
    // after we are gone, so its peer (the panel page, a server) never learns
    // that the program has ended. Whatever this process opened without
    // close-on-exec stops here.
    SpawnSetup::check(posix_spawn_file_actions_addclosefrom_np(setup.actions(), STDERR_FILENO + 1));
    if (!options.working_folder.empty()) {
        SpawnSetup::check(posix_spawn_file_actions_addchdir_np(setup.actions(), options.working_folder.c_str()));
    }

    // The program blocks the termination signals in every thread and may
    // ignore others (SIGPIPE); an exec keeps both, and a child that blocks
    // SIGTERM cannot be asked to end.
    sigset_t no_signals;
    sigemptyset(&no_signals);
    sigset_t all_signals;
    sigfillset(&all_signals);
    short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
    SpawnSetup::check(posix_spawnattr_setsigmask(setup.attributes(), &no_signals));
    SpawnSetup::check(posix_spawnattr_setsigdefault(setup.attributes(), &all_signals));
    if (options.group == ProcessGroup::New) {
        // Group 0 makes the child the leader of a group named after itself.
        SpawnSetup::check(posix_spawnattr_setpgroup(setup.attributes(), 0));
        flags |= POSIX_SPAWN_SETPGROUP;
    }
    SpawnSetup::check(posix_spawnattr_setflags(setup.attributes(), flags));

    // The argument vector goes to execve as it is; no shell ever reads it, so
    // spaces, quotes and ";" in an argument are only characters.
    std::vector<char*> argv;
    argv.reserve(arguments.size() + 2);
    argv.push_back(const_cast<char*>(program.c_str()));
    for (const auto& argument : arguments) {
        argv.push_back(const_cast<char*>(argument.c_str()));
    }
    argv.push_back(nullptr);

    pid_t child = 0;
    std::lock_guard lock(spawning_mutex());
    if (spawning_stopped()) {
        throw std::system_error(ECANCELED, std::generic_category(),
                                "cannot start " + program.string() + ": the program is ending");
    }
    // glibc waits until the child has run its exec and reports a failure of a
    // file action or of the exec itself as the result, with no child left.
    const int code =
        options.search_path == SearchPath::Yes
            ? posix_spawnp(&child, program.c_str(), setup.actions(), setup.attributes(), argv.data(), environ)
            : posix_spawn(&child, program.c_str(), setup.actions(), setup.attributes(), argv.data(), environ);
    if (code != 0) {
        throw std::system_error(code, std::generic_category(), "cannot start " + program.string());
    }
    return child;
}

}  // namespace tolvane::platform
