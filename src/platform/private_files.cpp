/*
 * Builds nested folders and whole-file reads and writes on primitives that each platform
 * implements itself. The writers fill a hidden temporary and then place it; when a step throws,
 * ReplacementFile's destructor removes the temporary.
 */
#include "platform/private_files.h"

namespace tolvane::platform {

namespace fs = std::filesystem;

void make_private_folders(const fs::path& path) {
    std::error_code error;
    if (fs::is_directory(path, error)) {
        return;
    }
    fs::path parent = path.parent_path();
    // Parents are made first; the recursion ends at an existing folder, an empty parent or a root,
    // which is its own parent.
    if (!parent.empty() && parent != path) {
        make_private_folders(parent);
    }
    // Another process may have made the folder since the check above, so file_exists is no
    // failure.
    if (!make_private_folder(path, error) && error != std::errc::file_exists) {
        throw fs::filesystem_error("cannot create folder", path, error);
    }
}

void write_private_file(const fs::path& path, std::span<const std::uint8_t> bytes) {
    ReplacementFile file(path, TemporaryName::Hidden);
    if (const auto error = file.append(bytes)) {
        throw fs::filesystem_error("cannot write file", file.path(), error);
    }
    file.replace_target();
}

void write_private_file(const fs::path& path, std::string_view text) {
    write_private_file(path, std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
}

bool create_private_file_exclusively(const fs::path& path, std::span<const std::uint8_t> bytes) {
    ReplacementFile file(path, TemporaryName::Hidden);
    if (const auto error = file.append(bytes)) {
        throw fs::filesystem_error("cannot write file", file.path(), error);
    }
    return file.create_target();
}

std::optional<std::vector<std::uint8_t>> read_whole_file(const fs::path& path) {
    std::vector<std::uint8_t> content;
    // Pieces read before a failure are dropped, never returned as if complete; an empty file gives
    // an empty vector, not nullopt.
    if (!read_file_in_pieces(path, [&](std::span<const std::uint8_t> piece) {
            content.insert(content.end(), piece.begin(), piece.end());
        })) {
        return std::nullopt;
    }
    return content;
}

}  // namespace tolvane::platform
