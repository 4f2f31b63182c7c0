// The shutdown procedures against real processes: copies of a harmless
// program, started by the test under names and in folders that carry a tag
// unique to this test run, and a stand-in for the program itself that carries
// the tag as well. Exactly the program's ChromeDrivers and other executables
// die; installers, updaters, other programs' drivers and the program survive,
// and the program exits with status 1.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <filesystem>
#include <map>
#include <random>
#include <string>
#include <system_error>
#include <vector>

#include "support/temporary_folder.h"

namespace tolvane::testing {
namespace {

namespace fs = std::filesystem;

std::string upper(std::string text) {
    std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::toupper(c); });
    return text;
}

class HostProcessTest : public ::testing::Test {
protected:
    HostProcessTest() {
        std::random_device random;
        tag = "kxt" + std::to_string(::getpid()) + "r" + std::to_string(random() % 1000000);
    }

    ~HostProcessTest() override {
        for (const auto& [pid, name] : children) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, nullptr, 0);
        }
    }

    // A copy of /bin/sleep called `name`, in a folder of its own.
    fs::path program(const std::string& name) {
        const fs::path folder = root / ("bin" + std::to_string(next_folder++));
        fs::create_directory(folder);
        fs::copy_file("/bin/sleep", folder / name);
        fs::permissions(folder / name, fs::perms::owner_all);
        return folder / name;
    }

    fs::path folder(const std::string& name) {
        fs::create_directories(root / name);
        return root / name;
    }

    // Starts `executable` with `arguments` in `working_directory` and returns
    // once it runs; its standard output goes to `output` when that is given.
    pid_t start(const fs::path& executable, const std::vector<std::string>& arguments,
                const fs::path& working_directory, int output = -1) {
        int channel[2];
        if (::pipe2(channel, O_CLOEXEC) != 0) {
            throw std::system_error(errno, std::generic_category(), "pipe2");
        }
        const pid_t child = ::fork();
        if (child < 0) {
            throw std::system_error(errno, std::generic_category(), "fork");
        }
        if (child == 0) {
            ::close(channel[0]);
            if (output >= 0) {
                ::dup2(output, STDOUT_FILENO);
            }
            std::vector<char*> argv{const_cast<char*>(executable.c_str())};
            for (const auto& argument : arguments) {
                argv.push_back(const_cast<char*>(argument.c_str()));
            }
            argv.push_back(nullptr);
            if (::chdir(working_directory.c_str()) == 0) {
                ::execv(executable.c_str(), argv.data());
            }
            int error = errno;
            [[maybe_unused]] auto written = ::write(channel[1], &error, sizeof error);
            ::_exit(127);
        }
        ::close(channel[1]);
        int error = 0;
        const auto n = ::read(channel[0], &error, sizeof error);
        ::close(channel[0]);
        if (n != 0) {
            throw std::system_error(error, std::generic_category(), "starting " + executable.string());
        }
        return child;
    }

    pid_t start_sleeper(const std::string& name, const fs::path& working_directory) {
        const pid_t pid = start(program(name), {"600"}, working_directory);
        children[pid] = name;
        return pid;
    }

    // Which of the test's sleepers the procedure killed: each is asked to end
    // now with SIGTERM, so one that reports SIGKILL was killed before.
    std::vector<std::string> killed_sleepers() {
        std::vector<std::string> killed;
        for (const auto& [pid, name] : children) {
            ::kill(pid, SIGTERM);
            int status = 0;
            ::waitpid(pid, &status, 0);
            if (WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) {
                killed.push_back(name);
            }
        }
        children.clear();
        std::sort(killed.begin(), killed.end());
        return killed;
    }

    struct ProbeResult {
        int status = 0;
        std::string output;
    };

    // Runs the stand-in for the program, named with the tag, to its end.
    ProbeResult run_probe(const std::string& mode) {
        const fs::path probe = root / (tag + "-panel");
        std::error_code error;
        fs::create_hard_link(TOLVANE_SHUTDOWN_PROBE, probe, error);
        if (error) {
            fs::copy_file(TOLVANE_SHUTDOWN_PROBE, probe);
        }
        int output[2];
        if (::pipe2(output, O_CLOEXEC) != 0) {
            throw std::system_error(errno, std::generic_category(), "pipe2");
        }
        const pid_t pid = start(probe, {mode, tag}, root.path(), output[1]);
        ::close(output[1]);
        ProbeResult result;
        char buffer[4096];
        ssize_t n;
        while ((n = ::read(output[0], buffer, sizeof buffer)) > 0) {
            result.output.append(buffer, static_cast<std::size_t>(n));
        }
        ::close(output[0]);
        ::waitpid(pid, &result.status, 0);
        return result;
    }

    // The sleepers every test starts, with what their names and folders say.
    void start_the_cast() {
        const fs::path drivers = folder(tag + "-drivers");
        start_sleeper(tag + "-worker", "/");
        start_sleeper(upper(tag) + "-Helper", "/");
        start_sleeper(tag + "-setup", "/");
        start_sleeper(upper(tag) + "-Update-2.15", "/");
        start_sleeper("chromedriver", drivers);
        start_sleeper("ChromeDriver", folder(upper(tag) + "-other-drivers"));
        start_sleeper("chromedriver", folder("somebody-else"));
        start_sleeper("sleeper", drivers);
    }

    test::TemporaryFolder root;
    std::string tag;
    int next_folder = 0;
    std::map<pid_t, std::string> children;
};

TEST_F(HostProcessTest, TheFullTerminationKillsTheProgramsProcessesButItselfAndExitsWithOne) {
    start_the_cast();
    const auto result = run_probe("full");
    ASSERT_TRUE(WIFEXITED(result.status)) << "status " << result.status << ": the program killed itself";
    EXPECT_EQ(WEXITSTATUS(result.status), 1);
    EXPECT_EQ(result.output, "page terminateVosBrowser\nStarting the termination process\n");
    std::vector<std::string> expected{"ChromeDriver", "chromedriver", upper(tag) + "-Helper", tag + "-worker"};
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(killed_sleepers(), expected) << "one chromedriver (the one outside the tagged folders survives)";
}

TEST_F(HostProcessTest, ClosingThePageKillsOnlyTheProgramsDriversAndExitsWithOne) {
    start_the_cast();
    const auto result = run_probe("close");
    ASSERT_TRUE(WIFEXITED(result.status)) << "status " << result.status;
    EXPECT_EQ(WEXITSTATUS(result.status), 1);
    EXPECT_EQ(result.output, "Bot terminated successfully >> index.html\n");
    EXPECT_EQ(killed_sleepers(), (std::vector<std::string>{"ChromeDriver", "chromedriver"}));
}

}  // namespace
}  // namespace tolvane::testing
