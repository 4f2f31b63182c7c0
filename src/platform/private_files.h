// Files and folders that only their owner can reach: folders are made 0700 and
// files 0600, and the process's file-creation mask is never changed. A file is
// replaced whole through a temporary file renamed over it, so a reader sees the
// old content or the new one, never a part.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <system_error>
#include <vector>

namespace tolvane::platform {

// Makes the one folder `path` with mode 0700; its parent must exist already.
// Sets `error` and returns false when the folder cannot be made.
bool make_private_folder(const std::filesystem::path& path, std::error_code& error);

// Makes `path` and every missing folder above it, each with mode 0700. Folders
// that exist already are left as they are. Throws std::filesystem::filesystem_error.
void make_private_folders(const std::filesystem::path& path);

// Replaces the content of `path` with `bytes`: a temporary file in the same
// folder (mode 0600) is written, flushed to disk and renamed over `path`. On
// failure `path` is unchanged and the temporary file is gone. Throws
// std::filesystem::filesystem_error.
void write_private_file(const std::filesystem::path& path, std::span<const std::uint8_t> bytes);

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

// The Linux form of clearing the read-only attribute: gives the owner write
// permission on `path`, and on a folder also the right to list and enter it.
// A symbolic link is left alone, since changing it would change its target.
std::error_code clear_read_only(const std::filesystem::path& path);

}  // namespace tolvane::platform
