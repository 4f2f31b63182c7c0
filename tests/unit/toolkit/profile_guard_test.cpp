/*
 * Exercises the guard around a browser profile with a fake process table and a real folder on
 * disk. The profile's lock is a symbolic link named SingletonLock whose target text is a host
 * name, a dash and a process id. The fixture gives each test its own folder and the same four
 * processes; a test then points the link at one of them, alters the table if needed, and asks the
 * toolkit who holds the profile, whether it is in use, or to end the holder. The last test leaves
 * the table aside and covers the account lock, which lasts as long as the object returned for it.
 */
#include "toolkit/profile_guard.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <functional>

#include "support/fake_process_table.h"
#include "support/temporary_folder.h"

namespace tolvane::testing {
namespace {

using platform::ProcessInfo;

ProcessInfo process(platform::ProcessId pid, platform::ProcessId parent, const char* name) {
    ProcessInfo info{pid, name, {}, "/"};
    info.parent = parent;
    return info;
}

class ProfileGuardTest : public ::testing::Test {
protected:
    ProfileGuardTest() {
        std::filesystem::create_directories(profile);
        // A crashed run's driver (10), its browser (11) with a helper (12),
        // and an unrelated process.
        table.processes = {process(10, 1, "chromedriver"), process(11, 10, "chromium"), process(12, 11, "chromium"),
                           process(30, 1, "bash")};
        // Only process 11 is given a command line that names the profile. Helper 12 can be tied to
        // it only through its parent.
        table.arguments[11] = {"/usr/lib/chromium/chromium", "--user-data-dir=" + profile.string(), "--no-first-run"};
    }

    // Points the lock at `target`, which is plain text and need not exist as a file. The old link
    // has to go first, because create_symlink fails on a name that is taken; removing a link that
    // is not there is no error.
    void lock_names(const std::string& target) {
        std::filesystem::remove(profile / "SingletonLock");
        std::filesystem::create_symlink(target, profile / "SingletonLock");
    }

    test::TemporaryFolder folder;
    // Built from `folder`, so it must stay declared after it: members are initialised in the order
    // of their declaration.
    std::filesystem::path profile = folder / "profiles" / "prof_ann";
    FakeProcessTable table;
};

TEST_F(ProfileGuardTest, TheBrowserThatStillHoldsTheProfileGoesWithItsDriverAndHelpers) {
    lock_names(toolkit::this_host() + "-11");
    EXPECT_EQ(toolkit::browser_holding(profile, table, toolkit::this_host()), 11);
    EXPECT_TRUE(toolkit::end_stale_browser(profile, table));
    // The lock names 11, yet its parent 10 and its child 12 are ended too. Process 30 shares
    // parent 1 with the driver and is left alone.
    EXPECT_EQ(table.killed, (std::vector<platform::ProcessId>{10, 11, 12}))
        << "the driver first, so it starts nothing new";
}

TEST_F(ProfileGuardTest, ALockThatNamesNoLiveBrowserOfThisProfileEndsNothing) {
    struct Case {
        const char* name;
        std::string lock;
        // Runs after the table and the lock have been set up, to alter the table for this case
        // only.
        std::function<void()> change;
    };
    const std::vector<Case> cases = {
        {"no lock at all", "", [] {}},
        {"another host's browser", "some-other-host-11", [] {}},
        {"a process that is gone", toolkit::this_host() + "-99", [] {}},
        {"a process id given to another program since", toolkit::this_host() + "-30", [] {}},
        {"a browser on another profile", toolkit::this_host() + "-11",
         [this] {
             table.arguments[11] = {"chromium", "--user-data-dir=" + (folder / "other").string()};
         }},
        {"a browser that has ended but is not yet reaped", toolkit::this_host() + "-11",
         [this] { table.processes[1].exited = true; }},
        {"a lock that is no process id", toolkit::this_host() + "-eleven", [] {}},
    };
    // Copies of the fixture's table, put back before each case, since a case's `change` may have
    // edited it.
    const auto processes = table.processes;
    const auto arguments = table.arguments;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        table.processes = processes;
        table.arguments = arguments;
        // Needed here as well as in lock_names, which is not called for a case without a lock; the
        // previous case's link would otherwise remain.
        std::filesystem::remove(profile / "SingletonLock");
        if (!c.lock.empty()) {
            lock_names(c.lock);
        }
        c.change();
        EXPECT_FALSE(toolkit::end_stale_browser(profile, table));
        // `killed` is not reset between cases, so it must stay empty through the whole loop.
        EXPECT_TRUE(table.killed.empty());
    }
}

TEST_F(ProfileGuardTest, AProfileIsInUseWhileItsLockNamesALiveProcessHereOrAnotherMachine) {
    struct Case {
        const char* name;
        std::string lock;
        bool in_use;
    };
    // The question is wider than the one end_stale_browser asks: a lock naming process 30, or
    // another host, ends nothing there but counts as in use here.
    const std::vector<Case> cases = {
        {"no lock at all", "", false},
        // Whatever its command line says: the browser of the lock may have
        // been given the profile by another spelling of its path.
        {"a live process of this machine", toolkit::this_host() + "-30", true},
        {"another machine's browser", "some-other-host-11", true},
        {"a process that is gone", toolkit::this_host() + "-99", false},
        {"a lock that is no process id", toolkit::this_host() + "-eleven", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::filesystem::remove(profile / "SingletonLock");
        if (!c.lock.empty()) {
            lock_names(c.lock);
        }
        EXPECT_EQ(toolkit::profile_in_use(profile, &table), c.in_use);
    }

    // An ended process that waits to be reaped holds nothing.
    lock_names(toolkit::this_host() + "-11");
    // Index 1 is process 11, the one the lock names.
    table.processes[1].exited = true;
    EXPECT_FALSE(toolkit::profile_in_use(profile, &table));

    // Without a table the system is asked: this very process runs.
    lock_names(toolkit::this_host() + "-" + std::to_string(::getpid()));
    EXPECT_TRUE(toolkit::profile_in_use(profile, nullptr));
}

TEST_F(ProfileGuardTest, OneRunAtATimeHoldsTheAccount) {
    auto first = toolkit::lock_account(profile);
    ASSERT_TRUE(first);
    EXPECT_TRUE(std::filesystem::exists(profile / toolkit::kAccountLockFile));
    EXPECT_FALSE(toolkit::lock_account(profile)) << "a second run, of this copy or another, is refused";
    // The parent folder serves as a second account; the fixture created it along with the profile.
    // The lock taken here is given up at the end of the statement.
    EXPECT_TRUE(toolkit::lock_account(folder / "profiles")) << "another account is free";
    // Dropping the object frees the account, so the same call that was refused above now succeeds.
    first.reset();
    EXPECT_TRUE(toolkit::lock_account(profile));
}

}  // namespace
}  // namespace tolvane::testing
