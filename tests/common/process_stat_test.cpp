#include "common/process_stat.h"

#include <gtest/gtest.h>

#include <sys/prctl.h>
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

} // namespace
} // namespace tamri
