#include "platform/archive.h"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <stdexcept>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

namespace tolvane::platform {

namespace {

std::string os_message(int code) {
    return std::generic_category().message(code);
}

class Descriptor {
public:
    explicit Descriptor(int fd = -1) : m_fd(fd) {}
    ~Descriptor() {
        if (m_fd >= 0) {
            ::close(m_fd);
        }
    }
    Descriptor(Descriptor&& other) noexcept : m_fd(std::exchange(other.m_fd, -1)) {}
    Descriptor& operator=(Descriptor&& other) noexcept {
        std::swap(m_fd, other.m_fd);
        return *this;
    }
    Descriptor(const Descriptor&) = delete;
    Descriptor& operator=(const Descriptor&) = delete;

    int get() const { return m_fd; }
    // Closes now and tells whether the close succeeded; a write error that
    // the file system reports late shows up here.
    bool close() { return ::close(std::exchange(m_fd, -1)) == 0; }

private:
    int m_fd;
};

class ReadArchive {
public:
    ReadArchive() : m_archive(archive_read_new()) {
        if (m_archive == nullptr) {
            throw std::runtime_error("cannot make an archive reader");
        }
    }
    ~ReadArchive() { archive_read_free(m_archive); }
    ReadArchive(const ReadArchive&) = delete;
    ReadArchive& operator=(const ReadArchive&) = delete;

    archive* get() const { return m_archive; }
    std::string error() const {
        const char* text = archive_error_string(m_archive);
        return text != nullptr ? text : "unknown archive error";
    }

private:
    archive* m_archive;
};

// The entry's name split into the folder steps below the destination. "." and
// empty steps ("a//b") say nothing and are dropped; an absolute name or a ".."
// step could reach outside the destination, so the whole entry is refused.
std::vector<std::string> entry_steps(const std::string& name) {
    if (name.empty()) {
        throw std::runtime_error("an entry has no name");
    }
    if (name.front() == '/') {
        throw std::runtime_error("entry \"" + name + "\" has an absolute path");
    }
    std::vector<std::string> steps;
    std::size_t start = 0;
    while (start <= name.size()) {
        std::size_t end = name.find('/', start);
        if (end == std::string::npos) {
            end = name.size();
        }
        std::string step = name.substr(start, end - start);
        if (step == "..") {
            throw std::runtime_error("entry \"" + name + "\" leaves the destination folder");
        }
        if (!step.empty() && step != ".") {
            steps.push_back(std::move(step));
        }
        start = end + 1;
    }
    return steps;
}

// Opens the folder `step` inside `parent`, making it first when it is
// missing. O_NOFOLLOW refuses a symbolic link in its place, so no later
// entry can be steered through a link into another folder.
Descriptor folder_step(int parent, const std::string& step, const std::string& name) {
    if (::mkdirat(parent, step.c_str(), 0700) != 0 && errno != EEXIST) {
        throw std::runtime_error("cannot make the folder of entry \"" + name + "\": " + os_message(errno));
    }
    Descriptor folder(::openat(parent, step.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (folder.get() < 0) {
        const int error = errno;
        throw std::runtime_error("cannot enter the folder of entry \"" + name +
                                 "\": " + (error == ELOOP ? std::string("it is a symbolic link") : os_message(error)));
    }
    return folder;
}

// The folder that holds the last step, every step before it made or entered.
Descriptor parent_folder(int root, const std::vector<std::string>& steps, std::size_t count, const std::string& name) {
    Descriptor current(::fcntl(root, F_DUPFD_CLOEXEC, 0));
    if (current.get() < 0) {
        throw std::runtime_error("cannot use the destination folder: " + os_message(errno));
    }
    for (std::size_t i = 0; i < count; ++i) {
        current = folder_step(current.get(), steps[i], name);
    }
    return current;
}

void write_all(int fd, const char* data, std::size_t size, la_int64_t offset, const std::string& name) {
    while (size > 0) {
        const ssize_t written = ::pwrite(fd, data, size, static_cast<off_t>(offset));
        if (written < 0 && errno == EINTR) {
            continue;
        }
        if (written < 0) {
            throw std::runtime_error("cannot write entry \"" + name + "\": " + os_message(errno));
        }
        data += written;
        size -= static_cast<std::size_t>(written);
        offset += written;
    }
}

void extract_file(const ReadArchive& reader, archive_entry* entry, int root, const std::vector<std::string>& steps,
                  const std::string& name) {
    if (steps.empty()) {
        throw std::runtime_error("file entry \"" + name + "\" names the destination folder itself");
    }
    Descriptor parent = parent_folder(root, steps, steps.size() - 1, name);
    const mode_t mode = (archive_entry_perm(entry) & S_IXUSR) != 0 ? 0700 : 0600;
    // O_NOFOLLOW refuses a link in the file's place; O_NONBLOCK keeps a named
    // pipe there from holding the extraction, and fstat then refuses it.
    Descriptor file(
        ::openat(parent.get(), steps.back().c_str(), O_WRONLY | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, mode));
    if (file.get() < 0) {
        const int error = errno;
        throw std::runtime_error(
            "cannot write entry \"" + name +
            "\": " + (error == ELOOP ? std::string("a symbolic link stands in its place") : os_message(error)));
    }
    struct stat info {};
    if (::fstat(file.get(), &info) != 0 || !S_ISREG(info.st_mode)) {
        throw std::runtime_error("cannot write entry \"" + name +
                                 "\": something other than a file stands in its place");
    }
    // A file that was there keeps its old mode and length unless told otherwise.
    if (::ftruncate(file.get(), 0) != 0 || ::fchmod(file.get(), mode) != 0) {
        throw std::runtime_error("cannot write entry \"" + name + "\": " + os_message(errno));
    }
    la_int64_t end = 0;
    for (;;) {
        const void* block = nullptr;
        std::size_t size = 0;
        la_int64_t offset = 0;
        const int status = archive_read_data_block(reader.get(), &block, &size, &offset);
        if (status == ARCHIVE_EOF) {
            break;
        }
        if (status < ARCHIVE_WARN) {
            throw std::runtime_error("cannot read entry \"" + name + "\": " + reader.error());
        }
        write_all(file.get(), static_cast<const char*>(block), size, offset, name);
        end = std::max(end, offset + static_cast<la_int64_t>(size));
    }
    // A sparse file's last hole is never written as a block.
    if (archive_entry_size_is_set(entry) && archive_entry_size(entry) > end) {
        if (::ftruncate(file.get(), static_cast<off_t>(archive_entry_size(entry))) != 0) {
            throw std::runtime_error("cannot write entry \"" + name + "\": " + os_message(errno));
        }
    }
    if (!file.close()) {
        throw std::runtime_error("cannot write entry \"" + name + "\": " + os_message(errno));
    }
}

// Opens the archive for one pass over its entries.
void open_archive(const ReadArchive& reader, const std::filesystem::path& archive_path) {
    if (archive_read_support_format_7zip(reader.get()) != ARCHIVE_OK ||
        archive_read_open_filename(reader.get(), archive_path.c_str(), 64 * 1024) != ARCHIVE_OK) {
        throw std::runtime_error("cannot open the archive " + archive_path.string() + ": " + reader.error());
    }
}

// The next entry, or none at the end of the archive.
archive_entry* next_entry(const ReadArchive& reader, const std::filesystem::path& archive_path) {
    archive_entry* entry = nullptr;
    const int status = archive_read_next_header(reader.get(), &entry);
    if (status == ARCHIVE_EOF) {
        return nullptr;
    }
    if (status < ARCHIVE_WARN) {
        throw std::runtime_error("cannot read the archive " + archive_path.string() + ": " + reader.error());
    }
    return entry;
}

std::string entry_name(archive_entry* entry) {
    const char* utf8 = archive_entry_pathname_utf8(entry);
    const char* raw = utf8 != nullptr ? utf8 : archive_entry_pathname(entry);
    return raw != nullptr ? raw : "";
}

// Throws for an entry that must not be extracted: a name that reaches
// outside, a link (one made by the archive could point anywhere, and a later
// entry written through it would land there), or a special file.
void check_entry(archive_entry* entry, const std::string& name) {
    entry_steps(name);
    if (archive_entry_hardlink(entry) != nullptr || archive_entry_symlink(entry) != nullptr) {
        throw std::runtime_error("entry \"" + name + "\" is a link");
    }
    const auto type = archive_entry_filetype(entry);
    if (type != AE_IFDIR && type != AE_IFREG) {
        throw std::runtime_error("entry \"" + name + "\" is neither a file nor a folder");
    }
}

}  // namespace

void extract_7z_archive(const std::filesystem::path& archive_path, const std::filesystem::path& destination) {
    // The files are written through descriptors of the destination and its
    // folders rather than by path, so neither the process's working folder
    // (shared with every other thread) nor a link planted in the tree can
    // change where an entry lands.
    Descriptor root(::open(destination.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (root.get() < 0) {
        throw std::runtime_error("cannot open the folder " + destination.string() + ": " + os_message(errno));
    }
    // A first pass checks every entry, so that a refused archive writes
    // nothing at all: half of a runtime would count as a runtime that is there.
    {
        ReadArchive checker;
        open_archive(checker, archive_path);
        while (archive_entry* entry = next_entry(checker, archive_path)) {
            check_entry(entry, entry_name(entry));
        }
    }
    ReadArchive reader;
    open_archive(reader, archive_path);
    while (archive_entry* entry = next_entry(reader, archive_path)) {
        const std::string name = entry_name(entry);
        // Checked again: the file may have changed between the passes.
        check_entry(entry, name);
        const auto steps = entry_steps(name);
        if (archive_entry_filetype(entry) == AE_IFDIR) {
            parent_folder(root.get(), steps, steps.size(), name);
        } else {
            extract_file(reader, entry, root.get(), steps, name);
        }
    }
}

}  // namespace tolvane::platform
