// Writes 7z archives for the tests that unpack them, with libarchive's own
// writer: plain files and folders, and the entries an extraction must refuse
// (names that climb out, absolute names, symbolic links; 7z has no hard links).
#pragma once

#include <archive.h>
#include <archive_entry.h>

#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

namespace tolvane::test {

// Describes one archive member, which write_7z() turns into a libarchive header plus, for a file
// with content, its bytes. Members are written in list order with their names passed on unchanged,
// so a test can ask for a name such as "../x". A failing libarchive step ends in an exception that
// carries the library's own message.
struct ArchiveEntry {
    enum class Kind { File, Folder, Symlink };

    std::string name;
    std::string content;  // a file's bytes, or a link's target
    Kind kind = Kind::File;
    // Applied to each kind, so a folder also gets 0644 unless the test sets another mode.
    int mode = 0644;
};

inline void write_7z(const std::filesystem::path& path, const std::vector<ArchiveEntry>& entries) {
    archive* writer = archive_write_new();
    // Always throws, so the code after a call to it is not reached. The message is built first
    // because the error string belongs to the writer freed next.
    auto fail = [&](const std::string& what) {
        std::string message = what + ": " + (archive_error_string(writer) ? archive_error_string(writer) : "?");
        archive_write_free(writer);
        throw std::runtime_error(message);
    };
    if (archive_write_set_format_7zip(writer) != ARCHIVE_OK ||
        archive_write_open_filename(writer, path.c_str()) != ARCHIVE_OK) {
        fail("cannot start " + path.string());
    }
    for (const auto& item : entries) {
        archive_entry* entry = archive_entry_new();
        archive_entry_set_pathname(entry, item.name.c_str());
        archive_entry_set_perm(entry, static_cast<mode_t>(item.mode));
        switch (item.kind) {
            case ArchiveEntry::Kind::File:
                archive_entry_set_filetype(entry, AE_IFREG);
                // The size must be known before the header is written, since it tells the writer
                // how many bytes to take for this file.
                archive_entry_set_size(entry, static_cast<la_int64_t>(item.content.size()));
                break;
            case ArchiveEntry::Kind::Folder:
                archive_entry_set_filetype(entry, AE_IFDIR);
                break;
            case ArchiveEntry::Kind::Symlink:
                archive_entry_set_filetype(entry, AE_IFLNK);
                archive_entry_set_symlink(entry, item.content.c_str());
                break;
        }
        if (archive_write_header(writer, entry) != ARCHIVE_OK) {
            // fail() frees only the writer, so the entry has to be released before the call.
            archive_entry_free(entry);
            fail("cannot add " + item.name);
        }
        // An empty file is complete with its header alone, and a link's content has already gone
        // in as its target.
        if (item.kind == ArchiveEntry::Kind::File && !item.content.empty() &&
            archive_write_data(writer, item.content.data(), item.content.size()) < 0) {
            archive_entry_free(entry);
            fail("cannot write " + item.name);
        }
        archive_entry_free(entry);
    }
    // The 7z writer puts the archive together at close, so an error can first appear here, after
    // each entry was accepted.
    if (archive_write_close(writer) != ARCHIVE_OK) {
        fail("cannot finish " + path.string());
    }
    archive_write_free(writer);
}

}  // namespace tolvane::test
