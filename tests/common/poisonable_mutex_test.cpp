/*
 * Checks that a PoisonableMutex is poisoned only when an exception leaves the scope of a held
 * guard, and that it then stays poisoned. It also checks that the millisecond clock clamps times
 * before the epoch to zero and truncates.
 */
#include <gtest/gtest.h>

#include <stdexcept>

#include "common/clock.h"
#include "common/poisonable_mutex.h"

namespace tamri {
namespace {

TEST(PoisonableMutexTest, ExceptionThroughHeldGuardPoisonsForGood) {
    PoisonableMutex<int> mutex(1);
    {
        auto guard = mutex.lock();
        EXPECT_FALSE(guard.poisoned());
        *guard = 2;
    }
    EXPECT_FALSE(mutex.is_poisoned());
    try {
        // This guard is destroyed while the throw unwinds its scope, which is what marks the
        // mutex.
        auto guard = mutex.lock();
        throw std::runtime_error("holder fails");
    } catch (const std::runtime_error&) {
    }
    EXPECT_TRUE(mutex.is_poisoned());
    // Locking still succeeds and yields the value written before the failure; the guard only
    // reports the poisoned state.
    auto later = mutex.lock();
    EXPECT_TRUE(later.poisoned());
    EXPECT_EQ(2, *later);
}

TEST(PoisonableMutexTest, GuardMadeDuringUnwindingDoesNotPoison) {
    PoisonableMutex<int> mutex;
    struct LocksInDestructor {
        PoisonableMutex<int>& m;
        // Here the guard is made and released while an exception is already in flight, which must
        // not count as a failure of the holder.
        ~LocksInDestructor() { auto g = m.lock(); }
    };
    try {
        LocksInDestructor probe{mutex};
        throw std::runtime_error("unwinding");
    } catch (const std::runtime_error&) {
    }
    EXPECT_FALSE(mutex.is_poisoned());
}

TEST(ClockTest, BeforeTheEpochIsZero) {
    using namespace std::chrono;
    EXPECT_EQ(0u, ms_since_epoch(system_clock::time_point(seconds(-5))));
    // 1,500,999 microseconds truncate to 1,500 ms rather than round up.
    EXPECT_EQ(1'500u, ms_since_epoch(system_clock::time_point(microseconds(1'500'999))));
    EXPECT_GT(now_ms(), 1'700'000'000'000u);
}

} // namespace
} // namespace tamri
