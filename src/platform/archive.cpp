#include "platform/archive_entries.h"

namespace tolvane::platform::archive_entries {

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

// The first `count` steps of `steps` joined with "/", as a name inside the destination.
std::string joined(const std::vector<std::string>& steps, std::size_t count) {
    std::string path;
    for (std::size_t i = 0; i < count; ++i) {
        if (i > 0) {
            path += '/';
        }
        path += steps[i];
    }
    return path;
}

namespace {

// By the path's own characters: bytes on Linux, UTF-16 on Windows.
[[maybe_unused]] int open_by_name(archive* reader, const char* name) {
    return archive_read_open_filename(reader, name, 64 * 1024);
}
[[maybe_unused]] int open_by_name(archive* reader, const wchar_t* name) {
    return archive_read_open_filename_w(reader, name, 64 * 1024);
}

}  // namespace

// Opens the archive for one pass over its entries.
void open_archive(const ReadArchive& reader, const std::filesystem::path& archive_path) {
    if (archive_read_support_format_7zip(reader.get()) != ARCHIVE_OK ||
        open_by_name(reader.get(), archive_path.c_str()) != ARCHIVE_OK) {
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

}  // namespace tolvane::platform::archive_entries
