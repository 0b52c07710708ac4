#include <gtest/gtest.h>

#include "../../fuzz/render_config_exercise.h"
#include "fixtures/fuzz_inputs.h"

namespace tamri {
namespace {

// The render fuzzer's seeds and every input it found a fault with are rendered on each test
// run, so a fixed fault stays fixed.
TEST(RenderCorpus, SeedsAndFindsRenderSoundly) {
    const auto inputs =
        test::for_each_fuzz_input("render_config", [](const auto& path, const std::string& text) {
            EXPECT_EQ(std::nullopt, fuzz::exercise_render(text)) << path;
        });
    EXPECT_GT(inputs, 0u);
}

} // namespace
} // namespace tamri
