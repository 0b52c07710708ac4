#include <gtest/gtest.h>

#include <filesystem>

#include "../../fuzz/account_reply_exercise.h"
#include "fixtures/sandbox.h"

namespace tamri {
namespace {

// The fuzzer's seeds and every input it found a fault with (fuzz/finds) go through the reply
// readers on each test run, so a fixed fault stays fixed.
TEST(ReplyReaderCorpus, SeedsAndFindsReadWithoutFault) {
    std::size_t inputs = 0;
    for (const char* folder : {"fuzz/corpus/account_reply", "fuzz/finds/account_reply"}) {
        const std::filesystem::path dir = std::filesystem::path(TAMRI_SOURCE_DIR) / folder;
        for (const auto& entry : std::filesystem::directory_iterator(dir)) {
            if (!entry.is_regular_file() || entry.path().filename().string().starts_with(".")) {
                continue;
            }
            SCOPED_TRACE(entry.path().string());
            fuzz::exercise_account_reply(test::read_file(entry.path()));
            ++inputs;
        }
    }
    EXPECT_GT(inputs, 0u);
}

} // namespace
} // namespace tamri
