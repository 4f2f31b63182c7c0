/*
 * Checks who may reach the files and folders that the private file functions make, and how those
 * functions replace, create, read and clean up files. The tests read access lists back from
 * Windows as text through access_list and compare the account of each entry with user_sid. The
 * clean-up test uses age to set a file's time back, so that it need not wait for a file to grow
 * old.
 */
#include "platform/private_files.h"

#include <windows.h>

#include <aclapi.h>
#include <sddl.h>

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <string>
#include <thread>

#include "support/temporary_folder.h"

namespace tolvane::platform {
namespace {

// Gives the user's identifier in its text form, "S-1-...", the same form in which access_list
// shows an account that has no short name.
std::wstring user_sid() {
    HANDLE token = nullptr;
    ::OpenProcessToken(::GetCurrentProcess(), TOKEN_QUERY, &token);
    // Receives a TOKEN_USER and, behind it, the identifier that its Sid member points to, so the
    // buffer must live until the text is made.
    unsigned char buffer[512];
    DWORD size = 0;
    ::GetTokenInformation(token, TokenUser, buffer, sizeof buffer, &size);
    ::CloseHandle(token);
    wchar_t* text = nullptr;
    ::ConvertSidToStringSidW(reinterpret_cast<TOKEN_USER*>(buffer)->User.Sid, &text);
    // Copied before the system's own text is freed.
    std::wstring sid(text);
    ::LocalFree(text);
    return sid;
}

// Makes `path` ten minutes old, through a handle that asks only to change its
// times, which a writer's share mode does not refuse.
void age(const std::filesystem::path& path) {
    HANDLE file =
        ::CreateFileW(path.c_str(), FILE_WRITE_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                      nullptr, OPEN_EXISTING, 0, nullptr);
    // On failure this leaves age alone, not the test that called it.
    ASSERT_NE(file, INVALID_HANDLE_VALUE);
    FILETIME now{};
    ::GetSystemTimeAsFileTime(&now);
    // A file time is one 64-bit number kept in two halves. Joining them lets the subtraction
    // borrow from the high half.
    ULARGE_INTEGER time{{now.dwLowDateTime, now.dwHighDateTime}};
    // The unit is 100 nanoseconds, ten million to the second: 10 * 60 * 10,000,000 is
    // 6,000,000,000, too much for 32 bits, hence the ULL.
    time.QuadPart -= 10ULL * 60 * 10'000'000;
    const FILETIME old{time.LowPart, time.HighPart};
    // Of the three times, the last write alone is set; a null leaves the creation and access times
    // as they are.
    EXPECT_TRUE(::SetFileTime(file, nullptr, nullptr, &old));
    ::CloseHandle(file);
}

// The access list of `path` in its text form, "D:P(A;;FA;;;S-1-...)".
std::wstring access_list(const std::filesystem::path& path) {
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    if (::GetNamedSecurityInfoW(path.c_str(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr, nullptr, nullptr,
                                nullptr, &descriptor) != ERROR_SUCCESS) {
        // This text holds no account, so the callers' search for the user's identifier fails and
        // prints it.
        return L"unreadable";
    }
    wchar_t* text = nullptr;
    ::ConvertSecurityDescriptorToStringSecurityDescriptorW(descriptor, SDDL_REVISION_1, DACL_SECURITY_INFORMATION,
                                                           &text, nullptr);
    std::wstring list(text != nullptr ? text : L"");
    ::LocalFree(text);
    ::LocalFree(descriptor);
    return list;
}

// Bytes come back unchanged, line ends included. A file that cannot be opened reads as empty.
std::string content(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

TEST(PrivateFilesOnWindows, FoldersAndFilesGrantTheUserAloneAndInheritNothing) {
    test::TemporaryFolder folder;
    make_private_folders(folder / "a" / "b");
    write_private_file(folder / "a" / "b" / "options.mk", "saved");
    make_empty_private_file(folder / "a" / "empty.db");
    // Windows keeps the list as it was given, "D:P(A;OICI;FA;;;<user>)";
    // Wine keeps a file's Unix mode instead and reads a list back from it,
    // which grants the system too and is not protected. Either way no entry
    // may name anyone else: Everyone, the Users group, any signed-in user.
    const std::wstring user = user_sid();
    for (const auto& path :
         {folder / "a", folder / "a" / "b", folder / "a" / "b" / "options.mk", folder / "a" / "empty.db"}) {
        SCOPED_TRACE(path.string());
        const std::wstring list = access_list(path);
        const bool is_folder = std::filesystem::is_directory(path);
        // With the user as S-1-5-21-7, a folder must show "(A;OICI;FA;;;S-1-5-21-7)" and a file
        // "(A;;FA;;;S-1-5-21-7)". OICI hands the entry on to the files and folders made inside.
        EXPECT_NE(list.find(L"(A;" + std::wstring(is_folder ? L"OICI" : L"") + L";FA;;;" + user + L")"),
                  std::wstring::npos)
            << std::filesystem::path(list).string();
        // Goes from one opening bracket to the next; the step past the bracket keeps the search
        // from finding the same entry again.
        for (std::size_t at = 0; (at = list.find(L'(', at)) != std::wstring::npos; ++at) {
            const std::wstring entry = list.substr(at, list.find(L')', at) - at + 1);
            // The account stands between the last semicolon and the closing bracket. In
            // "(A;;FA;;;SY)", of 12 characters, that semicolon is at 8, so 12 - 8 - 2 = 2
            // characters are taken from 9: "SY", the system's account.
            const std::wstring trustee = entry.substr(entry.rfind(L';') + 1, entry.size() - entry.rfind(L';') - 2);
            EXPECT_TRUE(trustee == user || trustee == L"SY") << std::filesystem::path(entry).string();
        }
    }
    EXPECT_TRUE(is_own_folder(folder / "a"));
    // It is the user's own, yet not a folder.
    EXPECT_FALSE(is_own_folder(folder / "a" / "empty.db"));
    EXPECT_EQ(content(folder / "a" / "b" / "options.mk"), "saved");
}

// No entry of `path`'s access list names anyone but the user and the system.
void expect_the_users_alone(const std::filesystem::path& path, const std::wstring& user) {
    SCOPED_TRACE(path.string());
    const std::wstring list = access_list(path);
    // Needed beside the loop, which would pass a list without entries.
    EXPECT_NE(list.find(user), std::wstring::npos) << std::filesystem::path(list).string();
    for (std::size_t at = 0; (at = list.find(L'(', at)) != std::wstring::npos; ++at) {
        const std::wstring entry = list.substr(at, list.find(L')', at) - at + 1);
        const std::wstring trustee = entry.substr(entry.rfind(L';') + 1, entry.size() - entry.rfind(L';') - 2);
        EXPECT_TRUE(trustee == user || trustee == L"SY") << std::filesystem::path(entry).string();
    }
}

// Covers a folder, a folder in it and a file at both levels, so a change that stopped at the top
// would show.
TEST(PrivateFilesOnWindows, ATreeMadeOpenBecomesTheUsersAlone) {
    // Made as any program makes them, with the access the folder above hands on.
    test::TemporaryFolder folder;
    const auto tree = folder / "profile";
    std::filesystem::create_directories(tree / "Default");
    std::ofstream(tree / "Variations") << "v";
    std::ofstream(tree / "Default" / "README") << "r";

    restrict_tree_to_owner(tree);
    const std::wstring user = user_sid();
    for (const auto& path : {tree, tree / "Default", tree / "Variations", tree / "Default" / "README"}) {
        expect_the_users_alone(path, user);
    }
    // The user must still be able to read what was there before.
    EXPECT_EQ(content(tree / "Default" / "README"), "r");
}

TEST(PrivateFilesOnWindows, AReplacementIsWholeAndAnExclusiveCreationHasOneWinner) {
    test::TemporaryFolder folder;
    const auto target = folder / "record";
    write_private_file(target, "old");
    write_private_file(target, "new");
    EXPECT_EQ(content(target), "new");
    const std::string first = "first";
    const std::string second = "second";
    // The span points into the string it is given and copies nothing, so both texts are named
    // variables that outlive the calls.
    const auto bytes = [](const std::string& text) {
        return std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size());
    };
    EXPECT_TRUE(create_private_file_exclusively(folder / "key", bytes(first)));
    // The loser is told so by the result, and the check below shows that it left the winner's
    // bytes alone.
    EXPECT_FALSE(create_private_file_exclusively(folder / "key", bytes(second)));
    EXPECT_EQ(content(folder / "key"), "first");
    // The exact list also catches a temporary file left by the replacement or by the refused
    // creation.
    EXPECT_EQ(test::names_in(folder.path()), (std::vector<std::string>{"key", "record"})) << "a temporary stayed";
    EXPECT_EQ(read_whole_file(folder / "key"), std::vector<std::uint8_t>(first.begin(), first.end()));
    EXPECT_FALSE(read_whole_file(folder.path()).has_value()) << "a folder reads as a file";
    EXPECT_FALSE(read_whole_file(folder / "missing").has_value());
}

// Of the four files, three each miss one condition for removal: one is held, one is new and one
// has another shape of name. Dropping a condition from the clean-up would delete one of them.
TEST(PrivateFilesOnWindows, OnlyAnOldTemporaryThatNoWriterHoldsIsRemoved) {
    test::TemporaryFolder folder;
    const auto target = folder / "options.mk";
    // An abandoned one, ten minutes old, and one that a writer holds, as old.
    std::ofstream(folder / ".options.mk.Abc123") << "left";
    // Has to stay in scope until the checks are done, as it stands for the writer still at work.
    ReplacementFile held(target, TemporaryName::Hidden);
    age(folder / ".options.mk.Abc123");
    age(held.path());
    // And a new one nobody holds, and a name of another shape.
    std::ofstream(folder / ".options.mk.New456") << "new";
    // Seven characters follow the last dot where the others have six. It is made old below, so its
    // name is what must save it.
    std::ofstream(folder / ".options.mk.toolong") << "other";
    age(folder / ".options.mk.toolong");

    remove_abandoned_temporaries(target);
    EXPECT_FALSE(std::filesystem::exists(folder / ".options.mk.Abc123"));
    EXPECT_TRUE(std::filesystem::exists(held.path()));
    EXPECT_TRUE(std::filesystem::exists(folder / ".options.mk.New456"));
    EXPECT_TRUE(std::filesystem::exists(folder / ".options.mk.toolong"));
}

TEST(PrivateFilesOnWindows, ClearingReadOnlyLetsTheFileBeRemoved) {
    test::TemporaryFolder folder;
    const auto file = folder / "locked";
    std::ofstream(file) << "x";
    ASSERT_TRUE(::SetFileAttributesW(file.c_str(), FILE_ATTRIBUTE_READONLY));
    std::error_code error;
    // Shows that the attribute really stands in the way; without this the removal below would
    // prove nothing.
    EXPECT_FALSE(std::filesystem::remove(file, error));
    // A false result means success here: the missing file below gives true.
    EXPECT_FALSE(clear_read_only(file));
    EXPECT_TRUE(std::filesystem::remove(file));
    EXPECT_TRUE(clear_read_only(folder / "missing"));
}

}  // namespace
}  // namespace tolvane::platform
