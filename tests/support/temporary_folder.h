// Test helpers for code that makes files: a temporary folder removed with all
// its content afterwards, the mode bits of a path, the files holding a text,
// and a way to run a step with file modes binding even when the tests run as
// root.
#pragma once

#if !defined(_WIN32)
#include <linux/capability.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <random>
#include <stdexcept>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

namespace tolvane::test {

class TemporaryFolder {
public:
    TemporaryFolder() {
#if defined(_WIN32)
        // A fresh name: create_directory reports whether it made the folder.
        std::random_device random;
        for (int attempt = 0;; ++attempt) {
            m_path = std::filesystem::temp_directory_path() / ("tolvane-test-" + std::to_string(random()));
            if (std::filesystem::create_directory(m_path)) {
                break;
            }
            if (attempt == 100) {
                throw std::runtime_error("cannot make a temporary folder");
            }
        }
#else
        std::string pattern = (std::filesystem::temp_directory_path() / "tolvane-test-XXXXXX").string();
        if (!::mkdtemp(pattern.data())) {
            throw std::system_error(errno, std::generic_category(), "mkdtemp");
        }
        m_path = pattern;
#endif
    }
    TemporaryFolder(const TemporaryFolder&) = delete;
    TemporaryFolder& operator=(const TemporaryFolder&) = delete;
    ~TemporaryFolder() {
        // Tests leave read-only entries behind on purpose; open them up first.
        std::error_code error;
        for (auto it = std::filesystem::recursive_directory_iterator(
                 m_path, std::filesystem::directory_options::skip_permission_denied, error);
             !error && it != std::filesystem::recursive_directory_iterator(); it.increment(error)) {
            if (!it->is_symlink()) {
                std::filesystem::permissions(it->path(), std::filesystem::perms::owner_all,
                                             std::filesystem::perm_options::add, error);
            }
        }
        std::filesystem::permissions(m_path, std::filesystem::perms::owner_all, std::filesystem::perm_options::add,
                                     error);
        std::filesystem::remove_all(m_path, error);
    }

    const std::filesystem::path& path() const {
        return m_path;
    }
    std::filesystem::path operator/(std::string_view name) const {
        return m_path / name;
    }

private:
    std::filesystem::path m_path;
};

// The permission bits of `path` itself (a link is not followed); -1 when absent.
// The names of the entries directly in `folder`, sorted.
inline std::vector<std::string> names_in(const std::filesystem::path& folder) {
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(folder)) {
        names.push_back(entry.path().filename().string());
    }
    std::sort(names.begin(), names.end());
    return names;
}

#if !defined(_WIN32)
inline int mode_of(const std::filesystem::path& path) {
    struct stat info {};
    if (::lstat(path.c_str(), &info) != 0) {
        return -1;
    }
    return static_cast<int>(info.st_mode & 07777);
}
#endif

// Every regular file under `folder`, at any depth, whose bytes hold `text`.
// Links are not followed; a file that cannot be read throws.
inline std::vector<std::filesystem::path> files_holding(const std::filesystem::path& folder, std::string_view text) {
    std::vector<std::filesystem::path> found;
    std::error_code error;
    for (auto it = std::filesystem::recursive_directory_iterator(folder, error);
         !error && it != std::filesystem::recursive_directory_iterator(); it.increment(error)) {
        if (it->is_symlink() || !it->is_regular_file()) {
            continue;
        }
        std::ifstream in(it->path(), std::ios::binary);
        if (!in) {
            throw std::runtime_error("cannot read " + it->path().string());
        }
        const std::string bytes{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
        if (bytes.find(text) != std::string::npos) {
            found.push_back(it->path());
        }
    }
    if (error) {
        throw std::system_error(error, "cannot search " + folder.string());
    }
    return found;
}

#if !defined(_WIN32)
inline int current_umask() {
    mode_t mask = ::umask(0);
    ::umask(mask);
    return static_cast<int>(mask);
}

// Runs `body` in a child process without effective capabilities, so that mode
// bits bind as they do for an ordinary user, also under root. `body` returns an
// empty text on success or what went wrong; that text is returned.
inline std::string run_bound_by_file_modes(const std::function<std::string()>& body) {
    int channel[2];
    if (::pipe(channel) != 0) {
        return "pipe failed";
    }
    pid_t child = ::fork();
    if (child < 0) {
        return "fork failed";
    }
    if (child == 0) {
        ::close(channel[0]);
        __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
        __user_cap_data_struct data[2]{};
        std::string result;
        if (::syscall(SYS_capget, &header, data) != 0) {
            result = "capget failed";
        } else {
            data[0].effective = data[1].effective = 0;
            if (::syscall(SYS_capset, &header, data) != 0) {
                result = "capset failed";
            } else {
                try {
                    result = body();
                } catch (const std::exception& error) {
                    result = std::string("threw: ") + error.what();
                }
            }
        }
        std::size_t written = 0;
        while (written < result.size()) {
            ssize_t n = ::write(channel[1], result.data() + written, result.size() - written);
            if (n <= 0) {
                break;
            }
            written += static_cast<std::size_t>(n);
        }
        ::_exit(0);
    }
    ::close(channel[1]);
    std::string message;
    char buffer[512];
    ssize_t n;
    while ((n = ::read(channel[0], buffer, sizeof buffer)) > 0) {
        message.append(buffer, static_cast<std::size_t>(n));
    }
    ::close(channel[0]);
    int status = 0;
    ::waitpid(child, &status, 0);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        return "child did not finish: status " + std::to_string(status) + " " + message;
    }
    return message;
}

#endif

}  // namespace tolvane::test
