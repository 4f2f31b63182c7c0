// The control panel's saved options: one map stored whole as MessagePack in
// "options.mk" and read back unchanged, key order and number kinds included.
// A save renames a finished file over the old one, so a reader sees the old
// record or the new one; a file that does not decode reads as nothing saved.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string_view>

#include "core/json.h"
#include "toolkit/data_folders.h"

namespace tolvane::toolkit {

inline constexpr std::string_view options_file_name = "options.mk";

// Stores `record` (a map) at `path`, replacing what was there, as a 0600 file.
// Throws toolkit::Error for a record that is not a map and
// std::filesystem::filesystem_error when the file cannot be written; the old
// record is then still in place.
void save_all_in_record_path(const std::filesystem::path& path, const core::Json& record);

// The record stored at `path`; empty on every failure (no file, no right to
// read, an empty, cut-off or damaged file, content that is not a map).
std::optional<core::Json> get_all_in_record_path(const std::filesystem::path& path);

using SavedOptionsCallback = std::function<void(const core::Json&)>;

// The host's save operation: the record into "options.mk" of
// `data_save_directory`. Throws toolkit::Error when that folder is no path.
void save_selected_options(const ToolkitFolders& folders, const core::Json& selected_options);

// The host's load operation: hands the stored record, an empty one included, to
// `set_last_saved_options`; calls nothing when no record can be read (or the
// folder is no path).
void load_last_saved_options(const ToolkitFolders& folders, const SavedOptionsCallback& set_last_saved_options);

}  // namespace tolvane::toolkit
