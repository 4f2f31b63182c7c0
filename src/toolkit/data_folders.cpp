/*
 * Makes the program's folders one level at a time and deletes a folder tree step by step. On the
 * way down, each path is the next get_path call's parent, so one failure empties every path below
 * it without further checks. initialise_toolkit_folders has to run before make_product_folders,
 * which reads the vendor folder from the same ToolkitFolders and fills three more of its members.
 * Deletion goes from delete_folder into the recursive remove_tree; each step there is tried
 * through attempt, and a failed one goes to remove_readonly, which loosens permissions and either
 * succeeds on the repetition or throws.
 */
#include "toolkit/data_folders.h"

#include <system_error>

#include "platform/private_files.h"

namespace tolvane::toolkit {

namespace fs = std::filesystem;

namespace {

// std::filesystem::remove, but a missing entry is an error, as it is to the
// system's own calls.
std::error_code remove_entry(const fs::path& path) {
    std::error_code error;
    // False with a clear error means that nothing was there. Only that case is rewritten; a real
    // failure, such as a refused permission, keeps its own code.
    if (!fs::remove(path, error) && !error) {
        error = std::make_error_code(std::errc::no_such_file_or_directory);
    }
    return error;
}

const char* step_text(DeletionStep step) {
    switch (step) {
        case DeletionStep::ListFolder:
            return "cannot list folder";
        case DeletionStep::RemoveFile:
            return "cannot remove file";
        case DeletionStep::RemoveFolder:
            return "cannot remove folder";
    }
    return "cannot delete";
}

// One attempt of a deletion step. The listing lands in `entries`.
std::error_code run_step(DeletionStep step, const fs::path& path, std::vector<fs::path>& entries) {
    switch (step) {
        case DeletionStep::ListFolder: {
            entries.clear();
            std::error_code error;
            // The whole listing is gathered before the caller removes anything, so no entry
            // disappears while the iterator still stands on the folder.
            fs::directory_iterator it(path, error);
            // The error is tested first, since a failed increment also moves the iterator to the
            // end and would otherwise look like a finished listing.
            for (; !error && it != fs::directory_iterator(); it.increment(error)) {
                entries.push_back(it->path());
            }
            return error;
        }
        case DeletionStep::RemoveFile:
        case DeletionStep::RemoveFolder:
            return remove_entry(path);
    }
    return std::make_error_code(std::errc::invalid_argument);
}

// Compares whole components, not characters: "a/bc" does not lie in "a/b", while "a/b/c" and "a/b"
// itself do. The shorter "a" runs out of components before the tree does and gives false.
bool lies_inside(const fs::path& folder, const fs::path& tree) {
    auto folder_part = folder.begin();
    for (const auto& tree_part : tree) {
        if (folder_part == folder.end() || *folder_part != tree_part) {
            return false;
        }
        ++folder_part;
    }
    return true;
}

std::vector<fs::path> attempt(DeletionStep step, const fs::path& path, const fs::path& tree) {
    std::vector<fs::path> entries;
    // An error code that converts to false means success. After a failure the partly filled list
    // is dropped, and remove_readonly lists again from the start.
    if (!run_step(step, path, entries)) {
        return entries;
    }
    return remove_readonly(step, path, tree);
}

// The status is that of the entry itself, so a link to a folder is removed as a file and its
// target stays untouched. A status that cannot be read also gives false, which leaves the error to
// the removal step.
bool is_real_folder(const fs::path& path) {
    std::error_code error;
    return fs::symlink_status(path, error).type() == fs::file_type::directory;
}

// `tree` stays the root through the whole recursion, as the limit for permission changes. The
// folder comes last because only an empty one can be removed; an exception from any step ends the
// entire walk.
void remove_tree(const fs::path& folder, const fs::path& tree) {
    for (const auto& entry : attempt(DeletionStep::ListFolder, folder, tree)) {
        if (is_real_folder(entry)) {
            remove_tree(entry, tree);
        } else {
            attempt(DeletionStep::RemoveFile, entry, tree);
        }
    }
    attempt(DeletionStep::RemoveFolder, folder, tree);
}

}  // namespace

OptionalPath get_path(const OptionalPath& parent_path, std::string_view folder_name) {
    if (!parent_path) {
        return std::nullopt;
    }
    fs::path joined = *parent_path / folder_name;
    std::error_code error;
    bool present = fs::exists(joined, error);
    // A missing entry is no error to exists. An error means that its presence cannot be told, and
    // then nothing is made.
    if (error) {
        return std::nullopt;
    }
    if (!present && !platform::make_private_folder(joined, error)) {
        return std::nullopt;
    }
    return joined;
}

ToolkitFolders initialise_toolkit_folders(const OptionalPath& application_data_folder) {
    ToolkitFolders folders;
    folders.default_parent_path = application_data_folder;
    if (application_data_folder) {
        try {
            platform::make_private_folders(*application_data_folder);
        } catch (const fs::filesystem_error&) {
            // Left to get_path below, which then gives no path for the vendor folder.
        }
    }
    folders.company_specific_directory = get_path(folders.default_parent_path, company_folder_name);
    // Nothing reads or writes it; it lies with the rest of the program's
    // folders rather than in whatever folder the program was started in.
    folders.assets_directory = get_path(folders.company_specific_directory, "assets");
    return folders;
}

HostFolders make_product_folders(ToolkitFolders& toolkit, std::string_view account_name) {
    HostFolders host;
    host.software_specific_directory = get_path(toolkit.company_specific_directory, account_name);
    toolkit.data_save_directory = get_path(host.software_specific_directory, "customer_defaults");
    toolkit.profiles_directory = get_path(host.software_specific_directory, "profiles");
    toolkit.dynamic_directory = get_path(host.software_specific_directory, "dynamic");
    host.electron_app_directory = get_path(toolkit.company_specific_directory, "electron");
    host.temp_directory = get_path(toolkit.company_specific_directory, "temp");
    // The program file is neither looked for nor made, so a path here does not prove that it
    // exists.
    if (host.electron_app_directory) {
        host.exe_path = *host.electron_app_directory / "electron.exe";
    }
    return host;
}

OptionalPath protection_key_path(const platform::UserEnvironment& environment) {
    auto config = platform::config_folder(environment);
    if (!config) {
        return std::nullopt;
    }
    return *config / company_folder_name / "protection.key";
}

std::vector<fs::path> remove_readonly(DeletionStep step, const fs::path& path, const fs::path& tree) {
    // A failed permission change is not reported on its own: the repeated step
    // then fails and carries the error.
    platform::clear_read_only(path);
    if (step != DeletionStep::ListFolder) {
        fs::path holder = path.parent_path();
        // Keeps permission changes from reaching above the tree. With the tree "d/t", removing
        // "d/t/x/f" may loosen "d/t/x", but removing "d/t" itself leaves its holder "d" alone.
        if (lies_inside(holder, tree)) {
            platform::clear_read_only(holder);
        }
    }
    std::vector<fs::path> entries;
    if (auto error = run_step(step, path, entries)) {
        throw fs::filesystem_error(step_text(step), path, error);
    }
    return entries;
}

void delete_folder(const fs::path& folder_path) {
    std::error_code error;
    // A missing folder passes this test, as its type is not a link, and is reported by the listing
    // step instead.
    if (fs::symlink_status(folder_path, error).type() == fs::file_type::symlink) {
        // Following the link would empty a folder outside the tree.
        throw fs::filesystem_error("cannot delete a symbolic link as a folder", folder_path,
                                   std::make_error_code(std::errc::not_a_directory));
    }
    // "a/b/" names the same tree as "a/b"; the handler compares components.
    fs::path tree = folder_path.has_filename() ? folder_path : folder_path.parent_path();
    remove_tree(tree, tree);
}

}  // namespace tolvane::toolkit
