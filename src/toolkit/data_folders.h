// The program's folder tree below the per-user application-data folder: the
// vendor data folder, made when the toolkit starts, and the product folders,
// made by the host's start-up. Folders are made 0700, one level at a time, and
// a folder that cannot be made is "no path", as is everything built on it.
#pragma once

#include <filesystem>
#include <optional>
#include <string_view>
#include <vector>

#include "platform/user_folders.h"

namespace tolvane::toolkit {

using OptionalPath = std::optional<std::filesystem::path>;

inline constexpr std::string_view company_folder_name = "Corvalis Technologies";

// The folders the toolkit's operations share. The last three hold no path
// until the host's start-up assigns them.
struct ToolkitFolders {
    OptionalPath default_parent_path;
    OptionalPath company_specific_directory;
    OptionalPath assets_directory;
    OptionalPath data_save_directory;
    OptionalPath profiles_directory;
    OptionalPath dynamic_directory;
};

// The folders the control panel host keeps for itself.
struct HostFolders {
    OptionalPath software_specific_directory;
    OptionalPath electron_app_directory;
    OptionalPath temp_directory;
    OptionalPath exe_path;
};

// Joins `folder_name` onto `parent_path` and makes that one folder (0700) when
// nothing, folder or file, is there. No path on any failure, including a parent
// that is no path or does not exist; no console line is written.
OptionalPath get_path(const OptionalPath& parent_path, std::string_view folder_name);

// The toolkit's start: the vendor data folder in `application_data_folder`,
// then "assets" in it. Nothing is made in the folder the program was started
// in. The application-data folder is made (0700, with missing parents) when
// it does not exist yet, as the XDG rules ask.
ToolkitFolders initialise_toolkit_folders(const OptionalPath& application_data_folder);

// The host's folder steps: the product folder `account_name` with
// "customer_defaults", "profiles" and "dynamic" (assigned into `toolkit`), then
// "electron" and "temp" in the vendor data folder, and `exe_path` joined only.
HostFolders make_product_folders(ToolkitFolders& toolkit, std::string_view account_name);

// Where the per-user data protection key lives: a vendor folder of the user's
// configuration folder. No path when there is no configuration folder.
OptionalPath protection_key_path(const platform::UserEnvironment& environment);

enum class DeletionStep {
    ListFolder,
    RemoveFile,
    RemoveFolder,
};

// Removes the folder and everything in it, depth first, without following
// symbolic links. A step that fails is handed to `remove_readonly` once.
// Throws std::filesystem::filesystem_error when the repeated step fails too (a
// missing folder included); what was removed by then stays removed.
void delete_folder(const std::filesystem::path& folder_path);

// The handler for a deletion step that failed on `path`: gives the owner write
// permission on `path`, and for a removal also on the folder holding it when
// that folder lies inside `tree` (on Linux an entry's removal is governed by
// its folder's write bit), then repeats `step` once. Gives the folder's entries
// when the step was ListFolder. Throws std::filesystem::filesystem_error when
// the repetition fails.
std::vector<std::filesystem::path> remove_readonly(DeletionStep step, const std::filesystem::path& path,
                                                   const std::filesystem::path& tree);

}  // namespace tolvane::toolkit
