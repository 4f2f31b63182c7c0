#include "platform/archive.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <set>
#include <stdexcept>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "platform/archive_entries.h"

namespace tolvane::platform {

namespace {

using namespace archive_entries;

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

enum class Make { Yes, No };

// One extraction's writes into the destination, undone unless committed. A
// file is written under a temporary name beside the place it goes to and
// waits there; the folders made are recorded in the order they were made.
// Every path is walked down from the destination's descriptor one step at a
// time, never by name, so neither the process's working folder (shared with
// every other thread) nor a link planted in the tree can change where an
// entry lands.
class Extraction {
public:
    Extraction(int root, const ExtractionLimits& limits) : m_root(root), m_budget(limits) {}
    ~Extraction() { roll_back(); }
    Extraction(const Extraction&) = delete;
    Extraction& operator=(const Extraction&) = delete;

    // Each entry of the archive counts once against the entry limit.
    void count_entry() { m_budget.add_entry(); }

    void add_folder(const std::vector<std::string>& steps, const std::string& name) {
        walk(steps, steps.size(), Make::Yes, name);
    }

    void add_file(const ReadArchive& reader, archive_entry* entry, const std::vector<std::string>& steps,
                  const std::string& name) {
        if (steps.empty()) {
            throw std::runtime_error("file entry \"" + name + "\" names the destination folder itself");
        }
        Descriptor parent = walk(steps, steps.size() - 1, Make::Yes, name);
        refuse_what_stands_in_place(parent.get(), steps.back(), name);
        const mode_t mode = (archive_entry_perm(entry) & S_IXUSR) != 0 ? 0700 : 0600;
        Descriptor file = temporary_file(parent.get(), steps, mode, name);
        // The creation mask may have taken bits off the mode.
        if (::fchmod(file.get(), mode) != 0) {
            throw std::runtime_error("cannot write entry \"" + name + "\": " + os_message(errno));
        }
        // What the file takes on disk is charged as it grows, from the blocks
        // really read, whatever size the archive announces for it.
        la_int64_t end = 0;
        for (;;) {
            const void* block = nullptr;
            std::size_t size = 0;
            la_int64_t offset = 0;
            const int status = archive_read_data_block(reader.get(), &block, &size, &offset);
            if (status == ARCHIVE_EOF) {
                break;
            }
            if (status < ARCHIVE_WARN || offset < 0) {
                throw std::runtime_error("cannot read entry \"" + name + "\": " + reader.error());
            }
            const la_int64_t block_end = offset + static_cast<la_int64_t>(size);
            if (block_end > end) {
                m_budget.add_bytes(static_cast<std::uint64_t>(block_end - end));
            }
            write_all(file.get(), static_cast<const char*>(block), size, offset, name);
            end = std::max(end, block_end);
        }
        // A sparse file's last hole is never written as a block.
        if (archive_entry_size_is_set(entry) && archive_entry_size(entry) > end) {
            m_budget.add_bytes(static_cast<std::uint64_t>(archive_entry_size(entry) - end));
            if (::ftruncate(file.get(), static_cast<off_t>(archive_entry_size(entry))) != 0) {
                throw std::runtime_error("cannot write entry \"" + name + "\": " + os_message(errno));
            }
        }
        // A write error that the file system reports late shows up here.
        if (!file.close()) {
            throw std::runtime_error("cannot write entry \"" + name + "\": " + os_message(errno));
        }
    }

    // Puts every waiting file in place, in the archive's order, so that of
    // two entries with one name the later wins. A rename within one folder
    // fails only when something else changes the folder meanwhile; what was
    // put in place before such a failure stays.
    void commit() {
        for (auto& file : m_waiting) {
            Descriptor parent =
                walk(file.steps, file.steps.size() - 1, Make::No, joined(file.steps, file.steps.size()));
            if (::renameat(parent.get(), file.temporary.c_str(), parent.get(), file.steps.back().c_str()) != 0) {
                throw std::runtime_error("cannot put entry \"" + joined(file.steps, file.steps.size()) +
                                         "\" in place: " + os_message(errno));
            }
            file.temporary.clear();
        }
        m_waiting.clear();
        m_made_folders.clear();
    }

private:
    struct WaitingFile {
        std::vector<std::string> steps;  // where it goes
        std::string temporary;           // its name in that folder meanwhile; empty once in place
    };

    // The folder of the first `count` steps, each entered with O_NOFOLLOW,
    // which refuses a symbolic link in a folder's place, so that no entry is
    // steered through a link into another folder. With Make::Yes a missing
    // folder is made, recorded, and counted against the entry limit.
    Descriptor walk(const std::vector<std::string>& steps, std::size_t count, Make make, const std::string& name) {
        Descriptor current(::fcntl(m_root, F_DUPFD_CLOEXEC, 0));
        if (current.get() < 0) {
            throw std::runtime_error("cannot use the destination folder: " + os_message(errno));
        }
        for (std::size_t i = 0; i < count; ++i) {
            if (make == Make::Yes) {
                make_folder(current.get(), steps, i + 1, name);
            }
            Descriptor next(::openat(current.get(), steps[i].c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
            if (next.get() < 0) {
                const int error = errno;
                throw std::runtime_error("cannot enter the folder of entry \"" + name + "\": " +
                                         (error == ELOOP ? std::string("it is a symbolic link") : os_message(error)));
            }
            current = std::move(next);
        }
        return current;
    }

    // Makes the folder of the first `count` steps inside `parent`, its
    // parent, unless it is there.
    void make_folder(int parent, const std::vector<std::string>& steps, std::size_t count, const std::string& name) {
        // A file that waits for this name would meet the folder when it is
        // put in place.
        if (m_waiting_names.contains(joined(steps, count))) {
            throw std::runtime_error("entry \"" + name + "\" makes a folder where the archive has a file");
        }
        if (::mkdirat(parent, steps[count - 1].c_str(), 0700) == 0) {
            m_made_folders.emplace_back(steps.begin(), steps.begin() + static_cast<std::ptrdiff_t>(count));
            m_budget.add_entry();
        } else if (errno != EEXIST) {
            throw std::runtime_error("cannot make the folder of entry \"" + name + "\": " + os_message(errno));
        }
    }

    // Only a file, or nothing, may stand where a file entry goes: a link
    // there could be followed by whoever opens the name later, and a folder
    // or a special file is not the archive's to replace.
    static void refuse_what_stands_in_place(int parent, const std::string& leaf, const std::string& name) {
        struct stat info {};
        if (::fstatat(parent, leaf.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0) {
            if (errno == ENOENT) {
                return;
            }
            throw std::runtime_error("cannot write entry \"" + name + "\": " + os_message(errno));
        }
        if (S_ISLNK(info.st_mode)) {
            throw std::runtime_error("cannot write entry \"" + name + "\": a symbolic link stands in its place");
        }
        if (!S_ISREG(info.st_mode)) {
            throw std::runtime_error("cannot write entry \"" + name +
                                     "\": something other than a file stands in its place");
        }
    }

    // A new file in `parent` under a name that nothing in the folder has and
    // that no waiting file is to take, recorded at once so that a failure
    // from here on removes it. The names end in ".tmp", so that the clean-up
    // before a download also removes what a killed extraction left there.
    Descriptor temporary_file(int parent, const std::vector<std::string>& steps, mode_t mode, const std::string& name) {
        const std::string folder = joined(steps, steps.size() - 1);
        for (;;) {
            std::string temporary = ".unpacking-" + std::to_string(m_next_temporary++) + ".tmp";
            if (m_waiting_names.contains(folder.empty() ? temporary : folder + "/" + temporary)) {
                continue;
            }
            Descriptor file(
                ::openat(parent, temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode));
            if (file.get() >= 0) {
                m_waiting.push_back({steps, std::move(temporary)});
                m_waiting_names.insert(joined(steps, steps.size()));
                return file;
            }
            if (errno != EEXIST) {
                throw std::runtime_error("cannot write entry \"" + name + "\": " + os_message(errno));
            }
        }
    }

    // Removes the waiting files, then the folders made, the deepest first; a
    // folder that something else has filled meanwhile stays.
    void roll_back() noexcept {
        for (const auto& file : m_waiting) {
            if (file.temporary.empty()) {
                continue;
            }
            try {
                Descriptor parent = walk(file.steps, file.steps.size() - 1, Make::No, file.temporary);
                ::unlinkat(parent.get(), file.temporary.c_str(), 0);
            } catch (const std::exception&) {
            }
        }
        for (auto folder = m_made_folders.rbegin(); folder != m_made_folders.rend(); ++folder) {
            try {
                Descriptor parent = walk(*folder, folder->size() - 1, Make::No, folder->back());
                ::unlinkat(parent.get(), folder->back().c_str(), AT_REMOVEDIR);
            } catch (const std::exception&) {
            }
        }
    }

    int m_root;
    Budget m_budget;
    std::vector<WaitingFile> m_waiting;
    std::set<std::string> m_waiting_names;  // where the waiting files go, as joined names
    std::vector<std::vector<std::string>> m_made_folders;
    std::uint64_t m_next_temporary = 0;
};

}  // namespace

void extract_7z_archive(const std::filesystem::path& archive_path, const std::filesystem::path& destination,
                        const ExtractionLimits& limits) {
    Descriptor root(::open(destination.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (root.get() < 0) {
        throw std::runtime_error("cannot open the folder " + destination.string() + ": " + os_message(errno));
    }
    // A first pass checks every entry, and counts them, so that a refused
    // archive writes nothing at all.
    {
        ReadArchive checker;
        open_archive(checker, archive_path);
        Budget listed(limits);
        while (archive_entry* entry = next_entry(checker, archive_path)) {
            listed.add_entry();
            check_entry(entry, entry_name(entry));
        }
    }
    ReadArchive reader;
    open_archive(reader, archive_path);
    Extraction extraction(root.get(), limits);
    while (archive_entry* entry = next_entry(reader, archive_path)) {
        const std::string name = entry_name(entry);
        // Checked and counted again: the file may have changed between the passes.
        check_entry(entry, name);
        extraction.count_entry();
        const auto steps = entry_steps(name);
        if (archive_entry_filetype(entry) == AE_IFDIR) {
            extraction.add_folder(steps, name);
        } else {
            extraction.add_file(reader, entry, steps, name);
        }
    }
    // Half of a runtime would count as a runtime that is there: the files
    // take their names only once every one of them has been written.
    extraction.commit();
}

}  // namespace tolvane::platform
