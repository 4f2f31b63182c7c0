#include "toolkit/saved_options.h"

#include <cstdint>
#include <vector>

#include "platform/private_files.h"
#include "toolkit/error.h"

namespace tolvane::toolkit {

void save_all_in_record_path(const std::filesystem::path& path, const core::Json& record) {
    if (!record.is_object()) {
        throw Error("an options record must be a map");
    }
    std::vector<std::uint8_t> encoded = core::Json::to_msgpack(record);
    platform::write_private_file(path, encoded);
}

std::optional<core::Json> get_all_in_record_path(const std::filesystem::path& path) {
    auto content = platform::read_whole_file(path);
    if (!content || content->empty()) {
        return std::nullopt;
    }
    try {
        // Strict: the bytes must be one whole value with nothing after it.
        core::Json record = core::Json::from_msgpack(*content, true, false);
        if (record.is_discarded() || !record.is_object()) {
            return std::nullopt;
        }
        // A damaged text can decode to bytes that are not UTF-8, which would
        // fail later when the record is sent to the page; such a file counts
        // as damaged here.
        (void)record.dump();
        return record;
    } catch (const core::Json::exception&) {
        return std::nullopt;
    }
}

void save_selected_options(const ToolkitFolders& folders, const core::Json& selected_options) {
    if (!folders.data_save_directory) {
        throw Error("the folder for saved options could not be made");
    }
    save_all_in_record_path(*folders.data_save_directory / options_file_name, selected_options);
}

void load_last_saved_options(const ToolkitFolders& folders, const SavedOptionsCallback& set_last_saved_options) {
    if (!folders.data_save_directory) {
        return;
    }
    if (auto record = get_all_in_record_path(*folders.data_save_directory / options_file_name)) {
        set_last_saved_options(*record);
    }
}

}  // namespace tolvane::toolkit
