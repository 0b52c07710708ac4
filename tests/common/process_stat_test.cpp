#include "common/process_stat.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

namespace tamri {
namespace {

// A process may name itself anything, parentheses and spaces included: the fields are still
// the kernel's, counted after the last ")".
TEST(ProcessStat, FieldsAreCountedAfterTheLastParenthesis) {
    char saved[16] = {};
    ASSERT_EQ(0, ::prctl(PR_GET_NAME, saved));
    const auto plain = read_process_stat(static_cast<unsigned>(::getpid()));
    ASSERT_EQ(0, ::prctl(PR_SET_NAME, "a) Z 1 (b) S 2"));
    const auto odd = read_process_stat(static_cast<unsigned>(::getpid()));
    ::prctl(PR_SET_NAME, saved);
    ASSERT_TRUE(plain);
    ASSERT_TRUE(odd);
    EXPECT_EQ('R', odd->state);
    EXPECT_EQ(plain->start_time, odd->start_time);
    EXPECT_GT(odd->start_time, 0u);
}

// A killed child, not yet reaped: ended, with its exit status as waitpid will give it; a running
// process is not ending.
TEST(ProcessStat, AnEndingProcessStatesItsExit) {
    const auto self = read_process_stat(static_cast<unsigned>(::getpid()));
    ASSERT_TRUE(self);
    EXPECT_EQ(0u, self->flags & k_process_exiting);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        ::pause();
        ::_exit(0);
    }
    ASSERT_EQ(0, ::kill(child, SIGKILL));
    siginfo_t info{};
    ASSERT_EQ(0, ::waitid(P_PID, static_cast<id_t>(child), &info, WEXITED | WNOWAIT));
    const auto ended = read_process_stat(static_cast<unsigned>(child));
    ::waitpid(child, nullptr, 0);
    ASSERT_TRUE(ended);
    EXPECT_EQ('Z', ended->state);
    ASSERT_TRUE(ended->exit_code);
    EXPECT_TRUE(WIFSIGNALED(*ended->exit_code));
    EXPECT_EQ(SIGKILL, WTERMSIG(*ended->exit_code));
}

} // namespace
} // namespace tamri
