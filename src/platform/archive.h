// Unpacking a 7z archive into a folder. Every entry must land inside that
// folder: an absolute name, a ".." step, a link of any kind or a special file
// refuses the whole extraction, and no path is ever followed through a
// symbolic link that lies inside the folder, whoever made it.
#pragma once

#include <filesystem>

namespace tolvane::platform {

// Extracts every entry of the 7z archive at `archive` into `destination`,
// which must be an existing folder, each under its path inside the archive.
// Folders are made 0700, files 0600 (0700 when the archive marks them
// executable); a file that is there already is overwritten. Throws
// std::runtime_error naming the entry on the first failure: an archive that
// cannot be opened or read, a refused entry, a file that cannot be written.
// Every entry is checked before the first is written, so a refused entry
// leaves the folder as it was; after a write failure, what was extracted
// before it stays.
void extract_7z_archive(const std::filesystem::path& archive, const std::filesystem::path& destination);

}  // namespace tolvane::platform
