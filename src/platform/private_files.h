// Files and folders that only their owner can reach: folders are made 0700 and
// files 0600, and the process's file-creation mask is never loosened. On
// Windows, where "0700" and "0600" below read as this, each is made with a
// protected access list that grants the user alone full control. A file is
// replaced whole through a temporary file renamed over it, so a reader sees the
// old content or the new one, never a part.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <system_error>
#include <vector>

namespace tolvane::platform {

// How a ReplacementFile's temporary is named, beside its target "<name>":
// Hidden is ".<name>.XXXXXX", which remove_abandoned_temporaries() clears;
// DotTmp is "<name>.XXXXXX.tmp", for folders whose owner clears ".tmp" files.
enum class TemporaryName { Hidden, DotTmp };

// New content for the file `target`, written under a temporary name in the
// same folder (mode 0600, held with an exclusive lock until it has its final
// name) and put in place whole, so that `target` holds its old content or the
// new one, never a part. The temporary is removed unless it was put in place.
class ReplacementFile {
public:
    // Throws std::filesystem::filesystem_error when the temporary cannot be made.
    ReplacementFile(const std::filesystem::path& target, TemporaryName name);
    ~ReplacementFile();

    ReplacementFile(const ReplacementFile&) = delete;
    ReplacementFile& operator=(const ReplacementFile&) = delete;

    // The temporary file's path.
    const std::filesystem::path& path() const { return m_path; }

    // Writes all of `bytes` after what was written before; the failure, or none.
    std::error_code append(std::span<const std::uint8_t> bytes);
    // Forces what was written to disk. Throws std::filesystem::filesystem_error.
    void flush();
    // Flushes and renames the temporary over the target. Throws std::filesystem::filesystem_error.
    void replace_target();
    // Flushes and gives the content the target's name only when nothing exists
    // there yet; false, leaving the target alone, when something does. Throws
    // std::filesystem::filesystem_error.
    bool create_target();

private:
    struct Handle;  // the open temporary

    std::filesystem::path m_target;
    std::filesystem::path m_path;
    std::unique_ptr<Handle> m_handle;
    bool m_placed = false;
};

// Makes the one folder `path` with mode 0700; its parent must exist already.
// Sets `error` and returns false when the folder cannot be made.
bool make_private_folder(const std::filesystem::path& path, std::error_code& error);

// Makes a new folder with mode 0700 in `parent`, named `prefix` and six
// random characters, which no other folder there has yet, and returns its
// path. Throws std::filesystem::filesystem_error.
std::filesystem::path make_unique_private_folder(const std::filesystem::path& parent, std::string_view prefix);

// Whether `path` is a folder itself, not a link to one, that belongs to the
// user this process runs as.
bool is_own_folder(const std::filesystem::path& path);

// Makes an empty file at `path` with mode 0600 unless something is there
// already, so that a library that opens it later, and would make it readable
// by everyone, finds it private. Best effort: a failure leaves it to the library.
void make_empty_private_file(const std::filesystem::path& path);

// Makes `path` and every missing folder above it, each with mode 0700. Folders
// that exist already are left as they are. Throws std::filesystem::filesystem_error.
void make_private_folders(const std::filesystem::path& path);

// Replaces the content of `path` with `bytes`: a temporary file in the same
// folder (mode 0600) is written, flushed to disk and renamed over `path`. On
// failure `path` is unchanged and the temporary file is gone. Throws
// std::filesystem::filesystem_error.
void write_private_file(const std::filesystem::path& path, std::span<const std::uint8_t> bytes);
void write_private_file(const std::filesystem::path& path, std::string_view text);

// Makes `path` (mode 0600) holding `bytes` only when nothing exists there yet;
// the file appears complete or not at all. Returns false, touching nothing, when
// something is there already. Throws std::filesystem::filesystem_error.
bool create_private_file_exclusively(const std::filesystem::path& path, std::span<const std::uint8_t> bytes);

// Removes the temporary files that writes of `path` left behind when their
// writer was killed before the rename: those that no writer holds and that
// are at least 10 s old. A temporary still being written stays. Best effort:
// what cannot be listed, opened or removed stays as it is.
void remove_abandoned_temporaries(const std::filesystem::path& path);

// The whole content of the file at `path`; empty on any failure.
std::optional<std::vector<std::uint8_t>> read_whole_file(const std::filesystem::path& path);

// Hands the content of the file at `path` to `consume` piece by piece, so that
// a large file is never held whole. False when it cannot be opened or read (a
// folder, an I/O error), which may be after some pieces.
bool read_file_in_pieces(const std::filesystem::path& path,
                         const std::function<void(std::span<const std::uint8_t>)>& consume);

// Takes every right of the group and of others off `folder` and everything
// under it, so that what a program let others read there (Chromium's profile
// files, made 0644 when the creation mask allows) becomes the user's alone.
// Links are left alone and never followed. Best effort: what cannot be
// listed or changed stays as it is.
void restrict_tree_to_owner(const std::filesystem::path& folder);

// Clears the read-only attribute. Linux: gives the owner write permission on
// `path`, and on a folder also the right to list and enter it. Windows:
// clears FILE_ATTRIBUTE_READONLY. A symbolic link (a reparse point) is left
// alone, since changing it would change its target.
std::error_code clear_read_only(const std::filesystem::path& path);

}  // namespace tolvane::platform
