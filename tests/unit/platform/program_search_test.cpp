/*
 * Checks how a program's name becomes a file to run. program_candidates() joins the name to the
 * folders of a search path, whether or not they exist; find_program() takes the first candidate
 * that is an executable file, and falls back on the process's own search path when given none.
 */
#include "platform/program_search.h"

#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include "support/scoped_path.h"
#include "support/temporary_folder.h"

namespace tolvane::platform {
namespace {

namespace fs = std::filesystem;

TEST(ProgramSearch, ABareNameIsLookedForInEachFolderOfTheSearchPathAndEmptyEntriesNameNoFolder) {
    const struct {
        const char* search_path;
        std::vector<fs::path> candidates;
    } cases[] = {
        {"/a:/b", {"/a/x", "/b/x"}},
        // Read as the working folder by a shell; here never looked in.
        {"/a::/b", {"/a/x", "/b/x"}},
        {":/a", {"/a/x"}},
        {"/a:", {"/a/x"}},
        {"", {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.search_path);
        EXPECT_EQ(program_candidates("x", c.search_path), c.candidates);
    }
    // A name with a folder in it is taken as it is.
    EXPECT_EQ(program_candidates("bin/x", "/a"), std::vector<fs::path>{"bin/x"});
    EXPECT_EQ(program_candidates("/usr/bin/x", "/a"), std::vector<fs::path>{"/usr/bin/x"});
}

TEST(ProgramSearch, OnlyAnExecutableFileIsFoundAndTheFirstOneWins) {
    test::TemporaryFolder folder;
    // Searched in the order a, b, c, d: a holds a folder of that name and b a file without execute
    // permission, so both are passed over. Then c wins, and d shows that the search stops there.
    fs::create_directories(folder / "a" / "tool");  // a folder, not a program
    fs::create_directories(folder / "b");
    fs::create_directories(folder / "c");
    fs::create_directories(folder / "d");
    std::ofstream(folder / "b" / "tool") << "not executable";
    for (const auto* holder : {"c", "d"}) {
        std::ofstream(folder / holder / "tool") << "#!/bin/sh\n";
        fs::permissions(folder / holder / "tool", fs::perms::owner_all);
    }
    const std::string search = (folder / "a").string() + ":" + (folder / "b").string() + ":" + (folder / "c").string() +
                               ":" + (folder / "d").string();

    EXPECT_EQ(find_program("tool", search), folder / "c" / "tool");
    // A name with a folder in it bypasses the search path: the result is nothing, not the program
    // in c.
    EXPECT_EQ(find_program(folder / "b" / "tool", search), std::nullopt);
    EXPECT_EQ(find_program(folder / "d" / "tool", ""), folder / "d" / "tool");
    EXPECT_EQ(find_program("missing", search), std::nullopt);

    // Without a search path given, the process's PATH is searched.
    const testing::ScopedPath path(search);
    EXPECT_EQ(find_program("tool"), folder / "c" / "tool");
}

TEST(ProgramSearch, WithoutAPathTheSystemsProgramsAreStillFound) {
    const testing::ScopedPath unset(std::nullopt);
    // With PATH unset there must still be a default to search.
    EXPECT_FALSE(process_search_path().empty());
    const auto shell = find_program("sh");
    ASSERT_TRUE(shell);
    // Either folder may come first in that default.
    EXPECT_TRUE(*shell == "/bin/sh" || *shell == "/usr/bin/sh") << *shell;
}

}  // namespace
}  // namespace tolvane::platform
