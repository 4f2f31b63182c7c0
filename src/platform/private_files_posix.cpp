#include "platform/private_files.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <ctime>
#include <string>
#include <utility>

namespace tolvane::platform {

namespace fs = std::filesystem;

namespace {

constexpr mode_t k_folder_mode = S_IRWXU;
constexpr mode_t k_file_mode = S_IRUSR | S_IWUSR;
// How old an unheld temporary file must be to count as abandoned.
constexpr time_t k_abandoned_after_seconds = 10;

std::error_code last_error() {
    return {errno, std::generic_category()};
}

[[noreturn]] void fail(const char* what, const fs::path& path, std::error_code error) {
    throw fs::filesystem_error(what, path, error);
}

class FileDescriptor {
public:
    explicit FileDescriptor(int fd) : m_fd(fd) {}
    FileDescriptor(const FileDescriptor&) = delete;
    FileDescriptor& operator=(const FileDescriptor&) = delete;
    ~FileDescriptor() {
        if (m_fd >= 0) {
            ::close(m_fd);
        }
    }
    int get() const { return m_fd; }

private:
    int m_fd;
};

// Makes a rename or link inside `folder` survive a power cut. Best effort: the
// new content is complete either way.
void flush_folder(const fs::path& folder) {
    int fd = ::open(folder.empty() ? "." : folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd >= 0) {
        ::fsync(fd);
        ::close(fd);
    }
}

}  // namespace

struct ReplacementFile::Handle {
    int fd = -1;
};

ReplacementFile::ReplacementFile(const fs::path& target, TemporaryName name)
    : m_target(target), m_handle(std::make_unique<Handle>()) {
    fs::path folder = target.parent_path();
    if (folder.empty()) {
        folder = ".";
    }
    const std::string file = target.filename().string();
    std::string pattern;
    int fd = -1;
    if (name == TemporaryName::Hidden) {
        pattern = (folder / ("." + file + ".XXXXXX")).string();
        fd = ::mkostemp(pattern.data(), O_CLOEXEC);
    } else {
        pattern = (folder / (file + ".XXXXXX.tmp")).string();
        fd = ::mkostemps(pattern.data(), 4, O_CLOEXEC);
    }
    if (fd < 0) {
        fail("cannot create a temporary file", target, last_error());
    }
    // mkostemp already asks for 0600; setting it again makes it exact
    // whatever the process's mask holds.
    if (::fchmod(fd, k_file_mode) != 0) {
        const auto error = last_error();
        ::close(fd);
        ::unlink(pattern.c_str());
        fail("cannot set file mode", pattern, error);
    }
    m_path = pattern;
    m_handle->fd = fd;
    // Held until the file has its final name: a temporary that nobody holds
    // was left by a writer that was killed, and may be removed.
    ::flock(fd, LOCK_EX | LOCK_NB);
}

ReplacementFile::~ReplacementFile() {
    if (m_handle->fd >= 0) {
        ::close(m_handle->fd);
    }
    if (!m_placed) {
        ::unlink(m_path.c_str());
    }
}

std::error_code ReplacementFile::append(std::span<const std::uint8_t> bytes) {
    std::size_t written = 0;
    while (written < bytes.size()) {
        const ssize_t n = ::write(m_handle->fd, bytes.data() + written, bytes.size() - written);
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            return last_error();
        }
        written += static_cast<std::size_t>(n);
    }
    return {};
}

void ReplacementFile::flush() {
    // A write error that the kernel has not reported yet is reported here;
    // the close that follows the rename can add nothing.
    if (::fsync(m_handle->fd) != 0) {
        fail("cannot flush file", m_path, last_error());
    }
}

void ReplacementFile::replace_target() {
    flush();
    if (::rename(m_path.c_str(), m_target.c_str()) != 0) {
        fail("cannot replace file", m_target, last_error());
    }
    m_placed = true;
    flush_folder(m_target.parent_path());
}

bool ReplacementFile::create_target() {
    flush();
    // link() refuses an existing name, which rename() would replace: of two
    // processes making the same file, exactly one wins. The temporary goes
    // either way.
    if (::link(m_path.c_str(), m_target.c_str()) != 0) {
        if (errno == EEXIST) {
            return false;
        }
        fail("cannot create file", m_target, last_error());
    }
    flush_folder(m_target.parent_path());
    return true;
}

bool make_private_folder(const fs::path& path, std::error_code& error) {
    error.clear();
    if (::mkdir(path.c_str(), k_folder_mode) != 0) {
        error = last_error();
        return false;
    }
    // The mask can only take bits away; a mask that took the owner's own bits
    // would leave a folder we cannot use, so the mode is set exactly.
    if (::chmod(path.c_str(), k_folder_mode) != 0) {
        error = last_error();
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
        const int raw = ::open(entry->path().c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
        if (raw < 0) {
            continue;
        }
        FileDescriptor fd(raw);
        struct stat info {};
        // Only a file whose writer no longer holds it. A writer takes its
        // lock a moment after making the file, so a file that new is left
        // alone as well; the lock covers a write that takes longer.
        if (::fstat(fd.get(), &info) == 0 && S_ISREG(info.st_mode) &&
            ::time(nullptr) - info.st_mtime >= k_abandoned_after_seconds && ::flock(fd.get(), LOCK_EX | LOCK_NB) == 0) {
            ::unlink(entry->path().c_str());
        }
    }
}

bool read_file_in_pieces(const fs::path& path, const std::function<void(std::span<const std::uint8_t>)>& consume) {
    const int raw = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (raw < 0) {
        return false;
    }
    FileDescriptor fd(raw);
    std::vector<std::uint8_t> buffer(256 * 1024);
    for (;;) {
        const ssize_t n = ::read(fd.get(), buffer.data(), buffer.size());
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            return false;  // a folder, an I/O error
        }
        if (n == 0) {
            return true;
        }
        consume(std::span<const std::uint8_t>(buffer.data(), static_cast<std::size_t>(n)));
    }
}

fs::path make_unique_private_folder(const fs::path& parent, std::string_view prefix) {
    std::string pattern = (parent / (std::string(prefix) + "XXXXXX")).string();
    // mkdtemp makes it 0700, which the mask can only narrow.
    if (::mkdtemp(pattern.data()) == nullptr) {
        fail("cannot make a folder", pattern, last_error());
    }
    return pattern;
}

bool is_own_folder(const fs::path& path) {
    struct stat info {};
    return ::lstat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode) && info.st_uid == ::getuid();
}

void make_empty_private_file(const fs::path& path) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, k_file_mode);
    if (fd >= 0) {
        ::close(fd);
    }
}

void restrict_tree_to_owner(const fs::path& folder) {
    const auto restrict = [](const fs::path& path) {
        struct stat info {};
        // A link's own mode means nothing, and changing it would change its target.
        if (::lstat(path.c_str(), &info) == 0 && !S_ISLNK(info.st_mode) && (info.st_mode & 077) != 0) {
            ::chmod(path.c_str(), info.st_mode & 0700);
        }
    };
    restrict(folder);
    std::error_code error;
    for (fs::recursive_directory_iterator entry(folder, fs::directory_options::skip_permission_denied, error), end;
         !error && entry != end; entry.increment(error)) {
        restrict(entry->path());
    }
}

std::error_code clear_read_only(const fs::path& path) {
    struct stat info {};
    if (::lstat(path.c_str(), &info) != 0) {
        return last_error();
    }
    if (S_ISLNK(info.st_mode)) {
        return {};
    }
    mode_t wanted = S_ISDIR(info.st_mode) ? (info.st_mode | S_IRWXU) : (info.st_mode | S_IWUSR);
    if (::chmod(path.c_str(), wanted & 07777) != 0) {
        return last_error();
    }
    return {};
}

}  // namespace tolvane::platform
