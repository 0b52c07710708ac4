#include <gtest/gtest.h>

#include "../../fuzz/account_reply_exercise.h"
#include "fixtures/fuzz_inputs.h"

namespace tamri {
namespace {

// The fuzzer's seeds and every input it found a fault with (fuzz/finds) go through the reply
// readers on each test run, so a fixed fault stays fixed.
TEST(ReplyReaderCorpus, SeedsAndFindsReadWithoutFault) {
    const auto inputs =
        test::for_each_fuzz_input("account_reply", [](const auto& path, const std::string& text) {
            SCOPED_TRACE(path.string());
            fuzz::exercise_account_reply(text);
        });
    EXPECT_GT(inputs, 0u);
}

} // namespace
} // namespace tamri
