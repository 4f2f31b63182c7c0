// Unpacking a 7z archive into a folder. Every entry must land inside that
// folder: an absolute name, a ".." step, a link of any kind or a special file
// refuses the whole extraction, and no path is ever followed through a
// symbolic link that lies inside the folder, whoever made it. What one
// extraction may write is bounded, so that a small archive cannot fill the
// disk, and a failed extraction leaves the folder as it found it.
#pragma once

#include <cstdint>
#include <filesystem>

namespace tolvane::platform {

// How much one extraction may write before it gives up. The defaults leave
// the shell runtime (a few hundred megabytes in fewer than a thousand files)
// ample room and stop an archive bomb long before it troubles the disk.
struct ExtractionLimits {
    // Bytes of file content in all, counted as the files grow while they are
    // written (a hole in a sparse file counts as written), never taken from
    // the sizes the archive announces.
    std::uint64_t max_bytes = std::uint64_t{1} << 30;
    // Entries in all: each entry of the archive counts once, and each folder
    // that the extraction makes counts once more, so that a deep path in one
    // entry cannot make folders without end.
    std::uint64_t max_entries = 100'000;
};

// Extracts every entry of the 7z archive at `archive` into `destination`,
// which must be an existing folder, each under its path inside the archive.
// Folders are made 0700, files 0600 (0700 when the archive marks them
// executable); a file that is there already is replaced. Throws
// std::runtime_error naming the cause on the first failure: an archive that
// cannot be opened or read, a refused entry, a limit passed, a file that
// cannot be written. Every entry is checked before the first is written, and
// each file is written under a temporary name that is put in place only
// once the last entry has been written within the limits, so a failure leaves
// the folder as it was: what the extraction made is removed, and what was
// there before keeps its content.
void extract_7z_archive(const std::filesystem::path& archive, const std::filesystem::path& destination,
                        const ExtractionLimits& limits = {});

}  // namespace tolvane::platform
