/*
 * Tests DataFolderLock, an exclusive lock on a data folder, and the texts shown when it cannot be
 * taken. create returns either the lock or an errno value. A lock is freed when its holder is
 * destroyed, stays held across a move, and must not pass to spawned programs.
 * data_folder_lock_failure and data_folder_held_notice turn a folder plus an errno or locale into
 * messages. message_locale_from_environment picks the locale from environment variables, which the
 * last test sets and then restores.
 */
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <cerrno>
#include <cstdlib>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "account/data_folder_lock.h"
#include "fixtures/file_facts.h"
#include "fixtures/sandbox.h"

// posix_spawn is given this environment to pass on to the child.
extern char** environ;

namespace tamri {
namespace {

using test::Sandbox;

TEST(DataFolderLockTest, OneHolderAtATimeAndFreeAgainWhenItEnds) {
    Sandbox sandbox;
    const auto folder = sandbox / "data" / "com.tamri.desktop";
    {
        // create also makes the missing folder, with mode 0700.
        auto first = DataFolderLock::create(folder);
        ASSERT_TRUE(first) << first.error();
        EXPECT_EQ(0700u, test::mode_of(folder));
        // flock conflicts between two opens even inside one process, as between two clients.
        auto second = DataFolderLock::create(folder);
        ASSERT_FALSE(second);
        // A held lock is reported as EWOULDBLOCK, so create does not wait for the holder.
        EXPECT_EQ(EWOULDBLOCK, second.error());
        EXPECT_EQ("another client is already running on the data folder " + folder.string(),
                  data_folder_lock_failure(folder, second.error()));

        // A moved-from lock must not release it: create still fails while moved lives, and the
        // folder is free only once both are destroyed.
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
    // The child starts while the lock is held, and the lock is released right after; a descriptor
    // leaked into the child would keep the lock, so the next create would fail. The child is
    // killed and reaped before the check, so it never outlives the test.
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
    // The path runs through a regular file, so creating the folder fails, and the message ends
    // with that error's system text.
    const auto folder = sandbox / "file" / "data";
    auto lock = DataFolderLock::create(folder);
    ASSERT_FALSE(lock);
    EXPECT_EQ("cannot lock the data folder " + folder.string() + ": Not a directory",
              data_folder_lock_failure(folder, lock.error()));
}

// The notice of a held folder names it in the locale's language, English where there is none
// of ours; the locale comes from the environment alone.
TEST(DataFolderLockTest, TheNoticeOfAHeldFolderNamesItInTheLocalesLanguage) {
    const std::filesystem::path folder = "/home/u/.local/share/com.tamri.desktop";
    struct Case {
        const char* locale;
        const char* title;
    };
    // A locale with no translation, such as de_DE, falls back to English; the language part is
    // matched with or without an encoding.
    const Case cases[] = {
        {"C", "Tamri is already running"},
        {"en_GB.UTF-8", "Tamri is already running"},
        {"de_DE.UTF-8", "Tamri is already running"},
        {"zh_CN.UTF-8", "Tamri 已在运行"},
        {"ru_RU", "Tamri уже запущен"},
    };
    for (const auto& c : cases) {
        const FolderHeldNotice notice = data_folder_held_notice(folder, c.locale);
        EXPECT_EQ(c.title, notice.title) << c.locale;
        EXPECT_NE(std::string::npos, notice.text.find(folder.string())) << c.locale;
    }
    EXPECT_EQ("Another Tamri client, started in another session, is using the data folder " +
                  folder.string() + ". Quit it there before starting Tamri here.",
              data_folder_held_notice(folder, "C").text);

    struct Environment {
        const char* language;
        const char* lc_all;
        const char* lang;
        const char* expected;
    };
    // Order of precedence: LANGUAGE's first colon-separated entry ("ru_RU:en" gives "ru_RU"),
    // skipped when empty; then LC_ALL; then LANG; with nothing set the result is "C". LC_MESSAGES
    // is unset first so it cannot interfere.
    const Environment environments[] = {
        {"ru_RU:en", "zh_CN.UTF-8", "en_US.UTF-8", "ru_RU"},
        {nullptr, "zh_CN.UTF-8", "en_US.UTF-8", "zh_CN.UTF-8"},
        {"", nullptr, "ru_RU.UTF-8", "ru_RU.UTF-8"},
        {nullptr, nullptr, nullptr, "C"},
    };
    const auto set = [](const char* name, const char* value) {
        if (value == nullptr) {
            ::unsetenv(name);
        } else {
            ::setenv(name, value, 1);
        }
    };
    // The process's own values come back at the end.
    std::vector<std::pair<const char*, std::optional<std::string>>> saved;
    // Values are copied into strings because a later setenv may invalidate the pointers getenv
    // returned.
    for (const char* name : {"LANGUAGE", "LC_ALL", "LC_MESSAGES", "LANG"}) {
        const char* value = std::getenv(name);
        saved.emplace_back(name, value != nullptr ? std::optional<std::string>(value) : std::nullopt);
    }
    ::unsetenv("LC_MESSAGES");
    for (const auto& e : environments) {
        set("LANGUAGE", e.language);
        set("LC_ALL", e.lc_all);
        set("LANG", e.lang);
        EXPECT_EQ(e.expected, message_locale_from_environment());
    }
    for (const auto& [name, value] : saved) {
        set(name, value ? value->c_str() : nullptr);
    }
}

} // namespace
} // namespace tamri
