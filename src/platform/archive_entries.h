// The parts of unpacking an archive that every system's form shares: reading
// the archive and telling which of its entries may be extracted, and the
// count of what an extraction writes against its limits. For the forms of
// archive.h alone.
#pragma once

#include <archive.h>
#include <archive_entry.h>

#include <cstdint>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

#include "platform/archive.h"

namespace tolvane::platform::archive_entries {

// A libarchive reader, freed with its owner.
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

// Counts what an extraction writes against its limits. Each add throws before
// a limit would be passed, so nothing past it is ever written.
class Budget {
public:
    explicit Budget(const ExtractionLimits& limits) : m_limits(limits) {}

    void add_entry() {
        if (m_entries >= m_limits.max_entries) {
            throw std::runtime_error("the archive holds more than " + std::to_string(m_limits.max_entries) +
                                     " entries");
        }
        ++m_entries;
    }

    void add_bytes(std::uint64_t bytes) {
        if (bytes > m_limits.max_bytes - m_bytes) {
            throw std::runtime_error("the archive unpacks to more than " + std::to_string(m_limits.max_bytes) +
                                     " bytes");
        }
        m_bytes += bytes;
    }

private:
    ExtractionLimits m_limits;
    std::uint64_t m_entries = 0;
    std::uint64_t m_bytes = 0;
};

// The entry's name split into the folder steps below the destination. "." and
// empty steps ("a//b") say nothing and are dropped; an absolute name or a ".."
// step could reach outside the destination, so the whole entry is refused.
std::vector<std::string> entry_steps(const std::string& name);

// The first `count` steps of `steps` joined with "/", as a name inside the destination.
std::string joined(const std::vector<std::string>& steps, std::size_t count);

// Opens the archive for one pass over its entries.
void open_archive(const ReadArchive& reader, const std::filesystem::path& archive_path);

// The next entry, or none at the end of the archive.
archive_entry* next_entry(const ReadArchive& reader, const std::filesystem::path& archive_path);

// The entry's name, in UTF-8 where the archive gives it so.
std::string entry_name(archive_entry* entry);

// Throws for an entry that must not be extracted: a name that reaches
// outside, a link (one made by the archive could point anywhere, and a later
// entry written through it would land there), or a special file.
void check_entry(archive_entry* entry, const std::string& name);

}  // namespace tolvane::platform::archive_entries
