/*
 * Tests the TRY macro on Result and VoidResult: it unwraps a success, here even a move-only
 * unique_ptr, and otherwise returns the failure from the enclosing function at once.
 */
#include <gtest/gtest.h>

#include <memory>

#include "common/error.h"

namespace tamri {
namespace {

Result<std::unique_ptr<int>> make_number(bool ok, int value) {
    if (!ok) {
        return fail(app_error("NUMBER_FAILED", "no number"));
    }
    return std::make_unique<int>(value);
}

VoidResult check(bool ok) {
    if (!ok) {
        return fail(app_error("CHECK_FAILED", "check failed"));
    }
    return {};
}

// Counts how far it got, so that a test sees that a failure returns at once.
Result<int> add_numbers(bool first_ok, bool check_ok, bool second_ok, int& steps) {
    // steps counts the statements that ran past each TRY; a failing first value leaves it 0, a
    // failing check 1, a failing second value 2.
    std::unique_ptr<int> first = TRY(make_number(first_ok, 2));
    ++steps;
    TRY(check(check_ok));
    ++steps;
    auto second = TRY(make_number(second_ok, 3));
    ++steps;
    return *first + *second;
}

TEST(TryTest, PassesTheFirstFailureUpAndTheValuesOtherwise) {
    struct Case {
        const char* name;
        bool first_ok, check_ok, second_ok;
        std::optional<int> sum;
        const char* code;
        int steps;
    };
    // The all-succeed case sums the two made numbers, 2 + 3 = 5, after three steps; each failing
    // case expects the code of its first failure only.
    const Case cases[] = {
        {"all succeed", true, true, true, 5, "", 3},
        {"first value fails", false, true, true, std::nullopt, "NUMBER_FAILED", 0},
        {"void check fails", true, false, true, std::nullopt, "CHECK_FAILED", 1},
        {"second value fails", true, true, false, std::nullopt, "NUMBER_FAILED", 2},
    };
    for (const Case& c : cases) {
        int steps = 0;
        const Result<int> result = add_numbers(c.first_ok, c.check_ok, c.second_ok, steps);
        EXPECT_EQ(c.steps, steps) << c.name;
        if (c.sum) {
            ASSERT_TRUE(result.has_value()) << c.name;
            EXPECT_EQ(*c.sum, *result) << c.name;
        } else {
            ASSERT_FALSE(result.has_value()) << c.name;
            EXPECT_EQ(c.code, result.error().code) << c.name;
        }
    }
}

} // namespace
} // namespace tamri
