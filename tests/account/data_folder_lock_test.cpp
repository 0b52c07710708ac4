#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <cerrno>
#include <optional>

#include <gtest/gtest.h>

#include "account/data_folder_lock.h"
#include "fixtures/file_facts.h"
#include "fixtures/sandbox.h"

extern char** environ;

namespace tamri {
namespace {

using test::Sandbox;

TEST(DataFolderLockTest, OneHolderAtATimeAndFreeAgainWhenItEnds) {
    Sandbox sandbox;
    const auto folder = sandbox / "data" / "com.tamri.desktop";
    {
        auto first = DataFolderLock::create(folder);
        ASSERT_TRUE(first) << first.error();
        EXPECT_EQ(0700u, test::mode_of(folder));
        // flock conflicts between two opens even inside one process, as between two clients.
        auto second = DataFolderLock::create(folder);
        ASSERT_FALSE(second);
        EXPECT_EQ(EWOULDBLOCK, second.error());
        EXPECT_EQ("another client is already running on the data folder " + folder.string(),
                  data_folder_lock_failure(folder, second.error()));

        DataFolderLock moved = std::move(*first);
        EXPECT_FALSE(DataFolderLock::create(folder)) << "a moved lock is still held";
    }
    EXPECT_TRUE(DataFolderLock::create(folder));
}

// sing-box outlives a crashed client; were the lock inherited, no later client could start.
TEST(DataFolderLockTest, ProgramsStartedByTheHolderDoNotKeepTheLock) {
    Sandbox sandbox;
    auto created = DataFolderLock::create(sandbox.path());
    ASSERT_TRUE(created);
    std::optional<DataFolderLock> lock(std::move(*created));
    // posix_spawn keeps every descriptor that is not close-on-exec.
    pid_t child = -1;
    char program[] = "/bin/sleep";
    char seconds[] = "30";
    char* argv[] = {program, seconds, nullptr};
    ASSERT_EQ(0, posix_spawn(&child, program, nullptr, nullptr, argv, environ));
    lock.reset();
    auto next = DataFolderLock::create(sandbox.path());
    ::kill(child, SIGKILL);
    ::waitpid(child, nullptr, 0);
    EXPECT_TRUE(next) << "the child kept the lock";
}

TEST(DataFolderLockTest, AFolderThatCannotHoldTheLockIsNamed) {
    Sandbox sandbox;
    test::write_file(sandbox / "file", "");
    const auto folder = sandbox / "file" / "data";
    auto lock = DataFolderLock::create(folder);
    ASSERT_FALSE(lock);
    EXPECT_EQ("cannot lock the data folder " + folder.string() + ": Not a directory",
              data_folder_lock_failure(folder, lock.error()));
}

} // namespace
} // namespace tamri
