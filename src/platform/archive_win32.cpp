/*
 * Unpacks a 7z archive in two passes with Win32 calls. The first pass reads only the entry headers
 * and refuses the archive on a bad name, a link or too many entries; the second reads from a fresh
 * reader and hands each entry to one Extraction. That object makes folders as it meets them,
 * writes file content under temporary names and charges both to a shared budget. Commit must come
 * last, because it renames the waiting files and then empties the records that the destructor
 * would otherwise use to delete them. An exception at an earlier point therefore undoes the work
 * while the stack unwinds.
 */
#include "platform/archive.h"

#include <windows.h>

#include <algorithm>
#include <cstdint>
#include <cwctype>
#include <set>
#include <stdexcept>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "platform/archive_entries.h"
#include "platform/private_files.h"
#include "platform/windows_support.h"

namespace tolvane::platform {

namespace {

using namespace archive_entries;
namespace fs = std::filesystem;

// Reads the thread's last error, so it must be called before another Windows call can replace that
// value.
std::string os_message() {
    return windows::last_error().message();
}

// A step that Windows would read as more than a name: a drive ("C:"), a
// stream ("a:b"), a "\" separator, a device ("NUL", "COM1.txt"), or a name
// ending in a dot or a space, which Windows drops and so would make two
// entries one file.
void refuse_windows_step(const std::string& step, const std::string& name) {
    // The cast to unsigned keeps the bytes of UTF-8 letters, which are negative in a signed char,
    // from counting as control characters.
    if (step.find_first_of("\\:*?\"<>|") != std::string::npos ||
        std::any_of(step.begin(), step.end(), [](char c) { return static_cast<unsigned char>(c) < 32; })) {
        throw std::runtime_error("entry \"" + name + "\" holds a character that Windows does not allow in a name");
    }
    // The step must not be empty, or back() would have nothing to read; entry_steps drops empty
    // steps before they get here.
    if (step.back() == '.' || step.back() == ' ') {
        throw std::runtime_error("entry \"" + name + "\" has a name that ends in a dot or a space");
    }
    // Only the part before the first dot decides, whatever the case: "com1.tar.gz" gives "COM1"
    // and is refused, while "com10.txt" gives "COM10" and passes. Without a dot, find returns npos
    // and the whole step is the stem.
    std::string stem = step.substr(0, step.find('.'));
    std::transform(stem.begin(), stem.end(), stem.begin(), [](unsigned char c) { return std::toupper(c); });
    static const std::set<std::string> devices = {"CON",  "PRN",  "AUX",  "NUL",  "COM1", "COM2", "COM3", "COM4",
                                                  "COM5", "COM6", "COM7", "COM8", "COM9", "LPT1", "LPT2", "LPT3",
                                                  "LPT4", "LPT5", "LPT6", "LPT7", "LPT8", "LPT9"};
    if (devices.contains(stem)) {
        throw std::runtime_error("entry \"" + name + "\" names a Windows device");
    }
}

fs::path under(const fs::path& root, const std::vector<std::string>& steps, std::size_t count) {
    fs::path path = root;
    for (std::size_t i = 0; i < count; ++i) {
        path /= fs::path(windows::wide(steps[i]));
    }
    return path;
}

// What stands at `path`, itself, never followed.
enum class Standing { Nothing, File, Folder, Link, Other };

// Throws for an error other than "not found", so that a path that cannot be examined is not
// mistaken for a free one.
Standing standing_at(const fs::path& path) {
    const DWORD attributes = ::GetFileAttributesW(path.c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES) {
        const DWORD error = ::GetLastError();
        if (error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND) {
            return Standing::Nothing;
        }
        throw std::runtime_error("cannot read " + path.string() + ": " + windows::error_code_of(error).message());
    }
    // Tested before the folder attribute because a junction or a link to a folder carries both; in
    // the other order it would pass as a plain folder and be entered.
    if ((attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0) {
        return Standing::Link;  // a symbolic link, a junction or a mount point
    }
    if ((attributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
        return Standing::Folder;
    }
    if ((attributes & FILE_ATTRIBUTE_DEVICE) != 0) {
        return Standing::Other;
    }
    return Standing::File;
}

enum class Make { Yes, No };

// One extraction's writes into the destination, undone unless committed,
// as on Linux: each file waits under a temporary name beside the place it
// goes to until every entry has been written. Windows has no descriptor to
// walk a path from, so each step below the destination is looked at before
// it is used and refused when it is a link or a junction, which could lead
// out of the folder.
class Extraction {
public:
    Extraction(fs::path root, const ExtractionLimits& limits) : m_root(std::move(root)), m_budget(limits) {}
    ~Extraction() { roll_back(); }
    Extraction(const Extraction&) = delete;
    Extraction& operator=(const Extraction&) = delete;

    void count_entry() { m_budget.add_entry(); }

    void add_folder(const std::vector<std::string>& steps, const std::string& name) {
        walk(steps, steps.size(), Make::Yes, name);
    }

    // Writes one file's content under a temporary name; the final name is left untouched until
    // commit. Relies on set_entry having been called for the same entry, as the announced size is
    // read from there. The order matters: the parent folder is made first, then the final place is
    // examined, then the temporary file is created beside it.
    void add_file(const ReadArchive& reader, const std::vector<std::string>& steps, const std::string& name) {
        // A name such as "." passes entry_steps but leaves no steps, so there would be no last
        // step to use as the file's name.
        if (steps.empty()) {
            throw std::runtime_error("file entry \"" + name + "\" names the destination folder itself");
        }
        const fs::path folder = walk(steps, steps.size() - 1, Make::Yes, name);
        switch (standing_at(folder / fs::path(windows::wide(steps.back())))) {
            case Standing::Nothing:
            case Standing::File:
                break;
            case Standing::Link:
                throw std::runtime_error("cannot write entry \"" + name + "\": a link stands in its place");
            default:
                throw std::runtime_error("cannot write entry \"" + name +
                                         "\": something other than a file stands in its place");
        }
        windows::Handle file = temporary_file(folder, steps, name);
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
            // Only growth past the furthest byte so far is charged, holes included. With end at
            // 1000, a block of 1000 bytes at offset 4096 ends at 5096 and costs 4096; a block that
            // lies wholly below end costs nothing. The charge comes before the write, so a block
            // over the limit is never written.
            const la_int64_t block_end = offset + static_cast<la_int64_t>(size);
            if (block_end > end) {
                m_budget.add_bytes(static_cast<std::uint64_t>(block_end - end));
            }
            write_at(file.get(), static_cast<const char*>(block), size, offset, name);
            end = std::max(end, block_end);
        }
        // A hole at the end of a sparse file comes with no block. If the last block ends at 8192
        // and the entry announces 10000, the missing 1808 bytes are charged first and the file is
        // then extended to 10000.
        if (archive_entry_size_is_set(m_entry) && archive_entry_size(m_entry) > end) {
            m_budget.add_bytes(static_cast<std::uint64_t>(archive_entry_size(m_entry) - end));
            LARGE_INTEGER size{};
            size.QuadPart = archive_entry_size(m_entry);
            if (!::SetFilePointerEx(file.get(), size, nullptr, FILE_BEGIN) || !::SetEndOfFile(file.get())) {
                throw std::runtime_error("cannot write entry \"" + name + "\": " + os_message());
            }
        }
        // Forces the buffered data out, so that a late write error fails the extraction here,
        // before any file has taken its final name.
        if (!::FlushFileBuffers(file.get())) {
            throw std::runtime_error("cannot write entry \"" + name + "\": " + os_message());
        }
    }

    // The entry that add_file reads; set by the caller before each file.
    void set_entry(archive_entry* entry) { m_entry = entry; }

    // Moves the files in the order they were added, so of two entries with one name the later
    // replaces the earlier. The folders are walked again with Make::No, because one may have
    // vanished or become a link since the file was written.
    void commit() {
        for (auto& file : m_waiting) {
            const std::string name = joined(file.steps, file.steps.size());
            const fs::path folder = walk(file.steps, file.steps.size() - 1, Make::No, name);
            if (!::MoveFileExW((folder / file.temporary).c_str(),
                               (folder / fs::path(windows::wide(file.steps.back()))).c_str(),
                               MOVEFILE_REPLACE_EXISTING)) {
                throw std::runtime_error("cannot put entry \"" + name + "\" in place: " + os_message());
            }
            // Marks this file as done: if a later move fails, roll_back skips it, and the file
            // stays in place.
            file.temporary.clear();
        }
        // With both records empty, the roll_back in the destructor finds nothing to remove.
        m_waiting.clear();
        m_made_folders.clear();
    }

private:
    struct WaitingFile {
        std::vector<std::string> steps;
        std::wstring temporary;  // its name in that folder meanwhile; empty once in place
    };

    // Returns the path of the first `count` steps below the root, looking at each before going
    // deeper; a count of 0 gives the root itself. The names are checked here again because the
    // second pass of extract_7z_archive leaves that check to this class.
    fs::path walk(const std::vector<std::string>& steps, std::size_t count, Make make, const std::string& name) {
        fs::path current = m_root;
        for (std::size_t i = 0; i < count; ++i) {
            refuse_windows_step(steps[i], name);
            const fs::path next = current / fs::path(windows::wide(steps[i]));
            switch (standing_at(next)) {
                case Standing::Folder:
                    break;
                case Standing::Nothing:
                    if (make == Make::No) {
                        throw std::runtime_error("cannot enter the folder of entry \"" + name + "\": it is gone");
                    }
                    make_folder(next, steps, i + 1, name);
                    break;
                case Standing::Link:
                    throw std::runtime_error("cannot enter the folder of entry \"" + name +
                                             "\": it is a link or a junction");
                default:
                    throw std::runtime_error("cannot enter the folder of entry \"" + name + "\": it is no folder");
            }
            current = next;
        }
        return current;
    }

    void make_folder(const fs::path& path, const std::vector<std::string>& steps, std::size_t count,
                     const std::string& name) {
        // A file waiting for this name is still under its temporary one, so the disk shows nothing
        // there; only this set reveals the clash, which would otherwise surface in commit.
        if (m_waiting_names.contains(joined(steps, count))) {
            throw std::runtime_error("entry \"" + name + "\" makes a folder where the archive has a file");
        }
        std::error_code error;
        if (!make_private_folder(path, error)) {
            throw std::runtime_error("cannot make the folder of entry \"" + name + "\": " + error.message());
        }
        // Recorded before it is charged, so that if the entry limit throws, roll_back still
        // removes this folder. In an empty destination, "a/b/c.txt" costs three entries: itself
        // and two folders.
        m_made_folders.emplace_back(steps.begin(), steps.begin() + static_cast<std::ptrdiff_t>(count));
        m_budget.add_entry();
    }

    windows::Handle temporary_file(const fs::path& folder, const std::vector<std::string>& steps,
                                   const std::string& name) {
        refuse_windows_step(steps.back(), name);
        const std::string folder_name = joined(steps, steps.size() - 1);
        windows::PrivateSecurity security(windows::PrivateKind::File);
        for (;;) {
            // The number runs on through the whole extraction and is not reset per folder. A name
            // that a waiting file is to take is skipped, since commit would then move that file
            // over this one.
            const std::string temporary = ".unpacking-" + std::to_string(m_next_temporary++) + ".tmp";
            if (m_waiting_names.contains(folder_name.empty() ? temporary : folder_name + "/" + temporary)) {
                continue;
            }
            // CREATE_NEW fails if the name exists, so a file already there is never opened or
            // emptied; the loop then tries the next number. The share mode of 0 keeps others from
            // opening the file while this handle is open.
            windows::Handle file(::CreateFileW((folder / temporary).c_str(), GENERIC_WRITE, 0,
                                               static_cast<SECURITY_ATTRIBUTES*>(security.attributes()), CREATE_NEW,
                                               FILE_ATTRIBUTE_NORMAL, nullptr));
            if (file.valid()) {
                m_waiting.push_back({steps, windows::wide(temporary)});
                m_waiting_names.insert(joined(steps, steps.size()));
                return file;
            }
            if (::GetLastError() != ERROR_FILE_EXISTS) {
                throw std::runtime_error("cannot write entry \"" + name + "\": " + os_message());
            }
        }
    }

    static void write_at(HANDLE file, const char* data, std::size_t size, la_int64_t offset, const std::string& name) {
        while (size > 0) {
            // The position goes in as two 32-bit halves: an offset of 5 GiB (5368709120) becomes
            // OffsetHigh 1 and Offset 1073741824.
            OVERLAPPED at{};
            at.Offset = static_cast<DWORD>(static_cast<std::uint64_t>(offset) & 0xffffffffu);
            at.OffsetHigh = static_cast<DWORD>(static_cast<std::uint64_t>(offset) >> 32);
            DWORD written = 0;
            // WriteFile takes a 32-bit length, so larger blocks go out in pieces of at most 1 GiB;
            // the loop also carries on after a short write.
            const DWORD piece = static_cast<DWORD>(std::min<std::size_t>(size, 1u << 30));
            if (!::WriteFile(file, data, piece, &written, &at)) {
                throw std::runtime_error("cannot write entry \"" + name + "\": " + os_message());
            }
            data += written;
            size -= written;
            offset += written;
        }
    }

    // Files go first, since RemoveDirectoryW removes only empty folders. Parents were recorded
    // before their children, so the reverse order empties the deepest first. Results are ignored:
    // a folder that holds something else simply stays.
    void roll_back() noexcept {
        for (const auto& file : m_waiting) {
            if (!file.temporary.empty()) {
                ::DeleteFileW((under(m_root, file.steps, file.steps.size() - 1) / file.temporary).c_str());
            }
        }
        for (auto folder = m_made_folders.rbegin(); folder != m_made_folders.rend(); ++folder) {
            ::RemoveDirectoryW(under(m_root, *folder, folder->size()).c_str());
        }
    }

    fs::path m_root;
    Budget m_budget;
    // Borrowed from the reader, which reuses it for the next header, so it is good only until
    // next_entry is called again.
    archive_entry* m_entry = nullptr;
    std::vector<WaitingFile> m_waiting;
    std::set<std::string> m_waiting_names;
    std::vector<std::vector<std::string>> m_made_folders;
    std::uint64_t m_next_temporary = 0;
};

}  // namespace

void extract_7z_archive(const fs::path& archive_path, const fs::path& destination, const ExtractionLimits& limits) {
    if (standing_at(destination) != Standing::Folder) {
        throw std::runtime_error("cannot open the folder " + destination.string() + ": it is no folder");
    }
    // A first pass checks every entry, and counts them, so that a refused
    // archive writes nothing at all.
    {
        ReadArchive checker;
        open_archive(checker, archive_path);
        Budget listed(limits);
        while (archive_entry* entry = next_entry(checker, archive_path)) {
            listed.add_entry();
            const std::string name = entry_name(entry);
            check_entry(entry, name);
            for (const auto& step : entry_steps(name)) {
                refuse_windows_step(step, name);
            }
        }
    }
    // A libarchive reader only moves forward, so the second pass needs a new one. Its budget also
    // counts the folders made, so an archive that passed the first count can still reach the entry
    // limit here.
    ReadArchive reader;
    open_archive(reader, archive_path);
    Extraction extraction(destination, limits);
    while (archive_entry* entry = next_entry(reader, archive_path)) {
        const std::string name = entry_name(entry);
        check_entry(entry, name);
        extraction.count_entry();
        const auto steps = entry_steps(name);
        if (archive_entry_filetype(entry) == AE_IFDIR) {
            extraction.add_folder(steps, name);
        } else {
            extraction.set_entry(entry);
            extraction.add_file(reader, steps, name);
        }
    }
    extraction.commit();
}

}  // namespace tolvane::platform
