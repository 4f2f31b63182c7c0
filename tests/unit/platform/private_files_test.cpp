/*
 * Checks the helpers that make, replace, restrict and read files, using real files in temporary
 * folders. A ReplacementFile makes a temporary beside its target, takes content through append(),
 * and is put in place by replace_target() or create_target(); destroyed without either, it is
 * expected to take its temporary with it. The other tests set up files, folders and links with
 * known modes or content and compare them after the call.
 */
#include "platform/private_files.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

#include "support/temporary_folder.h"

namespace tolvane::platform {
namespace {

namespace fs = std::filesystem;

// The span only views the text, which must outlive it; the literals passed in these tests do.
std::span<const std::uint8_t> bytes_of(std::string_view text) {
    return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

std::string content_of(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

// Whether another open file description can take the lock on `path` now.
bool lockable(const fs::path& path) {
    // An flock() lock belongs to the open file description, so opening the path anew makes a lock
    // held by this same process count as a conflict too.
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    // A file that cannot be opened also gives false, so a false result means "held" only where the
    // file is known to exist.
    if (fd < 0) {
        return false;
    }
    const bool taken = ::flock(fd, LOCK_EX | LOCK_NB) == 0;
    ::close(fd);
    return taken;
}

class ReplacementFileTest : public testing::Test {
protected:
    test::TemporaryFolder m_folder;
    fs::path m_target = m_folder / "options.bin";
};

TEST_F(ReplacementFileTest, TheTemporaryIsNamedForItsCleanUpPrivateAndHeldUntilItIsInPlace) {
    struct Case {
        TemporaryName name;
        std::string prefix;
        std::string suffix;
    };
    const Case cases[] = {
        {TemporaryName::Hidden, ".options.bin.", ""},
        {TemporaryName::DotTmp, "options.bin.", ".tmp"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.prefix + "XXXXXX" + c.suffix);
        // Puts "old" back in each round, since the round before replaced it.
        std::ofstream(m_target) << "old";
        ReplacementFile file(m_target, c.name);
        const std::string temporary = file.path().filename().string();
        EXPECT_EQ(file.path().parent_path(), m_folder.path());
        // Six characters stand between prefix and suffix: 13 + 6 + 0 = 19 for the hidden name and
        // 12 + 6 + 4 = 22 for the other.
        EXPECT_EQ(temporary.size(), c.prefix.size() + 6 + c.suffix.size());
        EXPECT_TRUE(temporary.starts_with(c.prefix) && temporary.ends_with(c.suffix)) << temporary;
        EXPECT_EQ(test::mode_of(file.path()), 0600);
        EXPECT_FALSE(lockable(file.path())) << "a temporary being written is held";

        // append() gives something that tests false on success, hence the negated assertions.
        ASSERT_FALSE(file.append(bytes_of("new ")));
        ASSERT_FALSE(file.append(bytes_of("content")));
        EXPECT_EQ(content_of(m_target), "old") << "the target keeps its content until the rename";
        file.replace_target();
        EXPECT_EQ(content_of(m_target), "new content");
        // The rename used up the temporary's name, so only the target is left even while `file` is
        // still alive.
        EXPECT_EQ(test::names_in(m_folder.path()), std::vector<std::string>{"options.bin"});
    }
}

TEST_F(ReplacementFileTest, AReplacementGivenUpLeavesTheTargetAsItWasAndNoTemporary) {
    std::ofstream(m_target) << "old";
    {
        ReplacementFile file(m_target, TemporaryName::DotTmp);
        // No call puts the content in place, so leaving this scope has to remove the temporary.
        ASSERT_FALSE(file.append(bytes_of("half of it")));
    }
    EXPECT_EQ(content_of(m_target), "old");
    EXPECT_EQ(test::names_in(m_folder.path()), std::vector<std::string>{"options.bin"});
}

TEST_F(ReplacementFileTest, AHeldTemporaryOutlivesTheCleanUpOfAbandonedOnes) {
    ReplacementFile file(m_target, TemporaryName::Hidden);
    // Old enough to count as abandoned, were it not held.
    fs::last_write_time(file.path(), fs::file_time_type::clock::now() - std::chrono::minutes(5));
    remove_abandoned_temporaries(m_target);
    EXPECT_TRUE(fs::exists(file.path()));
    ASSERT_FALSE(file.append(bytes_of("content")));
    // Needs the temporary still under its name, so it would fail had the clean-up taken it.
    file.replace_target();
    EXPECT_EQ(content_of(m_target), "content");
}

TEST_F(ReplacementFileTest, CreatingTheTargetRefusesOneThatExistsAndLeavesNoTemporaryEitherWay) {
    {
        ReplacementFile first(m_target, TemporaryName::Hidden);
        ASSERT_FALSE(first.append(bytes_of("first")));
        EXPECT_TRUE(first.create_target());
    }
    {
        ReplacementFile second(m_target, TemporaryName::Hidden);
        ASSERT_FALSE(second.append(bytes_of("second")));
        // Unlike replace_target(), this reports an existing target by returning false and keeps
        // its content.
        EXPECT_FALSE(second.create_target());
    }
    EXPECT_EQ(content_of(m_target), "first");
    EXPECT_EQ(test::names_in(m_folder.path()), std::vector<std::string>{"options.bin"});
}

TEST_F(ReplacementFileTest, AFolderThatDoesNotExistGivesNoTemporary) {
    EXPECT_THROW(ReplacementFile(m_folder / "missing" / "options.bin", TemporaryName::DotTmp), fs::filesystem_error);
}

// The mask covers the set-id and sticky bits besides the nine ordinary ones, so the comparisons
// below also fail on a stray one of those.
fs::perms permissions_of(const fs::path& path) {
    return fs::status(path).permissions() & fs::perms::mask;
}

TEST(PrivateFolders, AUniqueFolderIsNewPrivateAndNamedWithItsPrefix) {
    test::TemporaryFolder parent;
    const fs::path first = make_unique_private_folder(parent.path(), "driver-");
    const fs::path second = make_unique_private_folder(parent.path(), "driver-");
    EXPECT_NE(first, second);
    for (const auto& folder : {first, second}) {
        EXPECT_EQ(folder.parent_path(), parent.path());
        // 7 + 6 = 13 characters, of which the last six must differ between two calls with the same
        // prefix.
        EXPECT_EQ(folder.filename().string().size(), std::string("driver-").size() + 6);
        EXPECT_TRUE(folder.filename().string().starts_with("driver-"));
        EXPECT_TRUE(fs::is_directory(folder));
        EXPECT_EQ(permissions_of(folder), fs::perms::owner_all);
    }
    EXPECT_THROW(make_unique_private_folder(parent / "missing", "driver-"), fs::filesystem_error);
}

TEST(PrivateFolders, OnlyARealFolderOfThisUserIsOwn) {
    test::TemporaryFolder root;
    fs::create_directory(root / "folder");
    // A check that followed links would see the real folder behind this one and accept it.
    fs::create_directory_symlink(root / "folder", root / "link");
    std::ofstream(root / "file") << "x";
    EXPECT_TRUE(is_own_folder(root / "folder"));
    EXPECT_FALSE(is_own_folder(root / "link")) << "a link to a folder";
    EXPECT_FALSE(is_own_folder(root / "file"));
    EXPECT_FALSE(is_own_folder(root / "missing"));
    // Run as root, the test would own "/" and the expectation would not hold.
    if (::getuid() != 0) {
        EXPECT_FALSE(is_own_folder("/")) << "root's folder";
    }
}

TEST(PrivateFiles, AnEmptyPrivateFileIsMadeOnlyWhereNothingIsYet) {
    test::TemporaryFolder folder;
    // Even a mask that lets everyone read leaves it private.
    const mode_t mask = ::umask(0);
    // The mask belongs to the whole process, so it is cleared for this call alone. At 0 it takes
    // no bits away, which leaves the function itself to keep group and others out.
    make_empty_private_file(folder / "new.db");
    ::umask(mask);
    EXPECT_EQ(content_of(folder / "new.db"), "");
    EXPECT_EQ(permissions_of(folder / "new.db"), fs::perms::owner_read | fs::perms::owner_write);

    std::ofstream(folder / "old.db") << "rows";
    // Finding a file already there is no error; its content stays.
    make_empty_private_file(folder / "old.db");
    EXPECT_EQ(content_of(folder / "old.db"), "rows");
}

TEST(PrivateFiles, ATreeRestrictedToItsOwnerKeepsTheOwnersRightsAndLeavesLinkTargetsAlone) {
    test::TemporaryFolder root;
    const fs::path tree = root / "profile";
    fs::create_directories(tree / "Default" / "Cache");
    std::ofstream(tree / "Local State") << "{}";
    std::ofstream(tree / "Default" / "README") << "read me";
    std::ofstream(tree / "Default" / "Cache" / "data_0") << "0";
    std::ofstream(tree / "helper") << "#!/bin/sh\n";
    std::ofstream(root / "outside") << "not ours to change";
    // chmod() follows links, so changing this entry by its path would change the file outside the
    // tree.
    fs::create_symlink(root / "outside", tree / "SingletonCookie");
    struct Entry {
        fs::path path;
        int before;
        int after;
    };
    // Only the bits of group and others go: 0775 becomes 0700, 0666 becomes 0600, and the
    // read-only 0400 gains no write bit. The last entry is reached from the tree only through the
    // link and must keep 0644.
    const Entry entries[] = {
        {tree, 0755, 0700},
        {tree / "Local State", 0644, 0600},
        {tree / "Default", 0775, 0700},
        {tree / "Default" / "README", 0666, 0600},
        {tree / "Default" / "Cache", 0711, 0700},
        {tree / "Default" / "Cache" / "data_0", 0400, 0400},
        {tree / "helper", 0755, 0700},
        {root / "outside", 0644, 0644},
    };
    for (const auto& entry : entries) {
        // Set explicitly, because the modes that new files get depend on the mask of the test run.
        ASSERT_EQ(::chmod(entry.path.c_str(), static_cast<mode_t>(entry.before)), 0) << entry.path;
    }
    restrict_tree_to_owner(tree);
    for (const auto& entry : entries) {
        EXPECT_EQ(test::mode_of(entry.path), entry.after) << entry.path;
    }
}

TEST(PrivateFiles, AFileIsReadInPiecesThatMakeItWholeAndAFolderIsNoFile) {
    test::TemporaryFolder folder;
    std::string large(600 * 1024, '\0');
    for (std::size_t i = 0; i < large.size(); ++i) {
        // The letters repeat every 23 bytes, which divides no power of two, so neighbouring pieces
        // of such a size start at different letters and swapping them would show.
        large[i] = static_cast<char>('a' + i % 23);
    }
    std::ofstream(folder / "large", std::ios::binary) << large;
    std::string read;
    int pieces = 0;
    EXPECT_TRUE(read_file_in_pieces(folder / "large", [&](std::span<const std::uint8_t> piece) {
        // Copied during the call, so the test does not rely on the piece staying valid afterwards.
        read.append(reinterpret_cast<const char*>(piece.data()), piece.size());
        ++pieces;
    }));
    EXPECT_EQ(read, large);
    EXPECT_GT(pieces, 1) << "read whole";
    EXPECT_EQ(read_whole_file(folder / "large"), std::vector<std::uint8_t>(large.begin(), large.end()));

    const auto ignore = [](std::span<const std::uint8_t>) {};
    // On Linux a folder can be opened for reading and fails only at the read, so this is a
    // different case from the missing file.
    EXPECT_FALSE(read_file_in_pieces(folder.path(), ignore));
    EXPECT_FALSE(read_file_in_pieces(folder / "missing", ignore));
    EXPECT_EQ(read_whole_file(folder.path()), std::nullopt);
}

}  // namespace
}  // namespace tolvane::platform
