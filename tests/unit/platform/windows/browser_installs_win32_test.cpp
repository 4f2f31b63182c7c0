/*
 * Registers made-up browser paths in the user's part of the registry and checks what
 * installed_browser_paths makes of them. An AppPathEntry writes the entry when it is made and
 * deletes it when its block ends, so the lookup has to run while the object lives. The temporary
 * folder is declared first and outlives both entries.
 */
#include "platform/browser_installs.h"

#include <windows.h>

#include <gtest/gtest.h>

#include <fstream>
#include <string>

#include "support/temporary_folder.h"

namespace tolvane::platform {
namespace {

// Registers `path` as the user's App Paths entry of `executable` for the
// life of the object, and removes the entry after.
class AppPathEntry {
public:
    AppPathEntry(const std::wstring& executable, const std::wstring& value)
        : m_key(L"Software\\Microsoft\\Windows\\CurrentVersion\\App Paths\\" + executable) {
        HKEY key = nullptr;
        EXPECT_EQ(::RegCreateKeyExW(HKEY_CURRENT_USER, m_key.c_str(), 0, nullptr, 0, KEY_SET_VALUE, nullptr, &key,
                                    nullptr),
                  ERROR_SUCCESS);
        // The size is in bytes and counts the closing zero: ten characters are passed as (10 + 1)
        // * 2 = 22 bytes.
        EXPECT_EQ(::RegSetValueExW(key, nullptr, 0, REG_SZ, reinterpret_cast<const BYTE*>(value.c_str()),
                                   static_cast<DWORD>((value.size() + 1) * sizeof(wchar_t))),
                  ERROR_SUCCESS);
        ::RegCloseKey(key);
    }
    ~AppPathEntry() { ::RegDeleteKeyW(HKEY_CURRENT_USER, m_key.c_str()); }
    // A copy would delete the same key, ending the registration while the other object still
    // stands for it.
    AppPathEntry(const AppPathEntry&) = delete;
    AppPathEntry& operator=(const AppPathEntry&) = delete;

private:
    std::wstring m_key;
};

TEST(BrowserInstallsOnWindows, TheUsersAppPathsEntryIsFoundWhenItsFileExists) {
    test::TemporaryFolder folder;
    const auto chrome = folder / "chrome.exe";
    std::ofstream(chrome) << "stand-in";
    {
        // Quoted, as some installers register it.
        AppPathEntry entry(L"chrome.exe", L"\"" + chrome.wstring() + L"\"");
        const auto found = installed_browser_paths(InstalledBrowser::Chrome);
        ASSERT_FALSE(found.empty());
        // The registered path comes first, whatever other Chrome the machine has, and without its
        // quotes.
        EXPECT_EQ(found.front(), chrome);
        // Edge's entry is its own.
        for (const auto& path : installed_browser_paths(InstalledBrowser::Edge)) {
            EXPECT_NE(path, chrome);
        }
    }
    {
        // The folder "gone" is not made, so the entry names a missing file. A real Edge may still
        // be found.
        AppPathEntry entry(L"msedge.exe", (folder / "gone" / "msedge.exe").wstring());
        for (const auto& path : installed_browser_paths(InstalledBrowser::Edge)) {
            EXPECT_TRUE(std::filesystem::is_regular_file(path)) << path.string() << " does not exist";
        }
    }
}

}  // namespace
}  // namespace tolvane::platform
