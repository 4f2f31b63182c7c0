// A file opener that records what it was asked to open instead of starting a
// program, and can be told to fail as an opener that cannot be started does.
#pragma once

#include <cerrno>
#include <filesystem>
#include <mutex>
#include <system_error>
#include <vector>

#include "platform/file_opener.h"

namespace tolvane::testing {

class RecordingOpener final : public platform::FileOpener {
public:
    void open(const std::filesystem::path& path) override {
        std::lock_guard lock(m_mutex);
        if (fail) {
            throw std::system_error(ENOENT, std::generic_category(), "no opener is installed");
        }
        m_opened.push_back(path);
    }
    std::vector<std::filesystem::path> opened() {
        std::lock_guard lock(m_mutex);
        return m_opened;
    }

    bool fail = false;

private:
    std::mutex m_mutex;
    std::vector<std::filesystem::path> m_opened;
};

}  // namespace tolvane::testing
