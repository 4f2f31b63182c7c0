// Opening a file with the program the desktop associates with it, the way a
// double click would. The interface lets tests hand in an opener of their own;
// the Linux form starts xdg-open without a shell and without waiting for it,
// the Windows form hands the file to the shell (ShellExecuteW).
#pragma once

#include <filesystem>
#include <memory>
#include <string>

namespace tolvane::platform {

class FileOpener {
public:
    virtual ~FileOpener() = default;

    // Hands `path` to the associated program and returns without waiting for
    // it. Throws std::system_error when the opener cannot be started.
    virtual void open(const std::filesystem::path& path) = 0;
};

// The desktop's own opener: on Linux an XdgFileOpener of xdg-open, on
// Windows a ShellFileOpener.
std::shared_ptr<FileOpener> system_file_opener();

#if defined(_WIN32)
// The Windows form: the shell's "open" verb, as a double click uses it.
class ShellFileOpener final : public FileOpener {
public:
    // An empty path is refused, and the shell's failure to find the file or
    // a program for it is thrown, as std::system_error.
    void open(const std::filesystem::path& path) override;
};
#else
// The Linux form.
class XdgFileOpener final : public FileOpener {
public:
    // `program` is looked up on the PATH unless it holds a "/".
    explicit XdgFileOpener(std::string program = "xdg-open");

    // `path` arrives as the program's one argument, byte for byte, except that
    // a relative path starting with "-" gets "./" in front so that it is not
    // taken for an option. An empty path is refused with std::system_error.
    void open(const std::filesystem::path& path) override;

private:
    std::string m_program;
};
#endif

}  // namespace tolvane::platform
